#pragma once

#include "retrieval/soaptransport.h"

namespace kesta::retrieval {

// SOAP over HTTPS on libcurl and OpenSSL.
// - POST with the headers, in this order: Host (with the port when it is not 443), Content-Type
//   "application/soap+xml; charset=utf-8", Accept-Charset "utf-8", SOAPAction "\"action\"",
//   User-Agent "WinINet ACBr/1.0"; then Content-Length. No Accept, no Expect.
// - TLS 1.2 or newer. The server's certificate is verified against the system CAs plus the files
//   named by the settings tls/ca_file and tls/extra_ca_files; there is no way to turn that off.
// - Answers 301, 302, 303 and 307 are followed (the same POST, at most 10 times; a relative Location
//   is resolved against the current URL), only to https addresses.
// - One attempt, no retries; connect and receive time-outs from the request.
class HttpsTransport : public SoapTransport
{
public:
    HttpsTransport();
    ~HttpsTransport() override;

    Result<SoapResponse> post(const SoapRequest &request) override;
    QByteArray lastFailedBody() const override { return m_lastFailedBody; }

    // How much of an answer body an error text quotes.
    static constexpr int kQuotedBodyChars = 2000;

    // The CA files added to the system's: tls/ca_file and tls/extra_ca_files (':'-separated).
    static QStringList configuredCaFiles();

    static constexpr int kMaxRedirects = 10;

private:
    QByteArray m_lastFailedBody;
};

} // namespace kesta::retrieval
