#pragma once

#include "retrieval/soaptransport.h"

#include <QIODevice>

#include <functional>

namespace kesta::retrieval {

// SOAP over HTTPS on libcurl and OpenSSL.
// - POST with the headers, in this order: Host (with the port when it is not 443), Content-Type
//   "application/soap+xml; charset=utf-8", Accept-Charset "utf-8", SOAPAction "\"action\"",
//   User-Agent "WinINet ACBr/1.0"; then Content-Length. No Accept, no Expect.
// - TLS 1.2 or newer. The server's certificate is verified against the system CAs plus the ICP-Brasil
//   roots shipped with the program plus the files named by the settings tls/ca_file and
//   tls/extra_ca_files; there is no way to turn that off. A chain failure names the host and the
//   issuer that could not be verified.
// - A client certificate asked for by a TLS 1.2 renegotiation is sent; CBC suites of the system's
//   default list (e.g. ECDHE-RSA-AES256-SHA384) are offered.
// - Answers 301, 302, 303 and 307 are followed (the same POST, at most 10 times; a relative Location
//   is resolved against the current URL), only to https addresses.
// - One attempt, no retries; connect and receive time-outs from the request.
// A GET over the same verified TLS (downloads of the update check).
struct HttpGetRequest
{
    QString url; // https only; redirects are followed only to https addresses
    QList<QByteArray> headers; // "Name: value" lines (e.g. the User-Agent)
    int connectTimeoutMs = 15000;
    // The whole answer must come within this time once connected.
    int receiveTimeoutMs = 60000;
    // When > 0: a transfer that receives nothing for this long fails (large downloads).
    int stallTimeoutMs = 0;
    qint64 maxBytes = 1024 * 1024;
    // When set, the body is written here instead of being kept in memory.
    QIODevice *sink = nullptr;
    // Called as data arrives with the bytes received so far and the announced length (-1 when the
    // server gave none); returning false stops the transfer.
    std::function<bool(qint64 done, qint64 total)> progress;
};

struct HttpGetResponse
{
    int httpStatus = 0;
    QByteArray body; // empty when a sink was given
    qint64 bytes = 0;
    QString finalUrl;
};

class HttpsTransport : public SoapTransport
{
public:
    HttpsTransport();
    ~HttpsTransport() override;

    Result<SoapResponse> post(const SoapRequest &request) override;
    QByteArray lastFailedBody() const override { return m_lastFailedBody; }

    // Only status 200 is a result; a complete body is checked against the announced length. Of any
    // other answer (an error page, a redirect's body) only the first 8 KiB are read, for the error
    // text, and the transfer stops there: a huge error page is never held in memory.
    Result<HttpGetResponse> get(const HttpGetRequest &request);

    // How much of an answer body an error text quotes.
    static constexpr int kQuotedBodyChars = 2000;

    // The CA files added to the system's: the shipped ICP-Brasil roots, then configuredCaFiles().
    static QStringList trustedCaFiles();
    // tls/ca_file and tls/extra_ca_files (':'-separated).
    static QStringList configuredCaFiles();

    static constexpr int kMaxRedirects = 10;

private:
    QByteArray m_lastFailedBody;
};

} // namespace kesta::retrieval
