#include "documents/xmlsigner.h"
#include "documents/xmlsecsetup.h"

#include <QFile>
#include <QHash>

#include <memory>
#include <mutex>

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <libxml/xmlschemas.h>

#include <xmlsec/base64.h>
#include <xmlsec/crypto.h>
#include <xmlsec/errors.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/openssl/x509.h>
#include <xmlsec/templates.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>
#include <xmlsec/xmltree.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kesta::documents {

namespace {

// NOBLANKS drops whitespace-only text between elements when the input is read for signing; NONET
// stops the parser from fetching anything over the network.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS;

// Every signing failure uses the code "xmlsign.sign", with the detail as its message.
Error signError(const QString &detail)
{
    return makeError(QStringLiteral("xmlsign.sign"), detail);
}

// These deleters let every early return free the document, the key and the signature context.
struct DocFree
{
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct KeyFree
{
    void operator()(xmlSecKey *k) const { xmlSecKeyDestroy(k); }
};
using KeyPtr = std::unique_ptr<xmlSecKey, KeyFree>;

struct CtxFree
{
    void operator()(xmlSecDSigCtx *c) const { xmlSecDSigCtxDestroy(c); }
};
using CtxPtr = std::unique_ptr<xmlSecDSigCtx, CtxFree>;

// xmlsec and its OpenSSL side are set up once for the process. The error callback of xmlsec prints
// to stderr by default; the messages are gathered per thread instead and given with the error.
thread_local QString *t_errors = nullptr;

// Appends each message as "object subject: msg" to the active scope's text, with "; " between
// messages. It ignores file, line, function and reason, and it drops the message when no
// ErrorScope is active on this thread.
void xmlsecErrors(const char *file, int line, const char *func, const char *errorObject, const char *errorSubject, int reason,
                  const char *msg)
{
    Q_UNUSED(file)
    Q_UNUSED(line)
    Q_UNUSED(func)
    Q_UNUSED(reason)
    if (!t_errors)
        return;
    if (!t_errors->isEmpty())
        *t_errors += QLatin1String("; ");
    *t_errors += QString::fromUtf8(errorObject ? errorObject : "") + QLatin1Char(' ') + QString::fromUtf8(errorSubject ? errorSubject : "")
        + QStringLiteral(": ") + QString::fromUtf8(msg ? msg : "");
}

// call_once runs the set-up a single time, so later calls return the stored result and the stored
// reason. A failed set-up is not tried again. The error callback is installed only after the
// crypto layer is up.
bool initXmlsec(QString &why)
{
    static std::once_flag once;
    static bool ok = false;
    static QString failure;
    std::call_once(once, [] {
        xmlInitParser();
        if (xmlSecInit() < 0) {
            failure = QStringLiteral("xmlsec não iniciou");
            return;
        }
        if (xmlSecCheckVersion() != 1) {
            failure = QStringLiteral("versão da biblioteca xmlsec incompatível");
            return;
        }
        if (xmlSecCryptoAppInit(nullptr) < 0 || xmlSecCryptoInit() < 0) {
            failure = QStringLiteral("xmlsec-openssl não iniciou");
            return;
        }
        xmlSecErrorsSetCallback(&xmlsecErrors);
        // No line breaks inside base64 values (0 is refused by this xmlsec version).
        xmlSecBase64SetDefaultLineSize(1 << 30);
        ok = true;
    });
    why = failure;
    return ok;
}

// The blank text nodes the template functions put between the signature's elements.
void removeBlankText(xmlNode *node)
{
    // The next sibling is saved first because the current node may be freed.
    for (xmlNode *c = node->children; c;) {
        xmlNode *next = c->next;
        if (c->type == XML_TEXT_NODE && xmlIsBlankNode(c)) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            removeBlankText(c);
        }
        c = next;
    }
}

// Line breaks xmlsec leaves around base64 values outside SignedInfo (SignatureValue, X509Certificate);
// SignedInfo is what was signed and stays as it is.
void trimBase64Breaks(xmlNode *node)
{
    for (xmlNode *c = node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            if (xmlStrEqual(c->name, BAD_CAST "SignedInfo"))
                continue;
            trimBase64Breaks(c);
        } else if (c->type == XML_TEXT_NODE && c->content) {
            // Only text that holds CR or LF is rewritten; for example, "AB\nCD\n" becomes "ABCD".
            QByteArray text(reinterpret_cast<const char *>(c->content));
            if (text.contains('\n') || text.contains('\r')) {
                text.replace("\r", "").replace("\n", "");
                xmlNodeSetContent(c, BAD_CAST text.constData());
            }
        }
    }
}

// Walks the node and its following siblings depth first, so matches come out in document order,
// and a match nested inside another match is listed too.
void collectElements(xmlNode *node, const xmlChar *name, QList<xmlNode *> &out)
{
    for (xmlNode *n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrEqual(n->name, name))
            out.append(n);
        collectElements(n->children, name, out);
    }
}

// A key whose private part the process cannot read (a token's): xmlsec will not take it for
// signing, so the signature is made by xmlsec with a stand-in key and its value then replaced by
// one the real key makes over the same canonical SignedInfo.
bool isExternalKey(EVP_PKEY *key)
{
    // Asks for the RSA private exponent "d". The key counts as readable only when the call
    // succeeds and returns a number; any key without "d" is treated as external. ERR_clear_error
    // discards the queued error from a failed lookup so that it is not reported by a later step.
    BIGNUM *d = nullptr;
    const bool readable = EVP_PKEY_get_bn_param(key, "d", &d) == 1 && d;
    BN_clear_free(d);
    ERR_clear_error();
    return !readable;
}

// The stand-in: made once per process, never shown (its signature value is always replaced).
EVP_PKEY *standInKey()
{
    static std::once_flag once;
    static EVP_PKEY *key = nullptr;
    // If generation fails, key stays null and every later call returns null without trying again.
    std::call_once(once, [] { key = EVP_RSA_gen(2048); });
    return key;
}

// Is the node (a namespace node: its element) SignedInfo or inside it?
int insideSignedInfo(void *signedInfo, xmlNodePtr node, xmlNodePtr parent)
{
    // This is the C14N visibility callback. A namespace node is judged by the element passed as
    // its parent, and returning 1 only for SignedInfo and its descendants limits the canonical
    // output to that subtree.
    for (xmlNodePtr n = (node && node->type == XML_NAMESPACE_DECL) ? parent : node; n; n = n->parent) {
        if (n == signedInfo)
            return 1;
    }
    return 0;
}

// SignatureValue made again by `key` over the canonical (C14N 1.0) SignedInfo, RSA-SHA1.
bool resignWith(xmlDoc *doc, xmlNode *signature, EVP_PKEY *key, QString &why)
{
    xmlNode *signedInfo = xmlSecFindChild(signature, xmlSecNodeSignedInfo, xmlSecDSigNs);
    xmlNode *value = xmlSecFindChild(signature, xmlSecNodeSignatureValue, xmlSecDSigNs);
    if (!signedInfo || !value) {
        why = QStringLiteral("SignedInfo não encontrado");
        return false;
    }
    xmlBufferPtr canonical = xmlBufferCreate();
    xmlOutputBufferPtr out = xmlOutputBufferCreateBuffer(canonical, nullptr);
    // Inclusive C14N 1.0, without comments and with no extra namespace prefix list, is the same
    // method the template declares for SignedInfo.
    const int rc = xmlC14NExecute(doc, insideSignedInfo, signedInfo, XML_C14N_1_0, nullptr, 0, out);
    xmlOutputBufferClose(out);
    if (rc < 0) {
        xmlBufferFree(canonical);
        why = QStringLiteral("SignedInfo não canonizado");
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The first EVP_DigestSign call, with a null buffer, only reports the largest signature size;
    // the second call writes the signature and sets length to its real size.
    size_t length = 0;
    ERR_clear_error();
    bool ok = md && EVP_DigestSignInit(md.get(), nullptr, EVP_sha1(), nullptr, key) == 1
        && EVP_DigestSign(md.get(), nullptr, &length, xmlBufferContent(canonical), size_t(xmlBufferLength(canonical))) == 1;
    QByteArray signatureBytes(qsizetype(length), '\0');
    ok = ok
        && EVP_DigestSign(md.get(), reinterpret_cast<unsigned char *>(signatureBytes.data()), &length, xmlBufferContent(canonical),
                          size_t(xmlBufferLength(canonical)))
            == 1;
    xmlBufferFree(canonical);
    if (!ok) {
        char text[256];
        // Only the first error in OpenSSL's queue is reported; the rest are cleared.
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        ERR_clear_error();
        why = QStringLiteral("a chave privada não assinou: ") + QString::fromUtf8(text);
        return false;
    }
    signatureBytes.resize(qsizetype(length));
    xmlNodeSetContent(value, BAD_CAST signatureBytes.toBase64().constData());
    return true;
}

Result<KeyPtr> makeKey(const SigningIdentity &identity)
{
    if (!identity.key)
        return signError(QStringLiteral("certificado sem chave privada"));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(identity.certificateDer.constData());
    X509 *cert = d2i_X509(nullptr, &p, long(identity.certificateDer.size()));
    if (!cert)
        return signError(QStringLiteral("certificado ilegível"));
    // The extra reference is the one that xmlsec adopts, so the identity keeps its own reference;
    // it is released again if adoption fails.
    EVP_PKEY_up_ref(identity.key);
    xmlSecKeyDataPtr keyData = xmlSecOpenSSLEvpKeyAdopt(identity.key);
    if (!keyData) {
        EVP_PKEY_free(identity.key);
        X509_free(cert);
        return signError(QStringLiteral("chave privada não aceita"));
    }
    KeyPtr key(xmlSecKeyCreate());
    if (!key || xmlSecKeySetValue(key.get(), keyData) < 0) {
        // keyData is not yet owned by a key here, so it is destroyed directly.
        xmlSecKeyDataDestroy(keyData);
        X509_free(cert);
        return signError(QStringLiteral("chave privada não aceita"));
    }
    xmlSecKeyDataPtr x509 = xmlSecKeyEnsureData(key.get(), xmlSecOpenSSLKeyDataX509Id);
    // The certificate passes to xmlsec only when adoption succeeds; otherwise it is freed here.
    if (!x509 || xmlSecOpenSSLKeyDataX509AdoptCert(x509, cert) < 0) {
        X509_free(cert);
        return signError(QStringLiteral("certificado não aceito"));
    }
    return key;
}

// Compiled schemas by file, for the life of the process.
struct SchemaCache
{
    // The mutex is held through lookup, compilation and insert, so one path is not compiled twice
    // at the same time. Cached schemas are never freed.
    std::mutex mutex;
    QHash<QString, xmlSchemaPtr> schemas;
};

SchemaCache &schemaCache()
{
    static SchemaCache cache;
    return cache;
}

void collectText(void *ctx, const char *fmt, ...)
{
    // Any message longer than 1023 bytes is cut off.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    *static_cast<QString *>(ctx) += QString::fromUtf8(buf);
}

Result<xmlSchemaPtr> compiledSchema(const QString &xsdPath)
{
    SchemaCache &cache = schemaCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    // value() gives null for a path not yet cached, and the code then falls through to compiling
    // it.
    if (xmlSchemaPtr s = cache.schemas.value(xsdPath))
        return s;
    if (!QFile::exists(xsdPath))
        return makeError(QStringLiteral("xmlsign.schema"), QStringLiteral("Schema não encontrado: ") + xsdPath);
    QString errors;
    xmlSchemaParserCtxtPtr pctx = xmlSchemaNewParserCtxt(QFile::encodeName(xsdPath).constData());
    xmlSchemaSetParserErrors(pctx, &collectText, &collectText, &errors);
    xmlSchemaPtr schema = xmlSchemaParse(pctx);
    xmlSchemaFreeParserCtxt(pctx);
    // A schema that fails to compile is not cached, so the next call compiles it again.
    if (!schema)
        return makeError(QStringLiteral("xmlsign.schema"), QStringLiteral("Schema ilegível: ") + xsdPath, errors.trimmed());
    cache.schemas.insert(xsdPath, schema);
    return schema;
}

Result<DocPtr> parse(const QByteArray &xml)
{
    // Unlike signing, this parse keeps whitespace-only text.
    DocPtr doc(xmlReadMemory(xml.constData(), int(xml.size()), nullptr, "UTF-8", XML_PARSE_NONET));
    if (!doc || !xmlDocGetRootElement(doc.get()))
        return makeError(QStringLiteral("xmlsign.parse"), QStringLiteral("XML mal formado"));
    return doc;
}

} // namespace

bool xmlsec::init(QString &why)
{
    return initXmlsec(why);
}

// Scopes nest: each one saves the thread's current sink and restores it on destruction, so
// messages go only to the innermost scope.
xmlsec::ErrorScope::ErrorScope()
    : m_previous(t_errors)
{
    t_errors = &m_text;
}

xmlsec::ErrorScope::~ErrorScope()
{
    t_errors = m_previous;
}

Result<QByteArray> signEnveloped(const QByteArray &xml, const QByteArray &elementName, const SigningIdentity &identity)
{
    QString why;
    // Initialization comes before the scope, so xmlsec's callback is already installed when
    // messages arrive.
    if (!initXmlsec(why))
        return signError(why);
    xmlsec::ErrorScope scope;
    const QString &errors = scope.text();

    DocPtr doc(xmlReadMemory(xml.constData(), int(xml.size()), nullptr, "UTF-8", kParseOptions));
    if (!doc || !xmlDocGetRootElement(doc.get()))
        return signError(QStringLiteral("XML mal formado"));
    QList<xmlNode *> elements;
    collectElements(xmlDocGetRootElement(doc.get()), reinterpret_cast<const xmlChar *>(elementName.constData()), elements);
    if (elements.isEmpty())
        return signError(QStringLiteral("nenhum elemento %1 a assinar").arg(QString::fromUtf8(elementName)));

    // A null key is not external; makeKey refuses it further down.
    const bool external = identity.key && isExternalKey(identity.key);
    SigningIdentity used = identity;
    if (external && !(used.key = standInKey()))
        return signError(QStringLiteral("chave provisória não criada"));
    auto key = makeKey(used);
    if (!key)
        return key.error();

    // Each matching element gets its own Signature, and each is signed with a fresh context.
    for (xmlNode *element : std::as_const(elements)) {
        xmlAttr *idAttr = xmlHasProp(element, BAD_CAST "Id");
        xmlChar *id = idAttr ? xmlNodeListGetString(doc.get(), idAttr->children, 1) : nullptr;
        if (!id || !*id) {
            xmlFree(id);
            return signError(QStringLiteral("elemento %1 sem Id").arg(QString::fromUtf8(elementName)));
        }
        // The reference resolves only when the attribute is known as an ID.
        if (!xmlGetID(doc.get(), id))
            xmlAddID(nullptr, doc.get(), id, idAttr);
        // For example, Id "NFe123" gives the reference URI "#NFe123".
        const QByteArray uri = QByteArray("#") + reinterpret_cast<const char *>(id);
        xmlFree(id);

        // The template uses inclusive C14N and RSA-SHA1. It is appended as the last child of the
        // element's parent, so the Signature becomes a sibling placed after the element.
        xmlNode *sign = xmlSecTmplSignatureCreate(doc.get(), xmlSecTransformInclC14NId, xmlSecTransformRsaSha1Id, nullptr);
        if (!sign)
            return signError(QStringLiteral("modelo de assinatura não criado"));
        xmlAddChild(element->parent, sign);
        // The reference digests with SHA-1 after applying the enveloped and C14N transforms.
        xmlNode *ref = xmlSecTmplSignatureAddReference(sign, xmlSecTransformSha1Id, nullptr, BAD_CAST uri.constData(), nullptr);
        if (!ref || !xmlSecTmplReferenceAddTransform(ref, xmlSecTransformEnvelopedId)
            || !xmlSecTmplReferenceAddTransform(ref, xmlSecTransformInclC14NId))
            return signError(QStringLiteral("referência não criada"));
        xmlNode *keyInfo = xmlSecTmplSignatureEnsureKeyInfo(sign, nullptr);
        xmlNode *x509Data = keyInfo ? xmlSecTmplKeyInfoAddX509Data(keyInfo) : nullptr;
        if (!x509Data || !xmlSecTmplX509DataAddCertificate(x509Data))
            return signError(QStringLiteral("KeyInfo não criado"));
        // The blank text is removed before signing, so the SignedInfo that gets signed contains no
        // whitespace text.
        removeBlankText(sign);

        CtxPtr ctx(xmlSecDSigCtxCreate(nullptr));
        if (!ctx)
            return signError(QStringLiteral("contexto de assinatura não criado"));
        // A duplicate is needed because destroying the context frees signKey, and the same key is
        // used again for the next element.
        ctx->signKey = xmlSecKeyDuplicate(key->get());
        if (!ctx->signKey || xmlSecDSigCtxSign(ctx.get(), sign) < 0)
            return signError(errors.isEmpty() ? QStringLiteral("assinatura recusada") : errors);
        if (external && !resignWith(doc.get(), sign, identity.key, why))
            return signError(why);
        trimBase64Breaks(sign);
    }

    xmlBufferPtr buf = xmlBufferCreate();
    // Only the root element is written, with no XML declaration and no indentation.
    xmlNodeDump(buf, doc.get(), xmlDocGetRootElement(doc.get()), 0, 0);
    QByteArray out(reinterpret_cast<const char *>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    return out;
}

Result<QString> schemaErrors(const QByteArray &xml, const QString &xsdPath)
{
    // A missing or unreadable schema is returned as an error. Malformed XML comes back as a
    // success value holding the parse message. An empty string means the document is valid.
    auto schema = compiledSchema(xsdPath);
    if (!schema)
        return schema.error();
    auto doc = parse(xml);
    if (!doc)
        return QString(doc.error().message);
    QString errors;
    xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(*schema);
    xmlSchemaSetValidErrors(vctx, &collectText, &collectText, &errors);
    const int rc = xmlSchemaValidateDoc(vctx, doc->get());
    xmlSchemaFreeValidCtxt(vctx);
    // A failure that produced no messages still gets a text, with the return code in it.
    if (rc != 0 && errors.trimmed().isEmpty())
        errors = QStringLiteral("documento inválido (%1)").arg(rc);
    return rc == 0 ? QString() : errors.trimmed();
}

// Pairs the i-th matching element, in document order, with the i-th schema path; a count mismatch
// is an error. Each invalid element adds its messages on its own line, and the result is empty
// when every element is valid.
Result<QString> elementSchemaErrors(const QByteArray &xml, const QByteArray &elementName, const QStringList &xsdPaths)
{
    auto doc = parse(xml);
    if (!doc)
        return QString(doc.error().message);
    QList<xmlNode *> elements;
    collectElements(xmlDocGetRootElement(doc->get()), reinterpret_cast<const xmlChar *>(elementName.constData()), elements);
    if (elements.size() != xsdPaths.size())
        return makeError(QStringLiteral("xmlsign.schema"),
                         QStringLiteral("%1 elementos %2 para %3 schemas")
                             .arg(elements.size())
                             .arg(QString::fromUtf8(elementName))
                             .arg(xsdPaths.size()));
    QString all;
    for (qsizetype i = 0; i < elements.size(); ++i) {
        auto schema = compiledSchema(xsdPaths.at(i));
        if (!schema)
            return schema.error();
        QString errors;
        xmlSchemaValidCtxtPtr vctx = xmlSchemaNewValidCtxt(*schema);
        xmlSchemaSetValidErrors(vctx, &collectText, &collectText, &errors);
        const int rc = xmlSchemaValidateOneElement(vctx, elements.at(i));
        xmlSchemaFreeValidCtxt(vctx);
        if (rc != 0) {
            if (errors.trimmed().isEmpty())
                errors = QStringLiteral("elemento inválido (%1)").arg(rc);
            all += errors.trimmed() + QLatin1Char('\n');
        }
    }
    return all.trimmed();
}

} // namespace kesta::documents
