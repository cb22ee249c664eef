/*
 * Signs NF-e XML with a certificate of the test PKI through the program's signEnveloped. identity
 * loads a private key and DER certificate per name and caches them. signNFe signs infNFe, prepends
 * an XML declaration and copies the signature's DigestValue into the protocol's digVal.
 * signedNFeFile chains nfeFile and signNFe.
 */
#include "support/nfesigning.h"

#include "documents/xmlsigner.h"
#include "support/testcerts.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

namespace kesta::test {

namespace {

// Once cached, the key stays loaded for the rest of the process, and copies of Identity share the
// same pointer.
struct Identity
{
    EVP_PKEY *key = nullptr;
    QByteArray der;
};

// Each certificate's key is read once per process and kept.
Identity identity(const QString &certName)
{
    // The mutex guards the cache across threads. Only complete identities (key and DER
    // certificate) are cached, so a missing or broken file is read again on the next call.
    static std::mutex mutex;
    static QHash<QString, Identity> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded.contains(certName))
        return loaded.value(certName);
    Identity id;
    QFile keyFile(testCert(certName + QStringLiteral(".key")));
    QFile certFile(testCert(certName + QStringLiteral(".crt")));
    if (!keyFile.open(QIODevice::ReadOnly) || !certFile.open(QIODevice::ReadOnly))
        return id;
    const QByteArray keyPem = keyFile.readAll();
    const QByteArray certPem = certFile.readAll();
    BIO *kb = BIO_new_mem_buf(keyPem.constData(), int(keyPem.size()));
    id.key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO *cb = BIO_new_mem_buf(certPem.constData(), int(certPem.size()));
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    if (cert) {
        unsigned char *der = nullptr;
        const int n = i2d_X509(cert, &der);
        if (n > 0)
            id.der = QByteArray(reinterpret_cast<const char *>(der), n);
        OPENSSL_free(der);
        X509_free(cert);
    }
    if (id.key && !id.der.isEmpty())
        loaded.insert(certName, id);
    return id;
}

} // namespace

QByteArray signNFe(const QByteArray &xml, const QString &certName)
{
    const Identity id = identity(certName);
    if (!id.key) {
        qWarning("test certificate %s not available", qPrintable(certName));
        return {};
    }
    // The signature covers only the element named infNFe; anything outside it, such as protNFe,
    // stays unsigned.
    auto signedXml = documents::signEnveloped(xml, "infNFe", {id.key, id.der});
    if (!signedXml) {
        qWarning("signing failed: %s", qPrintable(signedXml.error().fullText()));
        return {};
    }
    // Replacing digVal after signing leaves the signature valid, because digVal lies in protNFe
    // outside the signed infNFe.
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + *signedXml;
    static const QRegularExpression digest(QStringLiteral("<DigestValue>([^<]*)</DigestValue>"));
    const QString digestValue = digest.match(QString::fromLatin1(out)).captured(1);
    const qsizetype from = out.indexOf("<digVal>");
    const qsizetype to = out.indexOf("</digVal>");
    // Both markers must be present and in order; a bare NFe has no digVal and is returned
    // unchanged. The offset 8 is the length of "<digVal>".
    if (from >= 0 && to > from)
        out.replace(from + 8, to - from - 8, digestValue.toLatin1());
    return out;
}

QByteArray signedNFeFile(const NFeRecipe &recipe, const QString &certName)
{
    return signNFe(nfeFile(recipe), certName);
}

} // namespace kesta::test
