#pragma once

#include <QString>
#include <QStringList>

// What the HTTPS transport and the SMTP sender share on libcurl (internal to this folder).
namespace kesta::retrieval::curltls {

// curl_global_init, once per process.
void ensureCurl();

// Adds the CA files (PEM) to the trust store of an OpenSSL SSL_CTX handed to a
// CURLOPT_SSL_CTX_FUNCTION and sets TLS 1.2 as the lowest version. On failure returns false with
// the Portuguese text in *error.
bool prepareContext(void *sslctx, const QStringList &caFiles, QString *error);

} // namespace kesta::retrieval::curltls
