/*
 * Builds the consSitNFe status request, reads a retConsSitNFe answer into StatusAnswer, and runs
 * the query through ServiceClient. execute validates the key and finds the state that authorises
 * it. It then hands exchange a request whose callbacks build the message for the version given and
 * read the answer for the summary lines. That reading is kept and reused, so a successful answer
 * is parsed once.
 */
#include "retrieval/statusquery.h"

#include "retrieval/accesskey.h"
#include "retrieval/exchange.h"
#include "retrieval/safexml.h"
#include "retrieval/services.h"

namespace kesta::retrieval {

namespace {

QDateTime dateTime(const QString &text)
{
    return text.trimmed().isEmpty() ? QDateTime() : QDateTime::fromString(text.trimmed(), Qt::ISODate);
}

int number(const QString &text)
{
    // Text that is not a whole number reads as 0, which cannot be told apart from a real 0.
    return text.trimmed().toInt();
}

Error answerError(const QString &message, const QString &detail = {})
{
    return makeError(QStringLiteral("status.answer"), message, detail);
}

} // namespace

Result<QByteArray> buildConsSitNFe(const QString &chNFe, int tpAmb, const QString &versao)
{
    // Only 1 and 2 are accepted; execute maps homologation to 2 and every other environment to 1.
    if (tpAmb != 1 && tpAmb != 2)
        return makeError(QStringLiteral("status.request"), QStringLiteral("Ambiente inválido: %1.").arg(tpAmb));
    // Only a wrong length is refused here; any other fault accessKeyFault reports passes, so the
    // key must be validated beforehand.
    if (accessKeyFault(chNFe) == KeyFault::Length)
        return makeError(QStringLiteral("status.request"), QStringLiteral("Chave \"%1\" inválida.").arg(chNFe));
    // The two-argument arg fills %1 and %2, then each later arg fills the lowest placeholder left:
    // %3, then %4. Only versao is escaped; the key is taken to be digits.
    const QString out = QStringLiteral("<consSitNFe xmlns=\"%1\" versao=\"%2\"><tpAmb>%3</tpAmb><xServ>CONSULTAR</xServ><chNFe>%4</chNFe></consSitNFe>")
                            .arg(QLatin1String(kNfeNamespace), versao.toHtmlEscaped())
                            .arg(tpAmb)
                            .arg(chNFe);
    return out.toUtf8();
}

Result<StatusAnswer> readRetConsSitNFe(QByteArrayView data)
{
    Result<xml::Document> parsed = xml::Document::parse(data);
    if (!parsed)
        return answerError(QStringLiteral("Resposta da consulta ilegível: %1").arg(parsed.error().message), parsed.error().detail);
    const xml::Node *ret = xml::findFirst(parsed->root(), "retConsSitNFe");
    if (!ret)
        return answerError(QStringLiteral("Resposta da consulta sem retConsSitNFe."));

    StatusAnswer a;
    a.versao = xml::attribute(ret, "versao");
    a.tpAmb = number(xml::text(ret, "tpAmb"));
    a.verAplic = xml::text(ret, "verAplic");
    bool ok = false;
    // cStat is the one required field: without a readable number the whole answer is refused.
    // Every other missing field just stays empty, invalid or 0.
    a.cStat = xml::text(ret, "cStat").trimmed().toInt(&ok);
    if (!ok)
        return answerError(QStringLiteral("Resposta da consulta sem cStat."));
    a.xMotivo = xml::text(ret, "xMotivo");
    a.cUF = xml::text(ret, "cUF").trimmed();
    a.dhRecbto = dateTime(xml::text(ret, "dhRecbto"));
    a.chNFe = xml::text(ret, "chNFe").trimmed();

    // protocol and cancellation stay unset unless their whole path is present.
    if (const xml::Node *inf = xml::path(ret, "protNFe/infProt")) {
        StatusProtocol p;
        p.tpAmb = xml::text(inf, "tpAmb").trimmed();
        p.verAplic = xml::text(inf, "verAplic");
        p.chNFe = xml::text(inf, "chNFe").trimmed();
        p.dhRecbto = dateTime(xml::text(inf, "dhRecbto"));
        p.nProt = xml::text(inf, "nProt").trimmed();
        p.digVal = xml::text(inf, "digVal").trimmed();
        p.cStat = number(xml::text(inf, "cStat"));
        p.xMotivo = xml::text(inf, "xMotivo");
        p.cMsg = xml::text(inf, "cMsg").trimmed();
        p.xMsg = xml::text(inf, "xMsg");
        a.protocol = p;
    }
    if (const xml::Node *inf = xml::path(ret, "retCancNFe/infCanc")) {
        StatusCancellation c;
        c.tpAmb = xml::text(inf, "tpAmb").trimmed();
        c.verAplic = xml::text(inf, "verAplic");
        c.cStat = number(xml::text(inf, "cStat"));
        c.xMotivo = xml::text(inf, "xMotivo");
        c.cUF = xml::text(inf, "cUF").trimmed();
        c.chNFe = xml::text(inf, "chNFe").trimmed();
        c.dhRecbto = dateTime(xml::text(inf, "dhRecbto"));
        c.nProt = xml::text(inf, "nProt").trimmed();
        a.cancellation = c;
    }
    // One StatusEvent per procEventoNFe child, in document order, each with its own serialized
    // XML.
    for (const xml::Node *proc : xml::children(ret, "procEventoNFe")) {
        StatusEvent e;
        const xml::Node *inf = xml::path(proc, "evento/infEvento");
        e.tpEvento = xml::text(inf, "tpEvento").trimmed();
        e.nSeqEvento = xml::text(inf, "nSeqEvento").trimmed();
        e.dhEvento = dateTime(xml::text(inf, "dhEvento"));
        e.descEvento = xml::text(inf, "detEvento/descEvento");
        const xml::Node *ret2 = xml::path(proc, "retEvento/infEvento");
        e.cStat = number(xml::text(ret2, "cStat"));
        e.nProt = xml::text(ret2, "nProt").trimmed();
        e.xml = xml::serialize(proc);
        a.events.append(e);
    }
    return a;
}

Result<bool> StatusQuery::execute(const QString &typedKey)
{
    m_xMotivo.clear();
    m_failure.clear();
    m_answer.reset();

    const Result<QString> key = validateAccessKey(typedKey);
    if (!key)
        return key.error();
    const Result<KeyAuthoriser> where = authoriserOfKey(*key);
    if (!where)
        return where.error();

    const int tpAmb = m_client.environment() == Environment::Homologation ? 2 : 1;
    ExchangeRequest request;
    request.kind = ServiceKind::StatusQuery;
    request.authoriser = where->uf;
    request.model = where->model;
    request.copyPrefix = *key;
    // Captures key and tpAmb by reference, so it may only be called while execute is running.
    request.buildMessage = [&](const QString &version) -> Result<QString> {
        const Result<QByteArray> msg = buildConsSitNFe(*key, tpAmb, version);
        if (!msg)
            return msg.error();
        return QString::fromUtf8(*msg);
    };
    // The answer is read once, for the summary lines; the reading is kept for below.
    std::optional<Result<StatusAnswer>> read;
    // Each call replaces the kept reading, so the one used below is that of the last text
    // summarised. A failed reading yields no summary lines.
    request.summary = [&read](const QString &text) {
        const Result<StatusAnswer> &a = read.emplace(readRetConsSitNFe(text.toUtf8()));
        QStringList lines;
        if (a) {
            lines << QStringLiteral("Versão Layout: %1").arg(a->versao) << QStringLiteral("Ambiente: %1").arg(a->tpAmb)
                  << QStringLiteral("Versão Aplicativo: %1").arg(a->verAplic) << QStringLiteral("Status Código: %1").arg(a->cStat)
                  << QStringLiteral("Status Descrição: %1").arg(a->xMotivo) << QStringLiteral("UF: %1").arg(a->cUF)
                  << QStringLiteral("Chave Acesso: %1").arg(a->chNFe);
        }
        return lines;
    };

    Result<ExchangeOutcome> outcome = m_client.exchange(request);
    if (!outcome)
        return outcome.error();
    // A failure the client already handled comes back as false with its message, not as an error.
    if (!outcome->success) {
        m_failure = outcome->message;
        return false;
    }
    // When no summary was asked for, the final answer is read here instead.
    Result<StatusAnswer> answer = read ? std::move(*read) : readRetConsSitNFe(outcome->answer.toUtf8());
    if (!answer) {
        m_failure = answer.error().fullText();
        // A successful exchange whose answer cannot be read becomes a failure through the client,
        // and the caller receives what fail returns.
        return m_client.fail(m_failure, std::nullopt, answer.error().code);
    }
    m_xMotivo = answer->xMotivo;
    m_answer = std::move(*answer);
    return true;
}

} // namespace kesta::retrieval
