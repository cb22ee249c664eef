#pragma once

#include "common/result.h"
#include "retrieval/endpointtable.h"
#include "retrieval/services.h"
#include "retrieval/soaptransport.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace kesta::companies {
class LoadedCertificate;
}

namespace kesta::retrieval {

// Where the exchanges report. The maintenance log attaches itself here.
struct LogHook
{
    // Informative lines ("Inicio NFeDistribuicaoDFe", the service's summary lines).
    std::function<void(const QString &line)> info;
    // A failure, already prefixed with "ERRO: ". Answers whether it is handled: handled failures come
    // back as a false outcome; unhandled ones as an error (the caller shows or raises it). When no
    // hook is attached the answer is "handled exactly when raising is off" (see ServiceClient).
    std::function<bool(const QString &message, bool raising)> error;
};

// One call of a service.
struct ExchangeRequest
{
    ServiceKind kind = ServiceKind::Distribution;
    QString authoriser = QStringLiteral("AN"); // "AN", or the key's state for the status query
    QString model = QStringLiteral("NFe");
    // Builds the data message for the version the lookup settled on (events are signed here).
    std::function<Result<QString>(const QString &version)> buildMessage;
    // The name prefix of the request and answer copies in Docs (a moment, a batch number, a key).
    QString copyPrefix;
    // The service's summary of an answer, logged line by line after it arrives.
    std::function<QStringList(const QString &answer)> summary;
    // Per-call switch of `ExibirErroSchema`; unset: the setting nfe/exibir_erro_schema.
    std::optional<bool> raiseErrors;
};

// The outcome of a call whose failure, if any, was handled: success false with `message` set.
struct ExchangeOutcome
{
    bool success = false;
    QString message;         // the failure text (without "ERRO: ")
    ServiceEndpoint endpoint;
    QString dataMessage;     // as built
    QByteArray envelope;     // as sent
    int httpStatus = 0;
    QByteArray rawAnswer;    // the whole HTTP body
    QString answer;          // the result element's content (the service's message)
};

// The NF-e services' client (what the NF-e component did for the program): endpoint lookup, the
// envelope, the transport with the active certificate, the copies in Docs and the error path.
// Errors of the endpoint table and an empty schema folder always come back as errors; any other
// failure passes the log hook and comes back as an error only when it is not handled.
class ServiceClient
{
public:
    explicit ServiceClient(std::shared_ptr<SoapTransport> transport);

    void setLogHook(LogHook hook) { m_hook = std::move(hook); }
    // The active certificate (null: none). Its validity is checked before anything is sent.
    void setCertificate(std::shared_ptr<const companies::LoadedCertificate> certificate) { m_certificate = std::move(certificate); }
    std::shared_ptr<const companies::LoadedCertificate> certificate() const { return m_certificate; }
    // Defaults: EndpointTable::shared(), paths::schemaDir(), paths::docsDir(), copies on.
    void setEndpointTable(const EndpointTable *table) { m_table = table; }
    void setSchemaFolder(const QString &folder) { m_schemaFolder = folder; }
    // The folder the messages are checked against (the one set, else paths::schemaDir()).
    QString schemaFolder() const;
    void setCopiesFolder(const QString &folder) { m_copiesFolder = folder; }
    void setSaveCopies(bool on) { m_saveCopies = on; }
    void setEnvironment(Environment environment) { m_environment = environment; }
    Environment environment() const { return m_environment; }
    // Time-outs; default from net/connect_timeout_ms and net/receive_timeout_ms.
    void setTimeouts(int connectMs, int receiveMs);

    Result<ExchangeOutcome> exchange(const ExchangeRequest &request);

    // Passes a failure through the error path: "ERRO: " + message to the hook; handled -> false,
    // not handled -> the error. The message readers use it for a false service result.
    Result<bool> fail(const QString &message, std::optional<bool> raiseErrors = {}, const QString &code = QStringLiteral("retrieval.service"));

    // Whether failures raise: the per-call switch, else the setting nfe/exibir_erro_schema.
    static bool raising(std::optional<bool> raiseErrors);

private:
    bool handled(const QString &message, bool raise) const;
    void log(const QString &line) const;
    Status writeCopy(const QString &name, const QString &xml) const;
    // The bytes as they came (an answer that failed may not be XML at all).
    Status writeRawCopy(const QString &name, const QByteArray &bytes) const;

    std::shared_ptr<SoapTransport> m_transport;
    std::shared_ptr<const companies::LoadedCertificate> m_certificate;
    LogHook m_hook;
    const EndpointTable *m_table = nullptr;
    QString m_schemaFolder;
    QString m_copiesFolder;
    bool m_saveCopies = true;
    Environment m_environment;
    int m_connectMs;
    int m_receiveMs;
};

} // namespace kesta::retrieval
