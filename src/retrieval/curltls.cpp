/*
 * Sets up libcurl and OpenSSL for callers that share them: a once-per-process curl initialisation,
 * and a hook that raises an SSL_CTX's minimum TLS version and adds extra CA files to its store.
 */
#include "retrieval/curltls.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace kesta::retrieval::curltls {

void ensureCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool prepareContext(void *sslctx, const QStringList &caFiles, QString *error)
{
    auto *ctx = static_cast<SSL_CTX *>(sslctx);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    for (const QString &file : caFiles) {
        if (X509_STORE_load_file(store, file.toLocal8Bit().constData()) != 1) {
            // The error is taken from the OpenSSL queue and the queue is cleared, so a tolerated
            // failure leaves nothing behind for later calls on this thread.
            const unsigned long err = ERR_peek_last_error();
            ERR_clear_error();
            // A certificate the store already holds is not a fault.
            if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
                *error = QStringLiteral("Não foi possível ler o arquivo de autoridades certificadoras: ") + file;
                // Stops at the first unreadable file; files loaded before it stay in the store.
                return false;
            }
        }
    }
    return true;
}

} // namespace kesta::retrieval::curltls
