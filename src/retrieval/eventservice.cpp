/*
 * Signs, validates, sends and reads a batch of NF-e events through a ServiceClient. EnviarEvento
 * copies the added events and fills their defaults, then hands the client an ExchangeRequest. Its
 * buildMessage callback runs signAndValidate for the version the endpoint lookup settled on, and
 * its summary callback parses the answer once for both the log and the result. The answer, the
 * signed bytes and the last failure text stay on the service until the next send, and procEvento
 * reads the signed bytes.
 */
#include "retrieval/eventservice.h"

#include "common/clock.h"
#include "companies/certificate.h"
#include "retrieval/exchange.h"
#include "retrieval/services.h"

#include <QDir>

namespace kesta::retrieval {

namespace {

// Empty when the answer could not be read; otherwise six header lines and one line per event, so
// two events give eight lines.
QStringList summaryLines(const Result<RetEnvEvento> &a)
{
    if (!a)
        return {};
    QStringList lines { QStringLiteral("Versão Layout: %1").arg(a->versao), QStringLiteral("Lote: %1").arg(a->idLote),
                        QStringLiteral("Ambiente: %1").arg(a->tpAmb),       QStringLiteral("Versão Aplicativo: %1").arg(a->verAplic),
                        QStringLiteral("Status Código: %1").arg(a->cStat),  QStringLiteral("Status Descrição: %1").arg(a->xMotivo) };
    for (const EventResult &e : a->events)
        lines << QStringLiteral("Evento %1 %2: %3 - %4").arg(e.tpEvento, e.chNFe).arg(e.cStat).arg(e.xMotivo);
    return lines;
}

} // namespace

Result<QByteArray> EventService::signAndValidate(const QList<EventItem> &events, qint64 idLote, const QString &versao,
                                                 const QString &schemaFolder, const documents::SigningIdentity &identity)
{
    // Build, sign each infEvento, validate the whole message, then validate each detEvento,
    // stopping at the first failure; the code "event.sign" or "event.schema" tells which stage
    // failed.
    const Result<QByteArray> unsignedMessage = buildEnvEvento(events, idLote, versao);
    if (!unsignedMessage)
        return unsignedMessage.error();

    const Result<QByteArray> signedMessage = documents::signEnveloped(*unsignedMessage, "infEvento", identity);
    if (!signedMessage)
        return makeError(QStringLiteral("event.sign"),
                         QStringLiteral("Falha ao assinar o Envio de Evento ") + signedMessage.error().message);

    const QDir folder(schemaFolder);
    const Result<QString> whole = documents::schemaErrors(*signedMessage, folder.filePath(QStringLiteral("envEvento_v%1.xsd").arg(versao)));
    // An error means the validator could not run, and its detail is passed on; a non-empty text
    // below means it ran and found the message invalid. For versao "1.00" the file is
    // envEvento_v1.00.xsd in the folder.
    if (!whole)
        return makeError(QStringLiteral("event.schema"),
                         QStringLiteral("Falha na validação da Mensagem do Evento: ") + whole.error().message, whole.error().detail);
    if (!whole->isEmpty())
        return makeError(QStringLiteral("event.schema"), QStringLiteral("Falha na validação da Mensagem do Evento: ") + *whole);

    QStringList details;
    // One detail schema path per event, in the batch's order, chosen by the event's kind and the
    // version.
    for (const EventItem &e : events)
        details << folder.filePath(eventDetailSchema(e.tpEvento, versao));
    const Result<QString> parts = documents::elementSchemaErrors(*signedMessage, "detEvento", details);
    if (!parts)
        return makeError(QStringLiteral("event.schema"), QStringLiteral("Falha na validação dos dados do Evento: ") + parts.error().message,
                         parts.error().detail);
    if (!parts->isEmpty())
        return makeError(QStringLiteral("event.schema"), QStringLiteral("Falha na validação dos dados do Evento: ") + *parts);
    return signedMessage;
}

Result<bool> EventService::EnviarEvento(qint64 idLote)
{
    // Cleared first, so a refused or failed send never leaves the previous batch's answer, signed
    // bytes or message behind.
    m_answer.reset();
    m_signed.clear();
    m_message.clear();

    if (m_events.isEmpty())
        return m_client.fail(QStringLiteral("Nenhum evento adicionado ao lote."), m_raise, QStringLiteral("event.request"));
    if (m_events.size() > kMaxEventsPerBatch)
        return m_client.fail(QStringLiteral("Lote com mais de %1 eventos.").arg(kMaxEventsPerBatch), m_raise,
                             QStringLiteral("event.request"));

    // Used only for events without an environment of their own: 2 for homologation, 1 otherwise.
    const int tpAmb = m_client.environment() == Environment::Homologation ? 2 : 1;
    // The defaults go into a copy, so the added events stay untouched; for example, nSeqEvento 0
    // or -3 is sent as 1.
    QList<EventItem> events = m_events;
    for (EventItem &e : events) {
        if (e.nSeqEvento <= 0)
            e.nSeqEvento = 1;
        if (e.tpAmb == 0)
            e.tpAmb = tpAmb;
    }
    const auto certificate = m_client.certificate();

    ExchangeRequest request;
    request.kind = ServiceKind::Event;
    request.authoriser = QStringLiteral("AN");
    request.copyPrefix
        = Clock::instance().now().toString(QStringLiteral("yyyyMMddhhmmsszzz")) + QStringLiteral("-lote") + QString::number(idLote);
    request.raiseErrors = m_raise;
    // Exchange calls this while it runs, so the by-reference captures stay valid; without a
    // certificate it fails before any signing.
    request.buildMessage = [&](const QString &version) -> Result<QString> {
        if (!certificate)
            return makeError(QStringLiteral("event.sign"),
                             QStringLiteral("Falha ao assinar o Envio de Evento ") + QStringLiteral("(nenhum certificado ativo)"));
        const documents::SigningIdentity identity { certificate->privateKey(), certificate->der() };
        QString folder = m_client.schemaFolder();
        Result<QByteArray> message = signAndValidate(events, idLote, version, folder, identity);
        if (!message)
            return message.error();
        // Kept as soon as signing and validation pass, so signedMessage() holds it even when the
        // send fails later.
        m_signed = *message;
        return QString::fromUtf8(*message);
    };
    std::optional<Result<RetEnvEvento>> read;
    request.summary = [&read](const QString &text) {
        read.emplace(readRetEnvEvento(text.toUtf8()));
        return summaryLines(*read);
    };

    Result<ExchangeOutcome> outcome = m_client.exchange(request);
    if (!outcome)
        return outcome.error();
    // A handled failure returns false with its text in message() and no answer.
    if (!outcome->success) {
        m_message = outcome->message;
        return false;
    }
    // The summary's parse is reused; the answer text is parsed here only when the summary never
    // ran.
    Result<RetEnvEvento> answer = read ? std::move(*read) : readRetEnvEvento(outcome->answer.toUtf8());
    if (!answer) {
        m_message = answer.error().fullText();
        return m_client.fail(m_message, m_raise, answer.error().code);
    }
    m_message = answer->xMotivo;
    // Only batch status 128 is a success. A rejected answer is still kept for answer(), and the
    // failure text is xMotivo, or the status number when xMotivo is empty.
    const bool processed = answer->cStat == 128;
    m_answer = std::move(*answer);
    if (!processed)
        return m_client.fail(m_message.isEmpty() ? QStringLiteral("Lote de eventos rejeitado (%1)").arg(m_answer->cStat) : m_message,
                             m_raise, QStringLiteral("event.batch"));
    return true;
}

QByteArray EventService::procEvento(const EventResult &result) const
{
    const QList<QPair<QString, QByteArray>> sent = signedEvents(m_signed);
    // A sequence that is not a number gives 0 in the id; no signed message or no matching id gives
    // an empty result.
    const QString id = eventId(result.tpEvento, result.chNFe, result.nSeqEvento.toInt());
    for (const auto &e : sent) {
        if (e.first == id)
            return procEventoNFe(e.second, result.xml);
    }
    return {};
}

} // namespace kesta::retrieval
