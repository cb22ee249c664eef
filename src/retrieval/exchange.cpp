/*
 * Runs one call of an NF-e service. The steps are the endpoint lookup, the data message built by
 * the request's callback, the SOAP envelope, a copy of the request, the certificate's expiry
 * check, the post, and the extraction of the result element. After these come the summary log
 * lines and a copy of the answer. Every failure after the lookup goes through the same error path.
 * That path hands "ERRO: " plus the text to the log hook and returns either a false outcome or the
 * error.
 */
#include "retrieval/exchange.h"

#include "common/clock.h"
#include "common/formats.h"
#include "common/paths.h"
#include "common/settings.h"
#include "companies/certificate.h"
#include "retrieval/soapenvelope.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace kesta::retrieval {

namespace {

// Copy names come from keys, batch numbers and moments; anything else is replaced.
QString safeFilePart(const QString &text)
{
    // Only ASCII letters, digits, '-' and '_' survive, so "lote 5/ç" becomes "lote_5__".
    QString out;
    out.reserve(text.size());
    for (QChar c : text)
        out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('-') || c == QLatin1Char('_') ? c : QLatin1Char('_');
    return out;
}

} // namespace

ServiceClient::ServiceClient(std::shared_ptr<SoapTransport> transport)
    : m_transport(std::move(transport))
    , m_environment(configuredEnvironment())
{
    // Settings that are missing, zero or negative fall back to 15 s to connect and 60 s to
    // receive; setTimeouts later stores its values as given.
    m_connectMs = Settings::instance().intValue(QStringLiteral("net/connect_timeout_ms"));
    m_receiveMs = Settings::instance().intValue(QStringLiteral("net/receive_timeout_ms"));
    if (m_connectMs <= 0)
        m_connectMs = 15000;
    if (m_receiveMs <= 0)
        m_receiveMs = 60000;
}

QString ServiceClient::schemaFolder() const
{
    return m_schemaFolder.isEmpty() ? paths::schemaDir() : m_schemaFolder;
}

void ServiceClient::setTimeouts(int connectMs, int receiveMs)
{
    m_connectMs = connectMs;
    m_receiveMs = receiveMs;
}

bool ServiceClient::raising(std::optional<bool> raiseErrors)
{
    if (raiseErrors)
        return *raiseErrors;
    // Trimmed and lower-cased, so "1", "true", "s" and "sim" in any case turn raising on; any
    // other value, unset included, leaves it off.
    const QString value = Settings::instance().value(QStringLiteral("nfe/exibir_erro_schema")).trimmed().toLower();
    return value == QLatin1String("1") || value == QLatin1String("true") || value == QLatin1String("s")
        || value == QLatin1String("sim");
}

void ServiceClient::log(const QString &line) const
{
    if (m_hook.info)
        m_hook.info(line);
}

bool ServiceClient::handled(const QString &message, bool raise) const
{
    // Without an error hook, a failure counts as handled exactly when raising is off.
    const QString text = QStringLiteral("ERRO: ") + message;
    if (m_hook.error)
        return m_hook.error(text, raise);
    return !raise;
}

Result<bool> ServiceClient::fail(const QString &message, std::optional<bool> raiseErrors, const QString &code)
{
    // A handled failure is false; an unhandled one becomes an error carrying the given code.
    if (handled(message, raising(raiseErrors)))
        return false;
    return makeError(code, message);
}

Status ServiceClient::writeCopy(const QString &name, const QString &xml) const
{
    const QString folder = m_copiesFolder.isEmpty() ? paths::docsDir() : m_copiesFolder;
    if (!QDir().mkpath(folder))
        return makeError(QStringLiteral("retrieval.copy"), QStringLiteral("Erro ao salvar.\r\n") + folder);
    QSaveFile file(QDir(folder).filePath(name));
    QByteArray bytes = xml.toUtf8();
    // Answers without their own declaration get kXmlDeclaration in front. QSaveFile only replaces
    // the target on commit, so a failed or short write leaves any earlier file intact.
    if (!bytes.startsWith("<?xml"))
        bytes.prepend(kXmlDeclaration);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size() || !file.commit())
        return makeError(QStringLiteral("retrieval.copy"), QStringLiteral("Erro ao salvar.\r\n") + file.errorString());
    return {};
}

Status ServiceClient::writeRawCopy(const QString &name, const QByteArray &bytes) const
{
    const QString folder = m_copiesFolder.isEmpty() ? paths::docsDir() : m_copiesFolder;
    if (!QDir().mkpath(folder))
        return makeError(QStringLiteral("retrieval.copy"), QStringLiteral("Erro ao salvar.\r\n") + folder);
    QSaveFile file(QDir(folder).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(bytes) != bytes.size() || !file.commit())
        return makeError(QStringLiteral("retrieval.copy"), QStringLiteral("Erro ao salvar.\r\n") + file.errorString());
    return {};
}

Result<ExchangeOutcome> ServiceClient::exchange(const ExchangeRequest &request)
{
    const ServiceDescription &service = serviceDescription(request.kind);
    const bool raise = raising(request.raiseErrors);
    ExchangeOutcome outcome;

    // Every failure after the table lookup goes this way.
    auto failWith = [&](const Error &error) -> Result<ExchangeOutcome> {
        outcome.success = false;
        outcome.message = error.message;
        if (handled(error.message, raise))
            return outcome;
        return error;
    };

    log(QStringLiteral("Inicio ") + service.objectName);

    const EndpointTable &table = m_table ? *m_table : EndpointTable::shared();
    const QString schemaFolder = this->schemaFolder();
    // Only a "retrieval.endpoint" error goes through the error path; any other lookup error
    // returns to the caller even when raising is off.
    auto endpoint = resolveService(table, request.kind, request.authoriser, m_environment, schemaFolder, request.model);
    if (!endpoint) {
        // Faults of the table and of the schema folder are not the exchange's: they always stop the caller.
        if (endpoint.error().code != QLatin1String("retrieval.endpoint"))
            return endpoint.error();
        return failWith(endpoint.error());
    }
    outcome.endpoint = *endpoint;

    if (!request.buildMessage)
        return failWith(makeError(QStringLiteral("retrieval.message"), QStringLiteral("Mensagem não definida para: ") + service.objectName));
    // The message is built only after the lookup, because its content depends on the version the
    // endpoint settled on.
    auto message = request.buildMessage(outcome.endpoint.version);
    if (!message)
        return failWith(message.error());
    outcome.dataMessage = *message;

    const QString envelope = buildEnvelope(service.bodyElement, outcome.endpoint.nameSpace, outcome.dataMessage);
    outcome.envelope = envelopeBytes(envelope);

    QString prefix = request.copyPrefix;
    if (prefix.isEmpty())
        prefix = Clock::instance().now().toString(QStringLiteral("yyyyMMddHHmmss"));
    prefix = safeFilePart(prefix);
    if (m_saveCopies) {
        // Two exchanges in the same second (or for the same key) must not overwrite each other's copies:
        // the request's name is claimed (created exclusively) and a sequence added while it is taken.
        const QString folder = m_copiesFolder.isEmpty() ? paths::docsDir() : m_copiesFolder;
        (void)QDir().mkpath(folder);
        const QString base = prefix;
        // The request's file is created exclusively to claim it. If it already exists, or the
        // answer copy for that prefix already exists (the claim is then removed), the prefix
        // becomes base_2, base_3 and so on. With X-req.xml taken, the next try is X_2.
        for (int n = 2; n < 10000; ++n) {
            QFile claim(QDir(folder).filePath(prefix + QLatin1Char('-') + service.requestTag + QStringLiteral(".xml")));
            if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                if (!QFileInfo::exists(QDir(folder).filePath(prefix + QLatin1Char('-') + service.responseTag + QStringLiteral(".xml"))))
                    break;
                claim.remove();
            } else if (!claim.exists()) {
                break; // not a name taken: writing the copy reports the real reason
            }
            prefix = base + QLatin1Char('_') + QString::number(n);
        }
        // The request copy is written before the certificate check, so an expired certificate
        // still leaves a copy of the request behind.
        const Status saved = writeCopy(prefix + QLatin1Char('-') + service.requestTag + QStringLiteral(".xml"), outcome.dataMessage);
        if (!saved)
            return failWith(saved.error());
    }

    if (m_certificate) {
        const QDateTime notAfter = m_certificate->info().notAfter;
        // Checked against the clock just before posting; no certificate at all skips the check.
        if (Clock::instance().now() > notAfter) {
            return failWith(makeError(QStringLiteral("retrieval.certificate"),
                                      QStringLiteral("Data de Validade do Certificado já expirou: ") + formats::date(notAfter.date())));
        }
    }

    SoapRequest soap;
    soap.url = outcome.endpoint.url;
    soap.soapAction = outcome.endpoint.soapAction;
    soap.envelope = outcome.envelope;
    soap.certificate = m_certificate;
    soap.connectTimeoutMs = m_connectMs;
    soap.receiveTimeoutMs = m_receiveMs;
    auto response = m_transport->post(soap);
    if (!response) {
        // The error quotes the start of the answer; its copy keeps all of it.
        const QByteArray body = m_transport->lastFailedBody();
        if (m_saveCopies && !body.isEmpty())
            (void)writeRawCopy(prefix + QLatin1Char('-') + service.responseTag + QStringLiteral("-erro.xml"), body);
        return failWith(response.error());
    }
    outcome.httpStatus = response->httpStatus;
    outcome.rawAnswer = response->body;

    // The answer is the content of one of the service's result elements; an envelope without one
    // is a failure, and no summary or copy follows.
    auto answer = extractResult(outcome.rawAnswer, service.resultElements);
    if (!answer)
        return failWith(answer.error());
    outcome.answer = *answer;

    if (request.summary) {
        // Summary lines are logged before the answer copy is written, so a failed copy still
        // leaves them in the log.
        const QStringList lines = request.summary(outcome.answer);
        for (const QString &line : lines)
            log(line);
    }
    if (m_saveCopies) {
        const Status saved = writeCopy(prefix + QLatin1Char('-') + service.responseTag + QStringLiteral(".xml"), outcome.answer);
        if (!saved)
            return failWith(saved.error());
    }
    outcome.success = true;
    return outcome;
}

} // namespace kesta::retrieval
