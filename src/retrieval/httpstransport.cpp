/*
 * Sends SOAP POSTs and plain GETs over HTTPS with libcurl and OpenSSL, checking the server's chain
 * against the CA files the program gathers and, for POSTs, presenting the request's client
 * certificate. Each request is a loop of hops. openHop checks the address and makes a handle,
 * setHopOptions wires the callbacks to a fresh HopState, and perform drives the transfer with a
 * receive deadline and stop checks. The status and Location then decide whether another hop
 * follows. writeBody and readHeader fill the HopState as data arrives, while setupSslContext and
 * verifyServerChain prepare TLS and keep the first chain failure. Every failure becomes an Error
 * carrying the curl code, the HTTP status, the URL, a Portuguese cause and the start of the body.
 */
#include "retrieval/httpstransport.h"

#include "retrieval/curltls.h"

#include "common/paths.h"
#include "common/settings.h"
#include "common/stopsignal.h"
#include "companies/certificate.h"

#include <QFileInfo>
#include <QElapsedTimer>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace kesta::retrieval {

namespace {

// 64 MiB: the body limit for every POST (HopState's default) and for a GET whose request gives no
// positive maxBytes.
constexpr qsizetype kMaxResponseBytes = 64 * 1024 * 1024;
// Sent only by post; get sends just the header lines its request lists.
const char kUserAgent[] = "WinINet ACBr/1.0";

// One hop's state, reached by the curl callbacks through their user pointers; each hop gets a new
// one, so no body, status line or Location carries over from a redirect.
struct HopState
{
    // The answer body, or for a GET with a sink only the bytes of answers that are not a 200.
    QByteArray body;
    // Set when the next chunk would pass maxBytes; writeBody then returns 0, curl ends with
    // CURLE_WRITE_ERROR, and get reports the size rather than curl's text.
    bool tooLarge = false;
    int status = 0;
    QString reason;      // the status line of the last answer
    // The last Location header; cleared at each status line so an interim answer's value is not
    // used.
    QString location;
    // TLS set-up
    QStringList caFiles;
    // Not owned; null means no client certificate is configured on the context.
    const companies::LoadedCertificate *certificate = nullptr;
    // When set, it is used as the failure detail instead of curl's error buffer.
    QString tlsSetupError;
    // The first certificate of the server's chain that could not be verified.
    QString verifyError;
    // GET: where the body goes and who hears of it.
    qint64 maxBytes = kMaxResponseBytes;
    // Bytes accepted outside the capped error path; get compares this with the announced
    // Content-Length.
    qint64 received = 0;
    QIODevice *sink = nullptr;
    QString sinkError;
    // Set only by get; with it null, writeBody sees status 0, so a POST never takes the capped,
    // sink or progress paths.
    CURL *handle = nullptr;
    // Points at the request's std::function, which may itself be empty, so both the pointer and
    // the function are checked.
    const std::function<bool(qint64, qint64)> *progress = nullptr;
    bool cancelled = false;
    // A GET keeps no more than kMaxErrorBodyBytes of an answer that is not its file (an error page, a
    // redirect's body): that much is quoted in the error, the rest is not read.
    bool capErrorBody = false;
    // get turns the CURLE_WRITE_ERROR caused by this cut back into a normal answer.
    bool errorBodyCut = false;
};

constexpr qsizetype kMaxErrorBodyBytes = 8 * 1024;

// curl's write callback: returning anything but n makes curl stop with CURLE_WRITE_ERROR, and the
// HopState flags tell get which reason it was.
size_t writeBody(char *data, size_t size, size_t count, void *user)
{
    auto *state = static_cast<HopState *>(user);
    const size_t n = size * count;
    // The status is read on every chunk from the handle; without a handle it stays 0.
    long status = 0;
    if (state->handle)
        curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
    if (state->capErrorBody && status != 200) {
        // Example: with 8000 bytes kept and a 500-byte chunk, room is 192, so 192 bytes are
        // appended and the transfer stops; qMax keeps room from going negative.
        const qsizetype room = qMax(kMaxErrorBodyBytes - state->body.size(), qsizetype(0));
        state->body.append(data, qMin(qsizetype(n), room));
        if (qsizetype(n) > room) {
            state->errorBodyCut = true;
            return 0; // enough to say what went wrong: the transfer stops here
        }
        return n;
    }
    // Example: with a 1 MiB limit (1048576), 1048000 received and a 1000-byte chunk, the total
    // would pass the limit, so nothing of the chunk is kept.
    if (state->received + qint64(n) > state->maxBytes) {
        state->tooLarge = true;
        return 0;
    }
    // Only the body of a 200 goes to the sink.
    if (state->sink && status == 200) {
        // A short write to the sink aborts the transfer and keeps the device's errorString for the
        // cause.
        if (state->sink->write(data, qint64(n)) != qint64(n)) {
            state->sinkError = state->sink->errorString();
            return 0;
        }
    } else {
        state->body.append(data, qsizetype(n));
    }
    state->received += qint64(n);
    // Progress is reported only for the file itself; total is -1 when the server sent no
    // Content-Length.
    if (state->progress && *state->progress && status == 200) {
        curl_off_t total = -1;
        curl_easy_getinfo(state->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        if (!(*state->progress)(state->received, qint64(total))) {
            state->cancelled = true;
            return 0;
        }
    }
    return n;
}

// curl's header callback, called once per header line; it always returns n, so headers never stop
// a transfer.
size_t readHeader(char *data, size_t size, size_t count, void *user)
{
    auto *state = static_cast<HopState *>(user);
    const size_t n = size * count;
    const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
    // For example, "HTTP/1.1 302 Found" becomes the reason quoted when the answer is an error.
    if (line.startsWith("HTTP/")) {
        // A new answer (an interim 100 Continue comes before the real one).
        state->reason = QString::fromLatin1(line);
        state->location.clear();
    } else if (line.size() > 9 && qstrnicmp(line.constData(), "location:", 9) == 0) {
        state->location = QString::fromUtf8(line.mid(9).trimmed());
    }
    return n;
}

// Renders a certificate name in RFC 2253 form through a memory BIO. Clearing ESC_MSB keeps
// non-ASCII bytes unescaped so they decode as UTF-8. Returns empty for a null name or a BIO that
// could not be made.
QString nameText(const X509_NAME *name)
{
    if (!name)
        return {};
    BIO *bio = BIO_new(BIO_s_mem());
    if (!bio)
        return {};
    X509_NAME_print_ex(bio, name, 0, (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | XN_FLAG_DUMP_UNKNOWN_FIELDS);
    char *data = nullptr;
    // The memory data is not NUL-terminated, so the length returned here bounds the conversion.
    const long size = BIO_get_mem_data(bio, &data);
    QString text = QString::fromUtf8(data, int(size));
    BIO_free(bio);
    return text;
}

// Verifies the server's chain as OpenSSL would, keeping what failed so the error can name it.
int verifyServerChain(X509_STORE_CTX *storeCtx, void *user)
{
    auto *state = static_cast<HopState *>(user);
    // The verdict returned is OpenSSL's own; this callback only records the reason.
    const int ok = X509_verify_cert(storeCtx);
    // Only the first failure is kept, since the callback can run again during one connection.
    if (ok != 1 && state->verifyError.isEmpty()) {
        const int err = X509_STORE_CTX_get_error(storeCtx);
        X509 *failing = X509_STORE_CTX_get_current_cert(storeCtx);
        const QString issuer = failing ? nameText(X509_get_issuer_name(failing)) : QString();
        const QString subject = failing ? nameText(X509_get_subject_name(failing)) : QString();
        QString reason = QString::fromUtf8(X509_verify_cert_error_string(err));
        // A missing trust anchor names the issuer; a validity problem names both the certificate
        // and its issuer.
        switch (err) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            state->verifyError = QStringLiteral("a autoridade certificadora \"%1\" não está entre as confiáveis (%2)").arg(issuer, reason);
            break;
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            state->verifyError = QStringLiteral("o certificado \"%1\", emitido por \"%2\", está fora da validade (%3)").arg(subject, issuer, reason);
            break;
        default:
            state->verifyError = QStringLiteral("o certificado \"%1\", emitido por \"%2\", não pôde ser verificado (%3)").arg(subject, issuer, reason);
            break;
        }
    }
    return ok;
}

// curl calls this with the SSL_CTX before the handshake. A CA setup failure is returned as
// CACERT_BADFILE and a client certificate failure as CERTPROBLEM, both with their text in
// tlsSetupError.
CURLcode setupSslContext(CURL *, void *sslctx, void *user)
{
    auto *state = static_cast<HopState *>(user);
    auto *ctx = static_cast<SSL_CTX *>(sslctx);
    if (!curltls::prepareContext(ctx, state->caFiles, &state->tlsSetupError))
        return CURLE_SSL_CACERT_BADFILE;
    // Servers that ask for the client certificate only by renegotiating (TLS 1.2) are answered:
    // secure renegotiation is accepted, insecure (legacy) is not.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Installed after prepareContext so the chain check goes through verifyServerChain and its
    // failure text can be shown.
    SSL_CTX_set_cert_verify_callback(ctx, verifyServerChain, state);
    if (state->certificate) {
        const Status configured = state->certificate->configureTls(ctx);
        if (!configured) {
            state->tlsSetupError = configured.error().fullText();
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

// The Portuguese description of a transport failure.
QString describeFailure(CURLcode code, const QString &curlText, const QString &host = {}, const QString &verifyError = {})
{
    QString what;
    switch (code) {
    // A refusal with no recorded chain failure is described as the certificate not matching the
    // host, which VERIFYHOST 2 checks.
    case CURLE_PEER_FAILED_VERIFICATION:
        if (!verifyError.isEmpty())
            what = QStringLiteral("O certificado do servidor %1 não foi reconhecido: %2. A conexão foi recusada.").arg(host, verifyError);
        else
            what = QStringLiteral("O certificado do servidor %1 não foi reconhecido: ele não corresponde ao endereço do serviço. "
                                  "A conexão foi recusada.").arg(host);
        break;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
        what = QStringLiteral("Problema com o certificado digital usado na conexão.");
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        what = QStringLiteral("A conexão segura com o servidor falhou (o servidor pode ter recusado o certificado digital).");
        break;
    case CURLE_OPERATION_TIMEDOUT:
        what = QStringLiteral("O tempo de espera pela resposta do servidor se esgotou.");
        break;
    case CURLE_COULDNT_CONNECT:
        what = QStringLiteral("Não foi possível conectar ao servidor.");
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        what = QStringLiteral("O endereço do servidor não foi encontrado.");
        break;
    case CURLE_PARTIAL_FILE:
        what = QStringLiteral("O servidor encerrou a transferência antes do fim: o arquivo veio incompleto.");
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        what = QStringLiteral("Somente endereços https são aceitos.");
        break;
    // In a POST the write callback fails only on the size limit; get picks its own cause for
    // cancellation, sink and size failures before reaching here.
    case CURLE_WRITE_ERROR:
        what = QStringLiteral("A resposta do servidor é grande demais.");
        break;
    // perform returns this code when a stop was requested.
    case CURLE_ABORTED_BY_CALLBACK:
        what = QStringLiteral("A comunicação foi interrompida: o programa está sendo encerrado.");
        break;
    default:
        what = QString::fromUtf8(curl_easy_strerror(code));
        break;
    }
    // curl's text, when there is one, follows in parentheses, e.g. "O endereço do servidor não foi
    // encontrado. (…)".
    return curlText.isEmpty() ? what : what + QStringLiteral(" (") + curlText + QLatin1Char(')');
}

// The start of an answer body, for an error text: a whole body (up to the answer limit) is no text to
// show or log. The copy in Docs keeps all of it.
QString quotedBody(const QByteArray &body, bool cut)
{
    constexpr int limit = HttpsTransport::kQuotedBodyChars;
    // A UTF-8 character takes at most 4 bytes, so limit × 4 bytes (8000 for 2000 characters)
    // always hold limit characters.
    QString text = QString::fromUtf8(body.left(limit * 4));
    if (text.size() <= limit && body.size() <= limit * 4 && !cut)
        return text;
    // The size in the note is that of the kept body; for a cut body that is only the part that was
    // read.
    text.truncate(limit);
    if (cut)
        return text + QStringLiteral("\r\n[... resposta cortada: mais de %1 bytes, o resto não foi lido]").arg(body.size());
    return text + QStringLiteral("\r\n[... resposta cortada: %1 bytes ao todo]").arg(body.size());
}

// `bodyCut`: the body is the first part of a longer one that was not read.
Error failure(int internal, int http, const QString &url, const QString &cause, const QByteArray &body, bool bodyCut = false)
{
    // The text gives the curl code (0 for an HTTP error), the HTTP status (0 when none came), the
    // URL, the cause and the quoted body on separate lines; the cause is passed to makeError a
    // second time, apart from the text.
    const QString text = QStringLiteral("Erro Interno: %1\r\nErro HTTP: %2\r\nURL: %3").arg(internal).arg(http).arg(url)
        + QStringLiteral("\r\n") + cause + QStringLiteral("\r\n") + quotedBody(body, bodyCut);
    return makeError(QStringLiteral("retrieval.http"), text, cause);
}

struct CurlDeleter
{
    void operator()(CURL *h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter
{
    void operator()(CURLM *m) const { curl_multi_cleanup(m); }
};

// How often a transfer in progress looks at the clock and at a stop request.
constexpr int kPollMs = 50;

// Runs one transfer. The connection (TCP and TLS) is bounded by the connect time-out that the handle
// carries; once it stands, the answer must come in full within `receiveTimeoutMs`, however long the
// connection took. A stop request (a signal) ends the transfer within a poll interval.
CURLcode perform(CURL *h, int receiveTimeoutMs)
{
    // The multi interface lets the loop check the stop signal and its own receive deadline between
    // waits, which a single easy perform would not.
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        return CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    bool done = false;
    // Until the handshake time is reported, only the handle's connect time-out applies. Example: a
    // 10 s connection with a 60000 ms receive limit may run until about 70 s.
    QElapsedTimer connected; // started when the TLS handshake is over
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg *msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
                result = msg->data.result;
                done = true;
            }
        }
        // If curl reports nothing running without a done message, the result keeps its last value.
        if (done || running == 0)
            break;
        if (stop::stopRequested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (!connected.isValid()) {
            curl_off_t handshake = 0;
            if (curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK && handshake > 0)
                connected.start();
        }
        if (connected.isValid() && connected.elapsed() >= receiveTimeoutMs) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        int ready = 0;
        // Waits at most kPollMs for socket activity, so the stop and deadline checks run about
        // every 50 ms.
        curl_multi_poll(multi.get(), nullptr, 0, kPollMs, &ready);
    }
    // The easy handle is taken out before the multi handle is freed, so the caller can still read
    // its status and free it.
    curl_multi_remove_handle(multi.get(), h);
    return result;
}
struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    if (host.contains(':'))
        host = '[' + host + ']';
    const int port = url.port(-1);
    if (port != -1 && port != 443)
        host += ':' + QByteArray::number(port);
    return "Host: " + host;
}

// A hop's handle; null, with the failure in `error`, for an address that is not https or a handle
// that could not be made.
std::unique_ptr<CURL, CurlDeleter> openHop(const QUrl &url, const QString &urlText, Error *error)
{
    // Checked on every hop, so a redirect to a non-https address fails here with curl code
    // CURLE_UNSUPPORTED_PROTOCOL and HTTP 0.
    if (!url.isValid() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 || url.host().isEmpty()) {
        *error = failure(CURLE_UNSUPPORTED_PROTOCOL, 0, urlText, describeFailure(CURLE_UNSUPPORTED_PROTOCOL, {}), {});
        return nullptr;
    }
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    // A handle that could not be made comes back null with the error filled in.
    if (!handle)
        *error = failure(CURLE_FAILED_INIT, 0, urlText, describeFailure(CURLE_FAILED_INIT, {}), {});
    return handle;
}

// What every hop sets alike: https only, redirects left to the caller (each hop is checked again),
// TLS 1.2 or later verified through setupSslContext, the connection's time-out, the answer's body
// and headers into the hop's state.
void setHopOptions(CURL *h, const QByteArray &url, curl_slist *headers, HopState *state, int connectTimeoutMs, char *errorBuffer)
{
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // Redirects are not followed by curl, so each target passes openHop and gets fresh state.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, which matters when transfers run outside the main thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, setupSslContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, state);
    // The connection has its own time-out; the wait for the answer is counted from when it stands.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, state);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, state);
    // The buffer is the caller's stack array and must live until the transfer ends.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
}

} // namespace

HttpsTransport::HttpsTransport()
{
    curltls::ensureCurl();
}

HttpsTransport::~HttpsTransport() = default;

// The shipped roots are added only when the file exists; configured files are added without a
// check.
QStringList HttpsTransport::trustedCaFiles()
{
    QStringList files;
    const QString roots = paths::icpBrasilRootsFile();
    if (QFileInfo::exists(roots))
        files.append(roots);
    files.append(configuredCaFiles());
    return files;
}

QStringList HttpsTransport::configuredCaFiles()
{
    QStringList files;
    const QString main = Settings::instance().value(QStringLiteral("tls/ca_file")).trimmed();
    if (!main.isEmpty())
        files.append(main);
    // Example: "a.pem: :b.pem" gives a.pem and b.pem, with blank parts dropped and the rest
    // trimmed.
    const QStringList extra = Settings::instance().value(QStringLiteral("tls/extra_ca_files")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &f : extra) {
        if (!f.trimmed().isEmpty())
            files.append(f.trimmed());
    }
    return files;
}

Result<SoapResponse> HttpsTransport::post(const SoapRequest &request)
{
    // Cleared first, so lastFailedBody() is empty after a success.
    m_lastFailedBody.clear();
    SoapResponse response;
    QUrl url(request.url);
    const QStringList caFiles = trustedCaFiles();

    // hop counts redirects followed; at hop == kMaxRedirects another redirect is not followed and
    // ends as an HTTP error, so at most 11 requests are made.
    for (int hop = 0;; ++hop) {
        const QString urlText = url.toString(QUrl::FullyEncoded);
        Error error;
        const std::unique_ptr<CURL, CurlDeleter> handle = openHop(url, urlText, &error);
        if (!handle)
            return error;
        CURL *h = handle.get();

        // get's handle field is left unset here, so writeBody keeps every POST answer in memory.
        HopState state;
        state.caFiles = caFiles;
        state.certificate = request.certificate.get();
        char errorBuffer[CURL_ERROR_SIZE] = {};

        curl_slist *raw = nullptr;
        const QByteArray action = "SOAPAction: \"" + request.soapAction.toUtf8() + '"';
        // Empty "Accept:" and "Expect:" lines remove curl's own headers; without Expect the body
        // is sent without waiting for a 100 Continue.
        for (const QByteArray &line : {hostHeader(url), QByteArray("Content-Type: application/soap+xml; charset=utf-8"),
                                       QByteArray("Accept-Charset: utf-8"), action,
                                       QByteArray(QByteArray("User-Agent: ") + kUserAgent), QByteArray("Accept:"), QByteArray("Expect:")})
            raw = curl_slist_append(raw, line.constData());
        std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

        const QByteArray urlBytes = urlText.toUtf8();
        setHopOptions(h, urlBytes, headers.get(), &state, request.connectTimeoutMs, errorBuffer);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.envelope.constData());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.envelope.size()));
        // With no session cache, each hop makes a full TLS handshake rather than resuming an
        // earlier session.
        curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);

        response.visitedUrls.append(urlText);
        const CURLcode code = perform(h, request.receiveTimeoutMs);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The detail prefers the TLS setup text, then curl's buffer; a receive time-out with
        // neither gets the milliseconds allowed. The partial body is kept for lastFailedBody().
        if (code != CURLE_OK) {
            QString detail = state.tlsSetupError.isEmpty() ? QString::fromUtf8(errorBuffer) : state.tlsSetupError;
            if (detail.isEmpty() && code == CURLE_OPERATION_TIMEDOUT)
                detail = QStringLiteral("nenhuma resposta completa %1 ms depois de conectado").arg(request.receiveTimeoutMs);
            m_lastFailedBody = state.body;
            return failure(code, int(status), urlText, describeFailure(code, detail, url.host(), state.verifyError), state.body);
        }

        // Overwritten on each hop, while visitedUrls keeps every address tried.
        response.httpStatus = int(status);
        response.body = std::move(state.body);
        response.finalUrl = urlText;

        // 308 is not in this list, so a POST answered with 308 ends as an HTTP error.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307;
        if (redirect && hop < kMaxRedirects && !state.location.isEmpty()) {
            // Resolving against the current URL makes a relative Location such as "/ws2" keep the
            // scheme and host.
            url = url.resolved(QUrl(state.location));
            continue;
        }
        // Any other status, including a redirect without a Location or past the limit, is an error
        // with the status line as cause.
        if (status == 200 || status == 201 || status == 202)
            return response;
        m_lastFailedBody = response.body;
        return failure(0, int(status), urlText, state.reason, response.body);
    }
}

Result<HttpGetResponse> HttpsTransport::get(const HttpGetRequest &request)
{
    HttpGetResponse response;
    QUrl url(request.url);
    const QStringList caFiles = trustedCaFiles();

    for (int hop = 0;; ++hop) {
        const QString urlText = url.toString(QUrl::FullyEncoded);
        Error error;
        const std::unique_ptr<CURL, CurlDeleter> handle = openHop(url, urlText, &error);
        if (!handle)
            return error;
        CURL *h = handle.get();

        HopState state;
        state.caFiles = caFiles;
        // A maxBytes of zero or below falls back to the 64 MiB limit.
        state.maxBytes = request.maxBytes > 0 ? request.maxBytes : kMaxResponseBytes;
        state.sink = request.sink;
        state.handle = h;
        state.progress = &request.progress;
        // Only a GET caps a non-200 body at kMaxErrorBodyBytes.
        state.capErrorBody = true;
        char errorBuffer[CURL_ERROR_SIZE] = {};

        curl_slist *raw = nullptr;
        for (const QByteArray &line : request.headers)
            raw = curl_slist_append(raw, line.constData());
        std::unique_ptr<curl_slist, SlistDeleter> headers(raw);

        const QByteArray urlBytes = urlText.toUtf8();
        setHopOptions(h, urlBytes, headers.get(), &state, request.connectTimeoutMs, errorBuffer);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        // At least 1 byte/s must arrive over the window; 30000 ms gives 30 s, and 500 ms rounds up
        // to 1 s; a stall ends as a time-out.
        if (request.stallTimeoutMs > 0) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(std::max(1, request.stallTimeoutMs / 1000)));
        }

        const CURLcode performed = perform(h, request.receiveTimeoutMs);
        // An answer other than the file stopped after its first bytes is an answer, not a failed transfer.
        const CURLcode code = performed == CURLE_WRITE_ERROR && state.errorBodyCut ? CURLE_OK : performed;
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (code != CURLE_OK) {
            QString detail = state.tlsSetupError.isEmpty() ? QString::fromUtf8(errorBuffer) : state.tlsSetupError;
            QString cause;
            // The cause follows a fixed order: cancellation, sink failure, size limit, then curl's
            // own code.
            if (state.cancelled)
                cause = QStringLiteral("A transferência foi cancelada.");
            else if (!state.sinkError.isEmpty())
                cause = QStringLiteral("Não foi possível gravar o arquivo baixado: %1").arg(state.sinkError);
            else if (state.tooLarge)
                cause = QStringLiteral("A resposta do servidor passa de %1 bytes.").arg(state.maxBytes);
            else
                cause = describeFailure(code, detail, url.host(), state.verifyError);
            return failure(code, int(status), urlText, cause, state.body);
        }

        // A redirect's body was stopped at 8 KiB and the transfer ended early, but the cut was
        // turned into CURLE_OK above, so 308 and the rest are still followed here.
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && hop < kMaxRedirects && !state.location.isEmpty()) {
            url = url.resolved(QUrl(state.location));
            continue;
        }
        // The status line is the cause, with the kept body quoted and marked as cut when the cap
        // stopped it.
        if (status != 200)
            return failure(0, int(status), urlText, state.reason, state.body, state.errorBodyCut);
        curl_off_t announced = -1;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Example: an announced 5000 bytes with only 4096 received is reported as an incomplete
        // file; with no Content-Length (-1) nothing is checked.
        if (announced >= 0 && qint64(announced) != state.received)
            return failure(CURLE_PARTIAL_FILE, int(status), urlText, describeFailure(CURLE_PARTIAL_FILE, {}), {});
        response.httpStatus = int(status);
        response.body = std::move(state.body);
        response.bytes = state.received;
        response.finalUrl = urlText;
        return response;
    }
}

} // namespace kesta::retrieval
