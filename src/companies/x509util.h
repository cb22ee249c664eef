#pragma once

// OpenSSL helpers private to this folder.

#include "companies/certificate.h"

#include <QByteArray>
#include <QString>

#include <openssl/x509.h>

#include <memory>

namespace kesta::companies::detail {

struct X509Free
{
    void operator()(X509 *p) const { X509_free(p); }
};
struct PkeyFree
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A name in the Windows string form (most specific first, S= for the state, E= for e-mail).
QString windowsName(const X509_NAME *name);
// Serial, subject, holder, CPF/CNPJ, state, validity, issuer; kind left empty.
CertificateInfo describe(X509 *cert);
// The certificate's DER bytes (empty when it cannot be written).
QByteArray derOf(X509 *cert);
// The OpenSSL error queue as text (emptied).
QString openSslErrors();

} // namespace kesta::companies::detail
