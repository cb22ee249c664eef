/*
 * Runs DF-e distribution queries. Each public query method fills a DistDFeQuery and hands it to
 * call, which validates it, builds the message for whichever service version the exchange picks,
 * runs the exchange through m_client, and reads the answer. The last answer and message are kept
 * in m_answer and m_message and cleared at the start of each call, so they describe only the
 * latest query. Failures after the exchange go through m_client.fail with m_raise. A true result
 * means the answer's cStat was a success code.
 */
#include "retrieval/distributionservice.h"

#include "common/clock.h"
#include "retrieval/exchange.h"

namespace kesta::retrieval {

Result<bool> DistributionService::DistribuicaoDFePorUltNSU(const QString &cUFAutor, const QString &cnpjCpf, const QString &ultNSU)
{
    return call({cUFAutor, cnpjCpf, ultNSU, {}, {}});
}

Result<bool> DistributionService::DistribuicaoDFePorNSU(const QString &cUFAutor, const QString &cnpjCpf, const QString &nsu)
{
    // An empty selector would fall through to the last-NSU group: ask for NSU 0 instead.
    return call({cUFAutor, cnpjCpf, {}, nsu.trimmed().isEmpty() ? QStringLiteral("0") : nsu, {}});
}

Result<bool> DistributionService::DistribuicaoDFePorChaveNFe(const QString &cUFAutor, const QString &cnpjCpf, const QString &chNFe)
{
    // An empty key is refused here because, with nsu also empty, the query would otherwise fall
    // through to the last-NSU group.
    if (chNFe.trimmed().isEmpty())
        return makeError(QStringLiteral("dist.request"), QStringLiteral("Chave \"%1\" inválida.").arg(chNFe));
    return call({cUFAutor, cnpjCpf, {}, {}, chNFe});
}

QStringList DistributionService::summaryLines(const Result<DistDFeAnswer> &a)
{
    if (!a)
        return {};
    return {QStringLiteral("Versão Layout: %1").arg(a->versao),
            QStringLiteral("Ambiente: %1").arg(a->tpAmb),
            QStringLiteral("Versão Aplicativo: %1").arg(a->verAplic),
            QStringLiteral("Status Código: %1").arg(a->cStat),
            QStringLiteral("Status Descrição: %1").arg(a->xMotivo),
            QStringLiteral("Resposta: %1").arg(a->dhResp.toString(Qt::ISODate)),
            QStringLiteral("Último NSU: %1").arg(a->ultNSU),
            QStringLiteral("Máximo NSU: %1").arg(a->maxNSU)};
}

Result<bool> DistributionService::call(const DistDFeQuery &query)
{
    m_answer.reset();
    m_message.clear();

    // The environment comes from the client, not from configuredTpAmb.
    const int tpAmb = m_client.environment() == Environment::Homologation ? 2 : 1;
    // Bad input is refused before anything goes out.
    if (Result<QByteArray> probe = buildDistDFeInt(query, tpAmb); !probe)
        return probe.error();

    ExchangeRequest request;
    request.kind = ServiceKind::Distribution;
    request.authoriser = QStringLiteral("AN");
    request.copyPrefix = Clock::instance().now().toString(QStringLiteral("yyyyMMddhhmmss"));
    request.raiseErrors = m_raise;
    // The lambda captures query and tpAmb by reference, so it can only be used while
    // m_client.exchange runs within this call.
    request.buildMessage = [&](const QString &version) -> Result<QString> {
        const Result<QByteArray> msg = buildDistDFeInt(query, tpAmb, version);
        if (!msg)
            return msg.error();
        // The distribution's data message travels inside nfeDadosMsg.
        return QString(QStringLiteral("<nfeDadosMsg>") + QString::fromUtf8(*msg) + QStringLiteral("</nfeDadosMsg>"));
    };
    // The answer is read once, for the summary lines; the reading is kept for below.
    std::optional<Result<DistDFeAnswer>> read;
    // If the exchange asks for summary lines, the answer is parsed there and that reading is
    // reused below instead of parsing the text twice.
    request.summary = [&read, this](const QString &text) {
        read.emplace(readRetDistDFeInt(text.toUtf8(), m_limits));
        return summaryLines(*read);
    };

    Result<ExchangeOutcome> outcome = m_client.exchange(request);
    if (!outcome)
        return outcome.error();
    if (!outcome->success) {
        m_message = outcome->message;
        return false;
    }
    Result<DistDFeAnswer> answer = read ? std::move(*read) : readRetDistDFeInt(outcome->answer.toUtf8(), m_limits);
    if (!answer) {
        // Nothing of a half-read answer is kept: the caller's NSU does not move.
        m_message = answer.error().fullText();
        return m_client.fail(m_message, m_raise, answer.error().code);
    }
    m_message = answer->xMotivo;
    const bool success = answer->success();
    // m_answer is set even when cStat is not a success code, so a refused answer stays available
    // to callers.
    m_answer = std::move(*answer);
    if (!success)
        return m_client.fail(m_message, m_raise);
    return true;
}

} // namespace kesta::retrieval
