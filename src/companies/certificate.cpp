#include "companies/certificate.h"

#include "common/cpfcnpj.h"

namespace kesta::companies {

bool LoadedCertificate::expired(const QDateTime &now) const
{
    return isExpired(info(), now);
}

QString GetCNPJCert(const QString &subject)
{
    const qsizetype cn = subject.indexOf(QLatin1String("CN="));
    if (cn < 0)
        return {};
    const qsizetype colon = subject.indexOf(QLatin1Char(':'), cn);
    if (colon < 0)
        return {};
    return cpfcnpj::digitsOnly(QStringView(subject).mid(colon + 1, 14));
}

QString GetUFCert(const QString &subject)
{
    const qsizetype s = subject.indexOf(QLatin1String("S="));
    if (s < 0)
        return {};
    return subject.mid(s + 2, 2);
}

QString RazaoSocial(const QString &subject)
{
    const qsizetype cn = subject.indexOf(QLatin1String("CN="));
    if (cn < 0)
        return {};
    const qsizetype start = cn + 3;
    qsizetype end = subject.indexOf(QLatin1Char(':'), start);
    if (end < 0)
        end = subject.indexOf(QLatin1Char(','), start);
    if (end < 0)
        end = subject.size();
    return subject.mid(start, end - start);
}

bool isExpired(const CertificateInfo &info, const QDateTime &now)
{
    return !info.notAfter.isValid() || info.notAfter < now;
}

bool isListedAsValid(const CertificateInfo &info, const QDateTime &now)
{
    const QDateTime midnight(now.date(), QTime(0, 0));
    return !GetCNPJCert(info.subject).isEmpty() && info.notAfter.isValid() && info.notAfter > midnight;
}

QString certificateOwnerText(const CertificateInfo &info)
{
    QString prefix;
    if (info.subject.contains(QLatin1String("OU=RFB e-CPF")))
        prefix = QStringLiteral("CPF: ");
    else if (info.subject.contains(QLatin1String("OU=RFB e-CNPJ")))
        prefix = QStringLiteral("CNPJ: ");
    const QString digits = GetCNPJCert(info.subject);
    return prefix + (digits.isEmpty() ? QStringLiteral("000.000.000-00") : cpfcnpj::formatted(digits));
}

QString normalizedSerial(const QString &serial)
{
    QString s;
    s.reserve(serial.size());
    for (QChar c : serial) {
        if (!c.isSpace())
            s += c.toUpper();
    }
    return s;
}

} // namespace kesta::companies
