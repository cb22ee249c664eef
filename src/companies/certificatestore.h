#pragma once

#include "companies/certificate.h"
#include "companies/passwordsource.h"

#include <QList>

#include <memory>

namespace kesta::companies {

// The certificates of the user (what the Windows store "My" was): listed without secrets, loaded with
// their private key on demand.
class CertificateStore
{
public:
    virtual ~CertificateStore() = default;
    // Every certificate, in store order, with its kind when the store knows it (else empty).
    virtual Result<QList<CertificateInfo>> list() const = 0;
    // The certificate with that serial (any spelling normalizedSerial() accepts), with its key.
    // The error names the serial when the store has no such certificate.
    virtual Result<std::shared_ptr<LoadedCertificate>> load(const QString &serial) = 0;
    // Adds a PKCS#12 file (.pfx/.p12, modern or legacy encryption); a certificate already in the store
    // is replaced. The store is unchanged when anything fails.
    virtual Result<CertificateInfo> importPkcs12(const QString &path, const QString &password) = 0;
    virtual Status remove(const QString &serial) = 0;
};

// Besides its PKCS#12 files, lists and loads the certificates of A3 tokens (companies/tokenstore.h),
// remembering each as "<SERIAL>_<ISSUER>.a3" (public certificate, PEM) so that it is listed, as
// absent, while its token is out; remove() forgets that memory (the token itself is not touched).
// A private folder (0700) holding, per certificate, "<SERIAL>_<ISSUER>.crt" (the public certificate,
// PEM) and "<SERIAL>_<ISSUER>.p12" (certificate, key and chain, re-encrypted with AES-256 under the
// file's own password, mode 0600); ISSUER tells apart the same serial given by two authorities (16 hex
// digits of the SHA-256 of the issuer's name). Entries of older versions, named "<SERIAL>.*", are
// renamed when the store is used. load() and remove() take a serial alone (what the recipients and
// the CERT parameter hold: refused as ambiguous when two authorities' certificates share it) or
// "<SERIAL>_<ISSUER>". Passwords are never written here: they come from the PasswordSource.
class FolderCertificateStore : public CertificateStore
{
public:
    // folder empty: defaultFolder(). passwords: the source used by load() (and told about imports).
    explicit FolderCertificateStore(std::shared_ptr<PasswordSource> passwords, QString folder = {});
    ~FolderCertificateStore() override;

    static QString defaultFolder(); // <data folder>/certificados
    QString folder() const;

    Result<QList<CertificateInfo>> list() const override;
    Result<std::shared_ptr<LoadedCertificate>> load(const QString &serial) override;
    Result<CertificateInfo> importPkcs12(const QString &path, const QString &password) override;
    Status remove(const QString &serial) override;

    // Imports asking the PasswordSource for the file's password (the command line and dialogs):
    // asks again, up to `attempts` times, while the password is wrong.
    Result<CertificateInfo> importPkcs12Asking(const QString &path, int attempts = 3);

private:
    Status ensureFolder() const;
    // The certificates of the connected tokens (remembered as they are seen), then those remembered
    // whose token is out (absent).
    void listTokens(QList<CertificateInfo> &out) const;
    Result<std::shared_ptr<LoadedCertificate>> loadFromToken(const QString &key);
    QString m_folder;
    std::shared_ptr<PasswordSource> m_passwords;
};

// Reads what a certificate file or PKCS#12 holds without a store (tests, diagnostics).
Result<CertificateInfo> describePemCertificate(const QByteArray &pem);
// Loads a PKCS#12 held in memory (modern or legacy); kind "A1".
Result<std::shared_ptr<LoadedCertificate>> loadPkcs12(const QByteArray &data, const QString &password);

// Makes the OpenSSL "legacy" and "default" providers available to the whole process (once); needed
// for PKCS#12 files protected with RC2-40 or 3DES. Called by the functions above; harmless to repeat.
void ensureOpenSslProviders();

} // namespace kesta::companies
