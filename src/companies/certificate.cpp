#include "companies/certificate.h"

#include "common/cpfcnpj.h"

namespace kesta::companies {

bool LoadedCertificate::expired(const QDateTime &now) const
{
    return isExpired(info(), now);
}

namespace {

// The value of the first "CN=" element: up to the comma that ends it, or the end of the text; a
// value in quotes (the Windows form of a value holding a comma) is read to its closing quote.
QString commonNameValue(const QString &subject)
{
    const qsizetype cn = subject.indexOf(QLatin1String("CN="));
    if (cn < 0)
        return {};
    qsizetype i = cn + 3;
    if (i < subject.size() && subject.at(i) == QLatin1Char('"')) {
        QString value;
        for (++i; i < subject.size(); ++i) {
            if (subject.at(i) == QLatin1Char('"')) {
                if (i + 1 < subject.size() && subject.at(i + 1) == QLatin1Char('"')) {
                    value += QLatin1Char('"');
                    ++i;
                    continue;
                }
                break;
            }
            value += subject.at(i);
        }
        return value;
    }
    const qsizetype comma = subject.indexOf(QLatin1Char(','), i);
    return subject.mid(i, comma < 0 ? -1 : comma - i);
}

} // namespace

QString GetCNPJCert(const QString &subject)
{
    // The CPF/CNPJ follows the colon of the common name ("NAME:digits"). Only the common name is
    // read: a colon in a later element (an OU, an e-mail) names no CPF/CNPJ.
    const QString cn = commonNameValue(subject);
    const qsizetype colon = cn.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {};
    return cpfcnpj::plain(QStringView(cn).mid(colon + 1, 14));
}

CpfCnpj cpfCnpjCert(const QString &subject)
{
    return CpfCnpj::read(GetCNPJCert(subject));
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
    const QString cn = commonNameValue(subject);
    const qsizetype colon = cn.indexOf(QLatin1Char(':'));
    return colon < 0 ? cn : cn.left(colon);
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
