#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

namespace kesta::companies {
class LoadedCertificate;
}

namespace kesta::retrieval {

// One SOAP request as it leaves the program: the envelope bytes are sent unchanged.
struct SoapRequest
{
    QString url;          // https only
    QString soapAction;   // sent in double quotes in the SOAPAction header
    QByteArray envelope;
    // The TLS client certificate; null sends none.
    std::shared_ptr<const companies::LoadedCertificate> certificate;
    int connectTimeoutMs = 15000;
    int receiveTimeoutMs = 60000;
};

// What came back. A result is only given for statuses 200, 201 and 202; anything else is an error
// whose message is "Erro Interno: %d\r\nErro HTTP: %d\r\nURL: %s", the cause and the answer body.
struct SoapResponse
{
    int httpStatus = 0;
    QByteArray body;
    QString finalUrl;       // after redirects
    QStringList visitedUrls; // every URL posted to, in order
};

// The carrier of SOAP messages. The program uses HttpsTransport; an implementation must keep the
// envelope bytes, the headers and the certificate handling of that one.
class SoapTransport
{
public:
    virtual ~SoapTransport() = default;
    virtual Result<SoapResponse> post(const SoapRequest &request) = 0;
    // The whole answer body of the last post that failed with one (an HTTP error page, a SOAP fault);
    // the error's text quotes only its start. Empty when there was none.
    virtual QByteArray lastFailedBody() const { return {}; }
};

} // namespace kesta::retrieval
