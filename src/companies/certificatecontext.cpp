/*
 * Keeps one active certificate serial and the certificate loaded for it, loading lazily. setSerial
 * normalizes the text and drops the loaded certificate only when the serial actually changes;
 * load() then asks the store once and caches the result until the next change. ScopedCertificate
 * takes a snapshot of serial and loaded certificate on construction and gives both back through
 * restore() on destruction, so a temporary switch never forces the previous certificate to load
 * again.
 */
#include "companies/certificatecontext.h"

#include "common/cpfcnpj.h"
#include "common/formats.h"

namespace kesta::companies {

CertificateContext::CertificateContext(std::shared_ptr<CertificateStore> store)
    : m_store(std::move(store))
{
}

void CertificateContext::setSerial(const QString &serial)
{
    // Example: " ab 12 cd " becomes "AB12CD"; text made only of blanks becomes empty and so kNone.
    QString s = normalizedSerial(serial);
    if (s.isEmpty())
        s = kNone;
    // An equivalent serial keeps the cached certificate, so repeated calls with the same text
    // never reload.
    if (s == m_serial)
        return;
    m_serial = s;
    m_loaded.reset();
}

Result<std::shared_ptr<LoadedCertificate>> CertificateContext::load()
{
    if (m_loaded)
        return m_loaded;
    if (m_serial == kNone)
        return makeError(QStringLiteral("cert.none"), QStringLiteral("Nenhum certificado digital selecionado."));
    auto loaded = m_store->load(m_serial);
    if (!loaded)
        return loaded.error();
    m_loaded = *loaded;
    return m_loaded;
}

void CertificateContext::restore(const QString &serial, std::shared_ptr<LoadedCertificate> loaded)
{
    // Returning early keeps a certificate loaded during the scope instead of replacing it with the
    // null snapshot taken before it was loaded.
    if (serial == m_serial && m_loaded)
        return;
    // The previous certificate comes back as it was, loaded or not: no second password request.
    m_serial = serial;
    m_loaded = std::move(loaded);
}

ScopedCertificate::ScopedCertificate(CertificateContext &context, const QString &serial)
    : m_context(context)
    , m_previous(context.serial())
    , m_previousLoaded(context.current())
{
    m_context.setSerial(serial);
}

ScopedCertificate::~ScopedCertificate()
{
    m_context.restore(m_previous, std::move(m_previousLoaded));
}

Result<bool> confirmaCertificado(CertificateContext &context, const QString &serial)
{
    // Passing through kNone first forces a fresh load even when serial equals the current one,
    // since setSerial resets only on a change.
    context.setSerial(CertificateContext::kNone);
    context.setSerial(serial);
    auto loaded = context.load();
    if (!loaded)
        return loaded.error();
    return !GetCNPJCert((*loaded)->info().subject).isEmpty();
}

QString certificateLabelText(const CertificateInfo &info)
{
    const QString digits = GetCNPJCert(info.subject);
    return QStringLiteral("Certificado para utilização: ") + info.holderName + QLatin1Char('\n') + QStringLiteral("    Cpf/Cnpj: ")
        + cpfcnpj::formatted(digits) + QLatin1Char('\n') + QStringLiteral("    Vencimento Certificado: ")
        + formats::date(info.notAfter.date()) + QLatin1Char('\n') + QStringLiteral("    UF: ")
        + GetUFCert(info.subject);
}

std::optional<QString> CarregaCertificadoPrincipal(CertificateContext &context, const QString &certParameter)
{
    if (certParameter.trimmed().isEmpty()) {
        context.setSerial(CertificateContext::kNone);
        return QString();
    }
    context.setSerial(certParameter);
    auto loaded = context.load();
    if (!loaded)
        return std::nullopt;
    return certificateLabelText((*loaded)->info());
}

} // namespace kesta::companies
