#pragma once

#include "companies/certificatestore.h"

#include <QString>

#include <memory>
#include <optional>

namespace kesta::companies {

// The active certificate shared by every exchange with the tax authority (the NF-e component's
// `NumeroSerie` and its loaded certificate). "0" means none. Setting a different serial unloads the
// certificate; the next load() reads it from the store again. Not thread-safe: one run at a time.
class CertificateContext
{
public:
    explicit CertificateContext(std::shared_ptr<CertificateStore> store);

    static inline const QString kNone = QStringLiteral("0");

    QString serial() const { return m_serial; }
    // Blanks removed, trimmed, upper case; an empty text means "0".
    void setSerial(const QString &serial);
    // `CertificadoLido`
    bool isLoaded() const { return bool(m_loaded); }
    // The loaded certificate, loading it when needed. Fails for "0" and for a serial not in the store.
    Result<std::shared_ptr<LoadedCertificate>> load();
    // The loaded certificate or null (never loads).
    std::shared_ptr<LoadedCertificate> current() const { return m_loaded; }

    CertificateStore &store() const { return *m_store; }

private:
    friend class ScopedCertificate;
    // Puts back a serial together with the certificate that was loaded for it.
    void restore(const QString &serial, std::shared_ptr<LoadedCertificate> loaded);

    std::shared_ptr<CertificateStore> m_store;
    QString m_serial = kNone;
    std::shared_ptr<LoadedCertificate> m_loaded;
};

// Makes a serial active for a scope and puts the previous one back when the scope ends, on every way
// out (the runs that act on behalf of a recipient).
class ScopedCertificate
{
public:
    ScopedCertificate(CertificateContext &context, const QString &serial);
    ~ScopedCertificate();
    ScopedCertificate(const ScopedCertificate &) = delete;
    ScopedCertificate &operator=(const ScopedCertificate &) = delete;

private:
    CertificateContext &m_context;
    QString m_previous;
    std::shared_ptr<LoadedCertificate> m_previousLoaded;
};

// The certificate dialog's "OK": the active serial becomes "0" and then `serial` (unloading whatever
// was loaded), the certificate is loaded, and the answer says whether its subject names a CPF/CNPJ
// (the dialog closes with OK) or not (it closes as cancelled). The serial stays active either way;
// a certificate that cannot be loaded is an error.
Result<bool> confirmaCertificado(CertificateContext &context, const QString &serial);

// `AtualizaRotuloCertificado`: the four lines of the main window's certificate label.
QString certificateLabelText(const CertificateInfo &info);

// `CarregaCertificadoPrincipal`, given the `VALOR` of the `PARAMETROS` row "CERT" (null when there is
// no row): the label's new text, or no value when the label keeps what it shows. A loading error is
// swallowed, as the main window wants on its first activation.
std::optional<QString> CarregaCertificadoPrincipal(CertificateContext &context, const QString &certParameter);

} // namespace kesta::companies
