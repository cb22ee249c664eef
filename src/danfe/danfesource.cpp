/*
 * Builds the DanfeNote values the DANFE paints, either from an NF-e XML file or from a NOTA row,
 * and settles each note's situation as normal, denied or cancelled. notesFromFile reads the
 * documents and takes the graver of three sources: the protocol's status, cancellation events
 * inside the same file, and event files kept in store folders. markFromDatabase and notesForRow
 * can then raise the situation further from NOTA rows and from the received-events store. graver
 * merges the sources, so a later source can make a note graver but can never lift a cancellation.
 * When the stored XML is absent, partialDanfe builds a reduced note from the row alone.
 */
#include "danfe/danfesource.h"

#include "common/cpfcnpj.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"
#include "database/dfeevents.h"
#include "documents/nfereader.h"
#include "documents/xmlstore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QXmlStreamReader>

namespace kesta::danfe {

namespace {

// rowOf reads these columns by name. E.NOME comes through the left join, so it is NULL when no
// EMITENTE_DESTINATARIO row matches the client.
const QString kRowColumns
    = QStringLiteral("N.CPFCNPJ_CLIENTE, N.CHAVE, N.CPFCNPJ, N.RAZAO_SOCIAL, N.IE, N.DATA_EMISSAO, N.DATA_RECEBIMENTO, N.TP_NF, N.VALOR, "
                     "N.DIG_VAL, N.PROTOCOLO, N.SITUACAO, E.NOME");

// Codes and keys are trimmed so that the exact comparisons in situacaoOfRow match. A NULL TP_NF
// becomes -1. VALOR is taken only when it already holds a Decimal; otherwise valor keeps its
// default.
SummaryRow rowOf(const db::RowSet &set, int i)
{
    SummaryRow r;
    r.cpfcnpjCliente = CpfCnpj::fromStored(set.value(i, QStringLiteral("CPFCNPJ_CLIENTE")).toString());
    r.chave = set.value(i, QStringLiteral("CHAVE")).toString().trimmed();
    const QVariant issuer = set.value(i, QStringLiteral("CPFCNPJ"));
    // The issuer's NULL is kept apart from its text so that partialDanfe can leave the issuer's
    // CPF and CNPJ both empty.
    r.cpfcnpjNull = issuer.isNull();
    r.cpfcnpj = CpfCnpj::fromStored(issuer.toString());
    r.razaoSocial = set.value(i, QStringLiteral("RAZAO_SOCIAL")).toString();
    r.ie = set.value(i, QStringLiteral("IE")).toString().trimmed();
    r.emissao = set.value(i, QStringLiteral("DATA_EMISSAO")).toDateTime();
    r.recebimento = set.value(i, QStringLiteral("DATA_RECEBIMENTO")).toDateTime();
    const QVariant tp = set.value(i, QStringLiteral("TP_NF"));
    r.tpNF = tp.isNull() ? -1 : tp.toInt();
    const QVariant valor = set.value(i, QStringLiteral("VALOR"));
    if (valor.metaType().id() == qMetaTypeId<Decimal>())
        r.valor = valor.value<Decimal>();
    r.digVal = set.value(i, QStringLiteral("DIG_VAL")).toString().trimmed();
    r.protocolo = set.value(i, QStringLiteral("PROTOCOLO")).toString().trimmed();
    r.situacao = set.value(i, QStringLiteral("SITUACAO")).toString().trimmed();
    r.nomeCliente = set.value(i, QStringLiteral("NOME")).toString();
    return r;
}

// `where` is spliced into the SQL text and `params` are bound to its placeholders. A query error
// is passed through unchanged. The rows come out ordered by client.
Result<QList<SummaryRow>> queryRows(db::Connection &conn, const QString &where, const QVariantList &params)
{
    // The recipient's name as `Valida_Destinatario` gives it: empty when the recipient is not registered.
    const QString sql = QStringLiteral("SELECT ") + kRowColumns
        + QStringLiteral(" FROM NOTA N LEFT JOIN EMITENTE_DESTINATARIO E ON E.CPFCNPJ = N.CPFCNPJ_CLIENTE WHERE ") + where
        + QStringLiteral(" ORDER BY N.CPFCNPJ_CLIENTE");
    auto set = conn.query(sql, params);
    if (!set)
        return set.error();
    QList<SummaryRow> rows;
    for (int i = 0; i < set->size(); ++i)
        rows.append(rowOf(*set, i));
    return rows;
}

// The texts of the direct children of one infEvento element.
QHash<QString, QString> eventFields(QByteArrayView chunk)
{
    // Depth counts from the chunk's root: 1 is infEvento itself and 2 its children. For example,
    // <infEvento><cStat>135</cStat></infEvento> gives {cStat: "135"}. Text is appended because the
    // reader may split it into several pieces. On malformed input atEnd() turns true, and the
    // fields read so far are returned.
    QHash<QString, QString> out;
    QXmlStreamReader r(chunk.toByteArray());
    r.setNamespaceProcessing(false);
    int depth = 0;
    QString name;
    while (!r.atEnd()) {
        switch (r.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 2)
                name = r.name().toString();
            break;
        case QXmlStreamReader::Characters:
            if (depth == 2)
                out[name] += r.text().toString();
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return out;
}

// The cancellation events kept in the store for the key: beside the note, in the issuer folder the
// note's name and CPF/CNPJ give, or (an event that came before its note) in the folder of the
// issuer the key names.
Situacao situacaoOfStoredEvents(const QString &chave, const QStringList &folders)
{
    // Matches both cancellation event types with any sequence suffix. The first file that proves a
    // cancellation ends the search.
    const QStringList filters { chave + QStringLiteral("-procEventoNFe-110111-*.xml"), chave + QStringLiteral("-procEventoNFe-110112-*.xml") };
    for (const QString &folder : folders) {
        if (folder.isEmpty())
            continue;
        for (const QString &name : QDir(folder).entryList(filters, QDir::Files)) {
            QFile f(QDir(folder).filePath(name));
            // Files larger than 1 MiB, and files that cannot be opened, are skipped rather than
            // failing the note.
            if (f.size() > 1024 * 1024 || !f.open(QIODevice::ReadOnly))
                continue;
            if (situacaoOfEvents(f.readAll(), chave) == Situacao::Cancelada)
                return Situacao::Cancelada;
        }
    }
    return Situacao::Normal;
}

} // namespace

// Works on raw text rather than a full parse, so the events can sit in any wrapper or file layout.
// Empty input gives Normal.
Situacao situacaoOfEvents(QByteArrayView xml, const QString &chave)
{
    // Each infEvento on its own, whatever wraps it (prefixes and namespaces left aside): an
    // evento's infEvento has no cStat, a retEvento's has the answer.
    static const QByteArray open = QByteArrayLiteral("infEvento");
    qsizetype from = 0;
    while (from < xml.size()) {
        const qsizetype at = xml.indexOf(open, from);
        if (at < 0)
            break;
        from = at + open.size();
        // A start tag: '<' or '<prefix:' before the name, and a name that ends there.
        qsizetype lt = at - 1;
        while (lt >= 0 && xml[lt] != '<' && xml[lt] != '>' && xml[lt] != '/' && xml[lt] != ' ')
            --lt;
        if (lt < 0 || xml[lt] != '<' || from >= xml.size() || !(xml[from] == ' ' || xml[from] == '>'))
            continue;
        // The next "infEvento" is taken as the closing tag. The chunk runs from the opening '<' to
        // that tag's '>'.
        const qsizetype end = xml.indexOf(open, from);
        if (end < 0)
            break;
        const qsizetype close = xml.indexOf('>', end);
        if (close < 0)
            break;
        const QHash<QString, QString> f = eventFields(xml.sliced(lt, close + 1 - lt));
        from = close + 1;
        const QString tp = f.value(QStringLiteral("tpEvento")).trimmed();
        const QString cStat = f.value(QStringLiteral("cStat")).trimmed();
        // Events for other keys in the same text are ignored. The key is compared
        // case-insensitively.
        if (f.value(QStringLiteral("chNFe")).trimmed().compare(chave, Qt::CaseInsensitive) != 0)
            continue;
        // The type must be one of the two cancellation types the store filters use, and the answer
        // status one of these three. An evento without a cStat never counts.
        if ((tp == QLatin1String("110111") || tp == QLatin1String("110112"))
            && (cStat == QLatin1String("135") || cStat == QLatin1String("136") || cStat == QLatin1String("155")))
            return Situacao::Cancelada;
    }
    return Situacao::Normal;
}

Situacao graver(Situacao a, Situacao b)
{
    // Ranks are Cancelada 2, Denegada 1 and Normal 0. On a tie `a` is returned, so
    // graver(Denegada, Normal) gives Denegada.
    const auto rank = [](Situacao s) { return s == Situacao::Cancelada ? 2 : s == Situacao::Denegada ? 1 : 0; };
    return rank(a) >= rank(b) ? a : b;
}

Result<QList<DanfeNote>> notesFromFile(const QString &path)
{
    auto docs = documents::readNFeFile(path);
    if (!docs) {
        const Error &e = docs.error();
        // The reader's NoNFe code becomes the DANFE's own NoNFe. Every other failure becomes
        // Unreadable, with the path prefixed unless the message already names it.
        if (e.code == QLatin1String(documents::nfeerror::NoNFe))
            return makeError(QString::fromLatin1(danfeerror::NoNFe), QStringLiteral("O arquivo %1 não contém uma NF-e.").arg(path));
        QString message = e.message;
        if (!message.contains(path))
            message = QStringLiteral("Não foi possível ler o arquivo %1: %2").arg(path, e.message);
        return makeError(QString::fromLatin1(danfeerror::Unreadable), message, e.detail);
    }
    // The events some issuers append to the note's own file (read again: the reader keeps the
    // documents, not what lies beside them). The reader has already bounded the file's size.
    QByteArray whole;
    // If the file cannot be reopened, `whole` stays empty and only the protocol and the stored
    // events decide the situation.
    if (QFile f(path); f.open(QIODevice::ReadOnly))
        whole = f.readAll();
    const QString here = QFileInfo(path).absolutePath();
    QList<DanfeNote> notes;
    notes.reserve(docs->size());
    for (documents::NFeDocument &doc : *docs) {
        DanfeNote n;
        n.situacao = graver(situacaoOfDocument(doc), situacaoOfEvents(whole, doc.chave));
        // The store folders are searched only for a valid access key that is not already
        // cancelled.
        if (n.situacao != Situacao::Cancelada && xmlstore::isAccessKey(doc.chave)) {
            const QString beside = documents::eventFilePath(doc.emitente.xNome, doc.emitente.cpfCnpj(), doc.chave, 110111, 1);
            // Built without a name, from the issuer number the key carries at offset 6. Only the
            // folders of these event paths are used, not the files themselves.
            const QString byKey = documents::eventFilePath(QString(), doc.chave.mid(6, 14), doc.chave, 110111, 1);
            n.situacao = graver(n.situacao,
                                situacaoOfStoredEvents(doc.chave, { here, QFileInfo(beside).path(), QFileInfo(byKey).path() }));
        }
        // The document is moved only after its fields were used for the event lookup.
        n.doc = std::move(doc);
        n.source = path;
        notes.append(std::move(n));
    }
    return notes;
}

Status markFromDatabase(db::Connection &conn, QList<DanfeNote> &notes)
{
    db::DfeEventStore events(conn);
    // When `*made` is false, only the NOTA rows are consulted for each note. Any error returns at
    // once, and the notes marked before it keep their new situation.
    auto made = events.made();
    if (!made)
        return made.error();
    for (DanfeNote &n : notes) {
        if (!xmlstore::isAccessKey(n.doc.chave))
            continue;
        auto rows = summaryRowsByKey(conn, n.doc.chave);
        if (!rows)
            return rows.error();
        // Every row for the key counts, across all clients.
        for (const SummaryRow &r : *rows)
            n.situacao = graver(n.situacao, situacaoOfRow(r.situacao));
        if (!*made || n.situacao == Situacao::Cancelada)
            continue;
        auto kept = events.eventsOf(n.doc.chave);
        if (!kept)
            return kept.error();
        for (const db::ReceivedEvent &e : *kept) {
            // A single kept cancellation event is enough to mark the note cancelled.
            if (db::DfeEventStore::isCancellation(e.tpEvento))
                n.situacao = Situacao::Cancelada;
        }
    }
    return {};
}

Result<QList<SummaryRow>> summaryRowsByKey(db::Connection &conn, const QString &chave)
{
    return queryRows(conn, QStringLiteral("N.CHAVE = ?"), { chave });
}

Result<SummaryRow> summaryRow(db::Connection &conn, CpfCnpj cpfcnpjCliente, const QString &chave)
{
    // Narrowed to one client. Finding no row is NotFound rather than an empty result.
    auto rows = queryRows(conn, QStringLiteral("N.CPFCNPJ_CLIENTE = ? AND N.CHAVE = ?"), { db::sqlValue(cpfcnpjCliente), chave });
    if (!rows)
        return rows.error();
    if (rows->isEmpty())
        return makeError(QString::fromLatin1(danfeerror::NotFound), QStringLiteral("Nota não encontrada: %1").arg(chave));
    return rows->first();
}

Result<QList<DanfeNote>> notesForRow(const SummaryRow &row)
{
    const QString issuer = row.cpfcnpj.text();
    // With no stored file at this path, the reduced note from the row is used instead of an error.
    const QString path = xmlstore::formataDirFileNFE(row.razaoSocial, issuer, row.chave, true);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return QList<DanfeNote> { partialDanfe(row) };
    auto notes = notesFromFile(path);
    if (!notes)
        return notes;
    // The row's own situation is merged into every note the file holds.
    const Situacao marked = situacaoOfRow(row.situacao);
    for (DanfeNote &n : *notes)
        n.situacao = graver(n.situacao, marked);
    return notes;
}

DanfeNote partialDanfe(const SummaryRow &row)
{
    DanfeNote n;
    // resumida marks the note as built from the row alone. Its source is the key, since there is
    // no file.
    n.resumida = true;
    n.situacao = situacaoOfRow(row.situacao);
    n.source = row.chave;
    documents::NFeDocument &d = n.doc;
    d.chave = row.chave;
    d.protocol.digVal = row.digVal;
    d.protocol.nProt = row.protocolo;
    d.ide.dhEmi = row.emissao;
    d.ide.dhSaiEnt = row.recebimento;
    // A NULL TP_NF (-1), or any value other than 0 or 1, leaves tpNF empty.
    d.ide.tpNF = row.tpNF == 0 ? QStringLiteral("0") : row.tpNF == 1 ? QStringLiteral("1") : QString();
    if (!row.cpfcnpjNull) {
        if (row.cpfcnpj.isCpf())
            d.emitente.CPF = row.cpfcnpj.text();
        else
            d.emitente.CNPJ = row.cpfcnpj.text();
    }
    d.emitente.xNome = row.razaoSocial;
    d.emitente.IE = row.ie;
    if (!row.cpfcnpjCliente.isNull()) {
        if (row.cpfcnpjCliente.isCpf())
            d.destinatario.CPF = row.cpfcnpjCliente.text();
        else
            d.destinatario.CNPJ = row.cpfcnpjCliente.text();
    }
    d.destinatario.xNome = row.nomeCliente;
    d.total.vNF = row.valor.rescaled(4);
    return n;
}

Situacao situacaoOfRow(const QString &situacao)
{
    // The code "3" means cancelled and "2" denied. Anything else, the empty string included, is
    // Normal.
    const QString s = situacao.trimmed();
    if (s == QLatin1String("3"))
        return Situacao::Cancelada;
    if (s == QLatin1String("2"))
        return Situacao::Denegada;
    return Situacao::Normal;
}

Situacao situacaoOfDocument(const documents::NFeDocument &doc)
{
    // These statuses count only when a protocol is present. A note without a protocol is Normal
    // here.
    static const QStringList denied = { QStringLiteral("110"), QStringLiteral("301"), QStringLiteral("302"), QStringLiteral("303") };
    if (doc.protocol.present && denied.contains(doc.protocol.cStat))
        return Situacao::Denegada;
    return Situacao::Normal;
}

} // namespace kesta::danfe
