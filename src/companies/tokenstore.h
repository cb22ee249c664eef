#pragma once

#include "companies/certificate.h"
#include "companies/passwordsource.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// Certificates on smart cards and USB tokens (A3), through a PKCS#11 module. The private key never
// leaves the token: signatures and the TLS handshake are made by the token, the PIN asked through the
// password sources when the key is first used in the process.
namespace kesta::companies {

// The module in use: the setting "pkcs11/module" (environment KESTA_PKCS11_MODULE); when empty, p11-kit's
// proxy, which offers the tokens of every module registered with p11-kit (OpenSC for cards, the tokens'
// own drivers), when installed. Empty when there is none or the setting is "nenhum".
QString pkcs11Module();

// Error codes of TokenModule::load() about the PIN.
namespace pinerror {
inline constexpr auto Wrong = "cert.pin.wrong"; // a PIN typed by a person was refused
inline constexpr auto Locked = "cert.pin.locked"; // the token has blocked its PIN (unblocked with the PUK)
// The kept PIN (keyring, password file) was refused, now or by an earlier run: the message names the
// line or the entry to fix.
inline constexpr auto KeptRefused = "cert.pin.kept.refused";
// The token says its PIN is near to being blocked: the kept PIN was not tried.
inline constexpr auto KeptWithheld = "cert.pin.kept.withheld";
} // namespace pinerror

struct TokenCertificateInfo
{
    CertificateInfo info; // kind "A3"
    QString token; // the token's label
    QByteArray pem; // the certificate alone
};

class TokenModule
{
public:
    // The module at `path`, loaded once per process and kept loaded (its tokens' sessions outlive any
    // one caller). Fails with a clear message when the module cannot be loaded.
    static Result<std::shared_ptr<TokenModule>> open(const QString &path);
    ~TokenModule();

    // The end-entity certificates of the tokens present now (authority certificates and p11-kit's
    // list of trusted authorities are left out).
    Result<QList<TokenCertificateInfo>> list();
    // The certificate (serial, or "<SERIAL>_<ISSUER>") with its key on the token; logs in with the PIN
    // from `passwords`. A PIN kept without a person (this session, the keyring with "pkcs11/use_keyring"
    // = 1, a password file line naming the serial) is tried at most once: not while the token reports
    // its PIN near to being blocked (count low, final try, locked), and never again once the token
    // refused it (PinRefusals) until the line or the entry changes. Then a person is asked, the token's
    // warning shown, up to three times. Error "cert.notfound" when no present token holds it.
    Result<std::shared_ptr<LoadedCertificate>> load(const QString &key, PasswordSource *passwords);

    struct Private;

private:
    explicit TokenModule(std::unique_ptr<Private> d);
    std::unique_ptr<Private> d;
};

// "<SERIAL>_<ISSUER>" of a certificate, as the folder store names its entries.
QString entryKeyOf(x509_st *cert);

} // namespace kesta::companies
