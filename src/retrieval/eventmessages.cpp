/*
 * Builds and reads the messages of the national manifestation service and keeps their results.
 * buildEnvEvento validates each EventItem and writes the unsigned batch as text. After signing,
 * signedEvents splits the batch back into its evento elements by Id. readRetEnvEvento reads the
 * answer, keeping each retEvento as a standalone XML fragment. procEventoNFe joins one signed
 * evento with its retEvento, eventFilePath names the file that holds the joined document, and
 * sentEventsOf reads those files back as a note's event list. The manifestation kinds and the
 * justification rules feed the menu and the command line.
 */
#include "retrieval/eventmessages.h"

#include "common/cpfcnpj.h"
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "retrieval/safexml.h"
#include "retrieval/services.h"

#include <QDir>
#include <QFile>

#include <algorithm>

#include <libxml/tree.h>

namespace kesta::retrieval {

namespace {

Error requestError(const QString &message)
{
    return makeError(QStringLiteral("event.request"), message);
}

Error answerError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("event.answer"), message, detail);
}

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// An element serialised into a document of its own, so that namespaces declared above it come along.
QByteArray standalone(const xml::Node *node)
{
    // The copy lives in a fresh document that is freed before returning, so the node given is
    // never modified; a failed copy gives empty bytes.
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr copy = xmlDocCopyNode(const_cast<xmlNodePtr>(node), doc, 1);
    if (!copy) {
        xmlFreeDoc(doc);
        return {};
    }
    xmlDocSetRootElement(doc, copy);
    xmlBufferPtr buf = xmlBufferCreate();
    // Dumps the element without indentation or formatting, so its text content stays exactly as
    // parsed.
    xmlNodeDump(buf, doc, copy, 0, 0);
    QByteArray out(reinterpret_cast<const char *>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    xmlFreeDoc(doc);
    return out;
}

} // namespace

const QList<ManifestationKind> &manifestationKinds()
{
    // A function-local static, built once, so the pointers that manifestationKind and
    // manifestationKindByCliName return stay valid for the program's life. Only kind 3 (210240)
    // requires a justification.
    static const QList<ManifestationKind> kinds = {
        { 1, QStringLiteral("1. Ciência da Emissão"), QStringLiteral("210210"), QStringLiteral("Ciencia da Operacao"),
          QStringLiteral("ciencia"), false },
        { 2, QStringLiteral("2. Confirmação da Operação "), QStringLiteral("210200"), QStringLiteral("Confirmacao da Operacao"),
          QStringLiteral("confirmacao"), false },
        { 3, QStringLiteral("3. Registro de Operação não Realizada"), QStringLiteral("210240"), QStringLiteral("Operacao nao Realizada"),
          QStringLiteral("nao-realizada"), true },
        { 4, QStringLiteral("4. Desconhecimento da Operação"), QStringLiteral("210220"), QStringLiteral("Desconhecimento da Operacao"),
          QStringLiteral("desconhecimento"), false },
    };
    return kinds;
}

const ManifestationKind *manifestationKind(int tag)
{
    for (const ManifestationKind &k : manifestationKinds()) {
        if (k.tag == tag)
            return &k;
    }
    return nullptr;
}

const ManifestationKind *manifestationKindByCliName(const QString &name)
{
    for (const ManifestationKind &k : manifestationKinds()) {
        // The name is trimmed and lower-cased before an exact comparison, so " Ciencia " finds
        // kind 1.
        if (k.cliName == name.trimmed().toLower())
            return &k;
    }
    return nullptr;
}

QString eventDetailSchema(const QString &tpEvento, const QString &versao)
{
    // Gives, for example, "210240" and "1.00" as "e210240_v1.00.xsd".
    return QStringLiteral("e%1_v%2.xsd").arg(tpEvento, versao);
}

Status checkJustification(const QString &text)
{
    // toUcs4 counts code points, so a character outside the BMP counts as one, not as two UTF-16
    // units.
    const QList<uint> chars = text.toUcs4();
    if (chars.size() < 15 || chars.size() > 255)
        return makeError(QStringLiteral("event.justification"),
                         QStringLiteral("A justificativa deve ter de 15 a 255 caracteres (tem %1).").arg(chars.size()));
    for (uint c : chars) {
        // Characters below U+0020 (line breaks, tabs) and above U+00FF are refused.
        if (c < 0x20 || c > 0xFF)
            return makeError(QStringLiteral("event.justification"),
                             QStringLiteral("A justificativa tem um caractere que o leiaute não aceita (quebra de linha, tabulação ou "
                                            "símbolo fora do alfabeto latino)."));
    }
    // first() and last() cannot fail here, because the length check above already rejected texts
    // shorter than 15 characters.
    if (chars.first() == 0x20 || chars.last() == 0x20)
        return makeError(QStringLiteral("event.justification"),
                         QStringLiteral("A justificativa não pode começar nem terminar com espaço."));
    return {};
}

QString eventId(const QString &tpEvento, const QString &chNFe, int nSeqEvento)
{
    // The sequence is zero-padded to at least two digits, so 1 becomes "01".
    return QStringLiteral("ID") + tpEvento + chNFe + QStringLiteral("%1").arg(nSeqEvento, 2, 10, QLatin1Char('0'));
}

QString dhEventoText(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    // The offset is in seconds: -10800 gives 180 minutes and then "-03:00"; a zero offset gives
    // "+00:00".
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

Result<QByteArray> buildEnvEvento(const QList<EventItem> &events, qint64 idLote, const QString &versao)
{
    if (events.isEmpty())
        return requestError(QStringLiteral("Nenhum evento adicionado ao lote."));
    if (events.size() > kMaxEventsPerBatch)
        return requestError(QStringLiteral("Lote com mais de %1 eventos.").arg(kMaxEventsPerBatch));
    // The lot number may have at most 15 digits.
    if (idLote < 0 || idLote > 999999999999999LL)
        return requestError(QStringLiteral("Número de lote inválido: %1").arg(idLote));
    QString out = QStringLiteral("<envEvento xmlns=\"%1\" versao=\"%2\"><idLote>%3</idLote>")
                      .arg(QLatin1String(kNfeNamespace), escaped(versao))
                      .arg(idLote);
    // Events are checked one by one, and the first invalid one makes the whole batch fail with no
    // partial output.
    for (const EventItem &e : events) {
        if (!xmlstore::isAccessKey(e.chNFe))
            return requestError(QStringLiteral("Chave \"%1\" inválida.").arg(e.chNFe));
        // The author must be read by CpfCnpj and carry no surrounding blanks, because it is
        // written into the XML unescaped.
        if (CpfCnpj::fromStored(e.cnpjCpf).isNull() || e.cnpjCpf != e.cnpjCpf.trimmed())
            return requestError(QStringLiteral("CPF/CNPJ do autor do evento inválido: %1").arg(e.cnpjCpf));
        if (e.tpEvento.size() != 6 || !cpfcnpj::allDigits(e.tpEvento))
            return requestError(QStringLiteral("Tipo de evento inválido: %1").arg(e.tpEvento));
        // An unset or negative sequence becomes 1, and that same number is used in both the Id and
        // nSeqEvento.
        const int seq = e.nSeqEvento <= 0 ? 1 : e.nSeqEvento;
        // The element name depends only on the length: 14 characters gives CNPJ, anything else
        // CPF.
        const QString author = e.cnpjCpf.size() == 14 ? QStringLiteral("CNPJ") : QStringLiteral("CPF");
        out += QStringLiteral("<evento versao=\"%1\"><infEvento Id=\"%2\">").arg(escaped(versao), eventId(e.tpEvento, e.chNFe, seq));
        // cOrgao and tpAmb are written as the item holds them, so a tpAmb left at 0 appears as 0.
        out += QStringLiteral("<cOrgao>%1</cOrgao><tpAmb>%2</tpAmb>").arg(e.cOrgao).arg(e.tpAmb);
        out += QStringLiteral("<%1>%2</%1><chNFe>%3</chNFe>").arg(author, e.cnpjCpf, e.chNFe);
        out += QStringLiteral("<dhEvento>%1</dhEvento><tpEvento>%2</tpEvento>").arg(dhEventoText(e.dhEvento), e.tpEvento);
        out += QStringLiteral("<nSeqEvento>%1</nSeqEvento><verEvento>%2</verEvento>").arg(seq).arg(escaped(versao));
        out += QStringLiteral("<detEvento versao=\"%1\"><descEvento>%2</descEvento>").arg(escaped(versao), escaped(e.descEvento));
        // xJust is written whenever it is non-empty, whatever the event type; whether the text is
        // valid is left to checkJustification.
        if (!e.xJust.isEmpty())
            out += QStringLiteral("<xJust>%1</xJust>").arg(escaped(e.xJust));
        out += QStringLiteral("</detEvento></infEvento></evento>");
    }
    out += QStringLiteral("</envEvento>");
    return out.toUtf8();
}

Result<RetEnvEvento> readRetEnvEvento(QByteArrayView data)
{
    Result<xml::Document> parsed = xml::Document::parse(data);
    if (!parsed)
        return answerError(QStringLiteral("Resposta do evento ilegível: %1").arg(parsed.error().message), parsed.error().detail);
    // findFirst searches the whole tree, so a SOAP envelope wrapping retEnvEvento is accepted as
    // well as the bare element.
    const xml::Node *ret = xml::findFirst(parsed->root(), "retEnvEvento");
    if (!ret)
        return answerError(QStringLiteral("Resposta do evento sem retEnvEvento."));
    RetEnvEvento a;
    a.versao = xml::attribute(ret, "versao");
    a.idLote = xml::text(ret, "idLote").trimmed();
    a.tpAmb = xml::text(ret, "tpAmb").trimmed();
    a.verAplic = xml::text(ret, "verAplic");
    a.cOrgao = xml::text(ret, "cOrgao").trimmed();
    bool ok = false;
    a.cStat = xml::text(ret, "cStat").trimmed().toInt(&ok);
    // A missing or non-numeric batch cStat is an error, whereas a bad per-event cStat below simply
    // becomes 0.
    if (!ok)
        return answerError(QStringLiteral("Resposta do evento sem cStat."));
    a.xMotivo = xml::text(ret, "xMotivo");
    for (const xml::Node *retEvento : xml::children(ret, "retEvento")) {
        const xml::Node *inf = xml::child(retEvento, "infEvento");
        // A retEvento without infEvento is skipped rather than failing the answer.
        if (!inf)
            continue;
        EventResult e;
        e.tpAmb = xml::text(inf, "tpAmb").trimmed();
        e.verAplic = xml::text(inf, "verAplic");
        e.cOrgao = xml::text(inf, "cOrgao").trimmed();
        e.cStat = xml::text(inf, "cStat").trimmed().toInt();
        e.xMotivo = xml::text(inf, "xMotivo");
        e.chNFe = xml::text(inf, "chNFe").trimmed();
        e.tpEvento = xml::text(inf, "tpEvento").trimmed();
        e.xEvento = xml::text(inf, "xEvento");
        e.nSeqEvento = xml::text(inf, "nSeqEvento").trimmed();
        e.cnpjDest = xml::text(inf, "CNPJDest").trimmed();
        if (e.cnpjDest.isEmpty())
            e.cnpjDest = xml::text(inf, "CPFDest").trimmed();
        e.emailDest = xml::text(inf, "emailDest");
        e.dhRegEvento = xml::text(inf, "dhRegEvento").trimmed();
        e.nProt = xml::text(inf, "nProt").trimmed();
        // Keeps the whole retEvento, not only infEvento, so procEventoNFe can embed it as it was
        // answered.
        e.xml = standalone(retEvento);
        a.events.append(e);
    }
    return a;
}

QList<QPair<QString, QByteArray>> signedEvents(const QByteArray &envEvento)
{
    QList<QPair<QString, QByteArray>> out;
    Result<xml::Document> parsed = xml::Document::parse(envEvento);
    // A text that does not parse gives an empty list instead of an error.
    if (!parsed)
        return out;
    const xml::Node *env = xml::findFirst(parsed->root(), "envEvento");
    for (const xml::Node *evento : xml::children(env, "evento"))
        out.append({ xml::attribute(xml::child(evento, "infEvento"), "Id"), xml::serialize(evento) });
    return out;
}

QByteArray procEventoNFe(const QByteArray &signedEvento, const QByteArray &retEvento, const QString &versao)
{
    // The two parts are inserted byte for byte after the opening tag, without being parsed or
    // checked; only versao is escaped.
    return QByteArrayLiteral("<procEventoNFe xmlns=\"") + kNfeNamespace + QByteArrayLiteral("\" versao=\"")
        + versao.toHtmlEscaped().toUtf8() + QByteArrayLiteral("\">") + signedEvento + retEvento + QByteArrayLiteral("</procEventoNFe>");
}

QString eventFilePath(const QString &recipient, const QString &chNFe, const QString &tpEvento, const QString &nSeqEvento)
{
    // Every part that goes into the path is checked, so nothing in it can name another folder.
    if (!xmlstore::isAccessKey(chNFe) || CpfCnpj::fromStored(recipient).isNull() || recipient != recipient.trimmed() || !cpfcnpj::allDigits(tpEvento)
        || !cpfcnpj::allDigits(nSeqEvento))
        return {};
    const QString name
        = QStringLiteral("%1-%2-%3-procEventoNFe.xml").arg(chNFe, tpEvento, nSeqEvento.isEmpty() ? QStringLiteral("1") : nSeqEvento);
    return QDir(paths::dataDir()).filePath(QStringLiteral("Eventos/") + recipient + QLatin1Char('/') + name);
}

QList<db::ReceivedEvent> sentEventsOf(CpfCnpj recipient, const QString &chNFe)
{
    QList<db::ReceivedEvent> out;
    if (recipient.isNull() || !xmlstore::isAccessKey(chNFe))
        return out;
    const QDir folder(QDir(paths::dataDir()).filePath(QStringLiteral("Eventos/") + recipient.text()));
    // Only files of this key match, listed by name; the sort below then orders them by event time.
    const QStringList files = folder.entryList({chNFe + QStringLiteral("-*-procEventoNFe.xml")}, QDir::Files, QDir::Name);
    for (const QString &name : files) {
        QFile f(folder.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Each file is read up to 1 MiB; unreadable or unparsable files, and those whose evento
        // names another key, are left out without an error.
        auto parsed = xml::Document::parse(f.read(1024 * 1024));
        if (!parsed)
            continue;
        const xml::Node *sent = xml::path(xml::findFirst(parsed->root(), "evento"), "infEvento");
        const xml::Node *answer = xml::path(xml::findFirst(parsed->root(), "retEvento"), "infEvento");
        if (!sent || xml::text(sent, "chNFe").trimmed() != chNFe)
            continue;
        db::ReceivedEvent e;
        e.recipient = recipient;
        e.chave = chNFe;
        e.tpEvento = xml::text(sent, "tpEvento").trimmed().toInt();
        e.nSeqEvento = xml::text(sent, "nSeqEvento").trimmed().toInt();
        e.dhEvento = QDateTime::fromString(xml::text(sent, "dhEvento").trimmed(), Qt::ISODate);
        // The answer part is optional: without a retEvento, the name and protocol stay empty.
        e.xEvento = answer ? xml::text(answer, "xEvento") : QString();
        e.protocolo = answer ? xml::text(answer, "nProt").trimmed() : QString();
        const QString cnpj = xml::text(sent, "CNPJ").trimmed();
        e.autor = CpfCnpj::read(cnpj.isEmpty() ? xml::text(sent, "CPF").trimmed() : cnpj);
        e.arquivo = f.fileName();
        out.append(e);
    }
    // stable_sort keeps the name order among events with the same dhEvento.
    std::stable_sort(out.begin(), out.end(), [](const db::ReceivedEvent &a, const db::ReceivedEvent &b) { return a.dhEvento < b.dhEvento; });
    return out;
}

} // namespace kesta::retrieval
