#pragma once

#include "common/result.h"
#include "documents/xmlsigner.h"
#include "retrieval/eventmessages.h"

#include <QList>
#include <QString>

#include <optional>

namespace kesta::retrieval {

class ServiceClient;

// The event batch of the national environment (what the NF-e component's event list and its
// `EnviarEvento` did): events are added, then the batch is signed with the client's certificate,
// checked against the installed schemas, sent and its answer read.
class EventService
{
public:
    explicit EventService(ServiceClient &client)
        : m_client(client)
    {
    }

    void clear() { m_events.clear(); }
    void add(const EventItem &event) { m_events.append(event); }
    int count() const { return int(m_events.size()); }
    const QList<EventItem> &events() const { return m_events; }

    // Per-call `ExibirErroSchema`; unset: the setting.
    void setRaiseErrors(std::optional<bool> raise) { m_raise = raise; }

    // `EnviarEvento`: refuses an empty batch and one of more than 20 events, makes unset sequence
    // numbers 1 and fills the environment, signs each event, validates the whole message against
    // envEvento and each detEvento against the schema of its kind, sends, and reads the answer.
    // true only for batch cStat 128; false when the failure was handled (message()); an error when not.
    Result<bool> EnviarEvento(qint64 idLote);

    // The last batch: the answer (when one was read), the message as signed and sent, and the text
    // of the last failure (the batch's xMotivo when it was rejected).
    const std::optional<RetEnvEvento> &answer() const { return m_answer; }
    const QByteArray &signedMessage() const { return m_signed; }
    const QString &message() const { return m_message; }

    // The procEventoNFe of a registered event of the last answer (its signed evento as sent, then the
    // retEvento); empty when the answer's event is not among those sent.
    QByteArray procEvento(const EventResult &result) const;

    // Signs and checks a batch without sending it (the benchmark and the tests use this step alone).
    // The texts of the errors are the ones the send reports.
    static Result<QByteArray> signAndValidate(const QList<EventItem> &events, qint64 idLote, const QString &versao,
                                              const QString &schemaFolder, const documents::SigningIdentity &identity);

private:
    ServiceClient &m_client;
    QList<EventItem> m_events;
    std::optional<bool> m_raise;
    std::optional<RetEnvEvento> m_answer;
    QByteArray m_signed;
    QString m_message;
};

} // namespace kesta::retrieval
