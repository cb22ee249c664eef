/*
 * Turns OpenSSL certificate data into Qt text: names in the Windows string form, serials as
 * upper-case hex, validity times in local time, DER bytes, and the drained error queue.
 * windowsName walks a name's entries, labels each attribute with attributeName, quotes each value
 * with quoted, and joins entries of one set into a single "A + B" RDN. describe combines these
 * helpers with the subject parsers to fill a CertificateInfo. No state is shared, and each helper
 * frees the OpenSSL buffers it gets.
 */
#include "companies/x509util.h"

#include <QStringList>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>

namespace kesta::companies::detail {

namespace {

// Short labels for the attributes that have one; any other attribute becomes "OID." plus its
// dotted number, since a no_name argument of 1 makes OBJ_obj2txt always write numbers.
QString attributeName(const ASN1_OBJECT *object)
{
    switch (OBJ_obj2nid(object)) {
    case NID_commonName:
        return QStringLiteral("CN");
    case NID_organizationalUnitName:
        return QStringLiteral("OU");
    case NID_organizationName:
        return QStringLiteral("O");
    case NID_localityName:
        return QStringLiteral("L");
    case NID_stateOrProvinceName:
        return QStringLiteral("S");
    case NID_countryName:
        return QStringLiteral("C");
    case NID_pkcs9_emailAddress:
        return QStringLiteral("E");
    case NID_streetAddress:
        return QStringLiteral("STREET");
    case NID_title:
        return QStringLiteral("T");
    case NID_givenName:
        return QStringLiteral("G");
    case NID_initials:
        return QStringLiteral("I");
    case NID_surname:
        return QStringLiteral("SN");
    case NID_domainComponent:
        return QStringLiteral("DC");
    case NID_serialNumber:
        return QStringLiteral("SERIALNUMBER");
    default:
        break;
    }
    char oid[128];
    // OBJ_obj2txt returns the full length even when the text was cut to fit, or -1 on failure;
    // qBound keeps the length within the 127 characters written, and a failure gives an empty
    // number.
    const int n = OBJ_obj2txt(oid, sizeof oid, object, 1);
    return QStringLiteral("OID.") + QString::fromLatin1(oid, qBound(0, n, int(sizeof oid) - 1));
}

// Windows quotes a value holding a separator or starting/ending with a blank; inner quotes double.
QString quoted(const QString &value)
{
    static const QString special = QStringLiteral(",+=\"\n<>#;");
    // An empty value is quoted too. For example, " Ana" becomes "\" Ana\"", and A"B,C becomes
    // "A""B,C".
    bool needs = value.isEmpty() || value.front().isSpace() || value.back().isSpace();
    for (QChar c : value) {
        if (needs)
            break;
        needs = special.contains(c);
    }
    if (!needs)
        return value;
    QString v = value;
    v.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + v + QLatin1Char('"');
}

QDateTime toLocal(const ASN1_TIME *t)
{
    // ASN1_TIME_to_tm fills UTC fields with the year counted from 1900 and the month from 0, hence
    // the +1900 and +1. A null or unreadable time gives an invalid QDateTime.
    struct tm tm = {};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1)
        return {};
    const QDateTime utc(QDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday), QTime(tm.tm_hour, tm.tm_min, tm.tm_sec), Qt::UTC);
    return utc.toLocalTime();
}

QString serialText(const ASN1_INTEGER *serial)
{
    // Goes through a BIGNUM so that a serial of any length converts; the hex is upper-cased
    // whatever case BN_bn2hex gives.
    BIGNUM *bn = ASN1_INTEGER_to_BN(serial, nullptr);
    if (!bn)
        return {};
    char *hex = BN_bn2hex(bn);
    QString text = hex ? QString::fromLatin1(hex).toUpper() : QString();
    OPENSSL_free(hex);
    BN_free(bn);
    return text;
}

} // namespace

QString windowsName(const X509_NAME *name)
{
    // OpenSSL keeps the entries least specific first; entries sharing a set form one multi-valued RDN.
    const int count = X509_NAME_entry_count(name);
    QStringList rdns;
    QString current;
    int currentSet = -1;
    // Walks from the last entry so the most specific comes first, and prepends within a set so a
    // multi-valued RDN keeps its order. For example, C=BR (set 0), O=X (set 1), CN=A and CN=B (set
    // 2) give "CN=A + CN=B, O=X, C=BR". An empty name gives an empty string.
    for (int i = count - 1; i >= 0; --i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        unsigned char *utf8 = nullptr;
        const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
        // A value that cannot be converted to UTF-8 is written as empty, which quoted turns into
        // "".
        const QString value = len >= 0 ? QString::fromUtf8(reinterpret_cast<const char *>(utf8), len) : QString();
        OPENSSL_free(utf8);
        const QString part = attributeName(X509_NAME_ENTRY_get_object(entry)) + QLatin1Char('=') + quoted(value);
        const int set = X509_NAME_ENTRY_set(entry);
        if (set == currentSet) {
            current = part + QStringLiteral(" + ") + current;
        } else {
            if (currentSet >= 0)
                rdns << current;
            current = part;
            currentSet = set;
        }
    }
    if (currentSet >= 0)
        rdns << current;
    return rdns.join(QStringLiteral(", "));
}

QByteArray derOf(X509 *cert)
{
    unsigned char *buf = nullptr;
    // With a null buffer pointer, i2d_X509 allocates the buffer itself; a length of 0 or less
    // gives empty bytes.
    const int len = i2d_X509(cert, &buf);
    QByteArray out = len > 0 ? QByteArray(reinterpret_cast<const char *>(buf), len) : QByteArray();
    OPENSSL_free(buf);
    return out;
}

CertificateInfo describe(X509 *cert)
{
    CertificateInfo info;
    info.serial = serialText(X509_get0_serialNumber(cert));
    info.subject = windowsName(X509_get_subject_name(cert));
    info.issuer = windowsName(X509_get_issuer_name(cert));
    // These three are read from the Windows-form subject text, so they depend on the form
    // windowsName produces.
    info.holderName = RazaoSocial(info.subject);
    info.cpfCnpj = GetCNPJCert(info.subject);
    info.uf = GetUFCert(info.subject);
    info.notBefore = toLocal(X509_get0_notBefore(cert));
    info.notAfter = toLocal(X509_get0_notAfter(cert));
    return info;
}

QString openSslErrors()
{
    QStringList parts;
    unsigned long code;
    // ERR_get_error removes each code as it reads it, so a later call reports only newer errors.
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        parts << QString::fromLatin1(buf);
    }
    return parts.join(QStringLiteral("; "));
}

} // namespace kesta::companies::detail
