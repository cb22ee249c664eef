#pragma once

#include "common/cpfcnpj.h"

#include "common/result.h"

#include <QDateTime>
#include <QString>

// OpenSSL types, declared here so callers need no OpenSSL headers of their own.
struct evp_pkey_st;
struct x509_st;
struct ssl_ctx_st;

namespace kesta::companies {

// A certificate as the store lists it. Listing never needs a secret.
struct CertificateInfo
{
    QString serial; // upper-case hex, most significant byte first, no separators (`NumeroSerie`)
    QString subject; // Windows string form, most specific first: "CN=..., OU=..., O=..., L=..., S=..., C=..."
    QString holderName; // `RazaoSocial`
    QString cpfCnpj; // `GetCNPJCert` of the subject: digits (letters in an alphanumeric CNPJ), or empty
    QString uf; // `GetUFCert` of the subject: two letters, or empty
    QDateTime notBefore, notAfter; // local time; notAfter is `DataVenc`
    QString kind; // "A1" / "A3" once loaded; empty in a listing (not determined)
    QString issuer; // Windows string form
    bool absent = false; // an A3 certificate seen before whose token is not connected now

    bool isNull() const { return serial.isEmpty(); }
};

// A certificate with its private key at hand, ready to sign and to present in TLS. Implemented for
// PKCS#12 files (A1) by the folder store; a PKCS#11 token (A3) implements the same interface.
class LoadedCertificate
{
public:
    virtual ~LoadedCertificate() = default;

    virtual const CertificateInfo &info() const = 0;
    // Non-owning; valid while this object lives.
    virtual x509_st *x509() const = 0;
    // Non-owning; the signing key, valid while this object lives.
    virtual evp_pkey_st *privateKey() const = 0;
    // Puts the certificate, its key and the intermediate certificates into an SSL_CTX (for libcurl's
    // CURLOPT_SSL_CTX_FUNCTION or any OpenSSL TLS client).
    virtual Status configureTls(ssl_ctx_st *ctx) const = 0;
    // The certificate in DER form (for a signature's X509Certificate element).
    virtual QByteArray der() const = 0;

    bool expired(const QDateTime &now) const;
};

// `GetCNPJCert`: the digits among the 14 characters after the first ":" of the first "CN=" element;
// empty without "CN=" or without ":" in it. The digits are not validated.
QString GetCNPJCert(const QString &subject);
// The same as a value: 14 characters a CNPJ, 11 a CPF (any other length by the number rule); none when absent.
CpfCnpj cpfCnpjCert(const QString &subject);
// `GetUFCert`: the two characters after the first "S="; empty without one.
QString GetUFCert(const QString &subject);
// `RazaoSocial`: the value of the first "CN=" element up to its first ":" (all of it without one).
QString RazaoSocial(const QString &subject);

// The certificate no longer serves at `now` (its not-after moment has passed).
bool isExpired(const CertificateInfo &info, const QDateTime &now);
// The rule of the certificate list's "Apenas Certificado Válidos": a CPF/CNPJ in the subject and an
// expiry later than today (the date of `now`) at midnight.
bool isListedAsValid(const CertificateInfo &info, const QDateTime &now);
// The list's `ME` text: "CPF: " / "CNPJ: " / "" after the subject's OU, then the punctuated number
// (000.000.000-00 when the subject has none).
QString certificateOwnerText(const CertificateInfo &info);

// The serial as the NF-e layer keeps it: blanks removed, trimmed, upper case.
QString normalizedSerial(const QString &serial);

} // namespace kesta::companies
