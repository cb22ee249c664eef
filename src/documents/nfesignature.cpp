/*
 * Verifies the XML signature of one NF-e element and says whether it holds, is missing or is
 * invalid, and why. verifyNFeSignature finds the single ds:Signature and the single infNFe, and
 * checks SignedInfo against the fixed NF-e profile with profileProblem. It bounds and reads the
 * certificate and value texts, then gets the RSA key and CNPJ from publicKeyOf, which keeps them
 * in a process-wide cache behind a mutex. It registers infNFe's Id in the document's ID table for
 * the length of the check and tries holdsFast, which uses the Canonicalizer and OpenSSL; any
 * failure there goes to verifyWithXmlsec. A valid signature is then held against the issuer CNPJ
 * in the key and, when present, the authorisation protocol.
 */
#include "documents/nfesignature.h"

#include "documents/nfereader.h"
#include "documents/xmlsecsetup.h"

#include <libxml/tree.h>
#include <libxml/valid.h>

#include <xmlsec/crypto.h>
#include <xmlsec/keys.h>
#include <xmlsec/list.h>
#include <xmlsec/openssl/evp.h>
#include <xmlsec/transforms.h>
#include <xmlsec/xmldsig.h>
#include <xmlsec/xmlsec.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QVarLengthArray>

#include <QHash>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace kesta::documents {

namespace {

// Namespace every signature element must carry for isDsig to match; an element in no namespace
// never matches.
constexpr char kDsig[] = "http://www.w3.org/2000/09/xmldsig#";
// These Algorithm URIs are compared byte for byte in profileProblem, so any variant, even with a
// trailing blank, is refused.
constexpr char kC14N[] = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315";
constexpr char kEnveloped[] = "http://www.w3.org/2000/09/xmldsig#enveloped-signature";
constexpr char kRsaSha1[] = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr char kSha1[] = "http://www.w3.org/2000/09/xmldsig#sha1";

// A certificate of ICP-Brasil takes about 2.5 KB in base64; a SignatureValue of RSA-4096, 684
// characters; a SHA-1 DigestValue, 28. Anything far beyond is no NF-e signature and is not decoded.
constexpr qsizetype kMaxCertificateChars = 64 * 1024;
// Bound for SignatureValue and DigestValue text; past it content returns empty and raises tooLong.
constexpr qsizetype kMaxValueChars = 4096;

SignatureCheck invalid(const QString &reason)
{
    return {SignatureState::Invalid, reason};
}

// Compares the local name only, leaving the namespace to isDsig; a null node gives false, so
// lookups can be chained through missing elements.
bool isNamed(const xmlNode *n, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// True for the element named `name` in the signature namespace, whether it was reached by a prefix
// or by a default namespace.
bool isDsig(const xmlNode *n, const char *name)
{
    return isNamed(n, name) && n->ns && n->ns->href && std::strcmp(reinterpret_cast<const char *>(n->ns->href), kDsig) == 0;
}

// Direct children only, in document order; callers count them, so a second Signature, Reference or
// Transform is seen rather than ignored.
QList<xmlNode *> dsigChildren(const xmlNode *n, const char *name)
{
    QList<xmlNode *> out;
    for (xmlNode *c = n ? n->children : nullptr; c; c = c->next) {
        if (isDsig(c, name))
            out.append(c);
    }
    return out;
}

// First matching direct child or null; a null parent gives null, so dsigChild(dsigChild(...))
// stops at the first missing step.
xmlNode *dsigChild(const xmlNode *n, const char *name)
{
    for (xmlNode *c = n ? n->children : nullptr; c; c = c->next) {
        if (isDsig(c, name))
            return c;
    }
    return nullptr;
}

// Reads an attribute in no namespace only; a missing element or attribute gives empty, which never
// equals any URI the profile expects.
QByteArray attribute(const xmlNode *n, const char *name)
{
    if (!n)
        return {};
    // xmlGetNoNsProp returns an allocated copy, freed right after it is copied into the
    // QByteArray.
    xmlChar *v = xmlGetNoNsProp(n, BAD_CAST name);
    if (!v)
        return {};
    QByteArray r(reinterpret_cast<const char *>(v));
    xmlFree(v);
    return r;
}

// The text of an element, up to `limit` bytes (more gives `tooLong`).
QByteArray content(const xmlNode *n, qsizetype limit, bool *tooLong)
{
    *tooLong = false;
    // A null node gives empty with tooLong false; callers that need the node check for it first.
    if (!n)
        return {};
    QByteArray out;
    for (const xmlNode *c = n->children; c; c = c->next) {
        // Joins text and CDATA children only, so comments and child elements add nothing; the
        // limit is checked after each piece, so with limit 4096 a 5000-byte text gives empty and
        // tooLong.
        if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content) {
            out += reinterpret_cast<const char *>(c->content);
            if (out.size() > limit) {
                *tooLong = true;
                return {};
            }
        }
    }
    return out;
}

// Base64 with the line breaks and blanks signers leave in it; empty when it is not base64.
QByteArray decodeBase64(QByteArray text)
{
    // AbortOnBase64DecodingErrors refuses any whitespace, so breaks and blanks go first:
    // "QUJD\nRA==" decodes as "QUJDRA==".
    text.replace('\n', QByteArray()).replace('\r', QByteArray()).replace(' ', QByteArray()).replace('\t', QByteArray());
    auto r = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    // A failed decode gives empty, so a DigestValue that is not base64 never equals a real digest.
    return r ? *r : QByteArray();
}

// Caps quoted values at 80 bytes so an oversized attribute cannot swell an error message.
QString shown(const QByteArray &text)
{
    return QString::fromUtf8(text.left(80));
}

// Deleter so a parsed certificate is freed on every return path.
struct X509Free
{
    void operator()(X509 *x) const { X509_free(x); }
};
// Deleter that destroys the xmlsec context, and with it the key set into it.
struct CtxFree
{
    void operator()(xmlSecDSigCtx *c) const { xmlSecDSigCtxDestroy(c); }
};

// The public key of a certificate in a file (its base64 text), or null with the reason. Keys are
// kept by that text for the process: a supplier signs every note with the same certificate, and
// reading one costs more than checking a signature. The caller frees the key it gets.
// The CNPJ an ICP-Brasil company certificate names: the subject alternative name 2.16.76.1.3.3, else
// the 14 characters after the last ':' of the common name ("RAZAO SOCIAL:CNPJ"); empty for a
// certificate of a person (e-CPF) or one that names none.
QByteArray cnpjOfCertificate(X509 *certificate)
{
    // Trims and uppercases, then accepts exactly 14 digits or capital letters: " 12345678000199 "
    // gives "12345678000199"; 13 characters or a '-' give empty.
    const auto plausible = [](QByteArray v) {
        v = v.trimmed().toUpper();
        if (v.size() != 14)
            return QByteArray();
        for (const char c : std::as_const(v)) {
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')))
                return QByteArray();
        }
        return v;
    };
    // X509_get_ext_d2i returns a newly allocated list, freed below, or null when the certificate
    // has no subject alternative name.
    if (auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr))) {
        QByteArray found;
        // Stops at the first otherName with that OID whose value passes plausible.
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && found.isEmpty(); ++i) {
            const GENERAL_NAME *n = sk_GENERAL_NAME_value(names, i);
            if (n->type != GEN_OTHERNAME || !n->d.otherName || !n->d.otherName->value)
                continue;
            char oid[64] = {};
            // no_name = 1 asks for the dotted numeric form, which is what the strcmp below
            // compares.
            OBJ_obj2txt(oid, sizeof oid, n->d.otherName->type_id, 1);
            const ASN1_TYPE *v = n->d.otherName->value;
            if (std::strcmp(oid, "2.16.76.1.3.3") != 0 || !v->value.asn1_string)
                continue;
            const ASN1_STRING *text = v->value.asn1_string; // octet, printable or UTF-8 string alike
            found = plausible(QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)), ASN1_STRING_length(text)));
        }
        GENERAL_NAMES_free(names);
        // Clears the OpenSSL error queue of this thread so errors from decoding the extension do
        // not show up in later calls.
        ERR_clear_error();
        if (!found.isEmpty())
            return found;
    }
    // The last ':' is taken, so "NOME:COM:DOIS:12345678000199" yields "12345678000199"; a name
    // without ':' gives empty.
    char cn[512] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn) > 0) {
        const QByteArray name(cn);
        if (const qsizetype colon = name.lastIndexOf(':'); colon >= 0)
            return plausible(name.mid(colon + 1));
    }
    ERR_clear_error();
    return {};
}

// Cache entry; the cache holds its own reference to key, freed only when the cache is emptied.
struct KeptKey
{
    EVP_PKEY *key = nullptr;
    QByteArray cnpj; // as cnpjOfCertificate
};

// Returns a key the caller owns one reference of, or null with *problem set. The cache is keyed by
// the exact base64 text, so the same certificate with other line breaks is read again and kept
// apart.
EVP_PKEY *publicKeyOf(const QByteArray &certificateText, QString *problem, QByteArray *cnpj)
{
    // Function-local statics shared by every thread; the mutex guards the hash, but not decoding,
    // which runs unlocked.
    static std::mutex mutex;
    static QHash<QByteArray, KeptKey> keys;
    // When the cache reaches 256 entries it is emptied whole rather than trimmed one entry at a
    // time.
    constexpr qsizetype kKept = 256;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (const auto k = keys.constFind(certificateText); k != keys.cend()) {
            // The caller gets a reference of its own, so freeing it leaves the cached key alive.
            EVP_PKEY_up_ref(k->key);
            *cnpj = k->cnpj;
            return k->key;
        }
    }
    const QByteArray der = decodeBase64(certificateText);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    // An empty decode is never handed to d2i_X509, which advances p past what it parsed.
    std::unique_ptr<X509, X509Free> certificate(der.isEmpty() ? nullptr : d2i_X509(nullptr, &p, long(der.size())));
    ERR_clear_error();
    if (!certificate) {
        *problem = QStringLiteral("o certificado da assinatura é ilegível");
        return nullptr;
    }
    EVP_PKEY *key = X509_get_pubkey(certificate.get());
    ERR_clear_error();
    // Only RSA keys pass, as the profile allows RSA-SHA1 alone; the key is freed before the null
    // return.
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        *problem = QStringLiteral("o certificado da assinatura não tem uma chave RSA");
        return nullptr;
    }
    *cnpj = cnpjOfCertificate(certificate.get());
    // Another thread may have cached the same text while this one parsed unlocked.
    std::lock_guard<std::mutex> lock(mutex);
    // Emptying drops only the cache's references; keys already handed out stay alive through their
    // own.
    if (keys.size() >= kKept) {
        for (const KeptKey &k : std::as_const(keys))
            EVP_PKEY_free(k.key);
        keys.clear();
    }
    // When another thread inserted first, its entry is kept and this key goes back to the caller
    // uncached.
    if (!keys.contains(certificateText)) {
        // The cache takes its own reference; the one from X509_get_pubkey goes to the caller.
        EVP_PKEY_up_ref(key);
        keys.insert(certificateText, KeptKey{key, *cnpj});
    }
    return key;
}

// The SignedInfo of the NF-e profile, and nothing else; empty when it is, else what differs.
QString profileProblem(const xmlNode *signedInfo, const QByteArray &expectedUri)
{
    // Checks run in order and the first difference is the one reported.
    if (!signedInfo)
        return QStringLiteral("assinatura sem SignedInfo");
    const QByteArray c14n = attribute(dsigChild(signedInfo, "CanonicalizationMethod"), "Algorithm");
    if (c14n != kC14N)
        return QStringLiteral("método de canonização não aceito na assinatura de uma NF-e (\"%1\")").arg(shown(c14n));
    const QByteArray method = attribute(dsigChild(signedInfo, "SignatureMethod"), "Algorithm");
    if (method != kRsaSha1)
        return QStringLiteral("método de assinatura não aceito em uma NF-e (\"%1\"; a NF-e usa RSA-SHA1)").arg(shown(method));
    const QList<xmlNode *> references = dsigChildren(signedInfo, "Reference");
    // Exactly one Reference: with two the message reads "a assinatura tem 2 referências".
    if (references.size() != 1)
        return QStringLiteral("a assinatura tem %1 referências; a de uma NF-e tem uma só, ao infNFe").arg(references.size());
    const xmlNode *reference = references.first();
    const QByteArray uri = attribute(reference, "URI");
    // expectedUri is "#" followed by infNFe's Id, so a reference to any other element is refused
    // here.
    if (uri != expectedUri)
        return QStringLiteral("a assinatura não se refere ao infNFe desta NF-e (Reference URI \"%1\", esperado \"%2\")")
            .arg(shown(uri), QString::fromUtf8(expectedUri));
    // Compared as an ordered list: enveloped-signature then C14N, nothing more or less, and in
    // that order only.
    QList<QByteArray> transforms;
    for (const xmlNode *t : dsigChildren(dsigChild(reference, "Transforms"), "Transform"))
        transforms << attribute(t, "Algorithm");
    if (transforms != QList<QByteArray>{kEnveloped, kC14N})
        return QStringLiteral("transformações não aceitas na assinatura de uma NF-e (esperadas enveloped-signature e C14N)");
    const QByteArray digest = attribute(dsigChild(reference, "DigestMethod"), "Algorithm");
    if (digest != kSha1)
        return QStringLiteral("método de resumo não aceito em uma NF-e (\"%1\"; a NF-e usa SHA-1)").arg(shown(digest));
    return {};
}

// xmlsec's check with the key given; Valid, or Invalid with the reason.
SignatureCheck verifyWithXmlsec(xmlNode *signature, EVP_PKEY *publicKey)
{
    // Messages below draw their detail from errors.text(), the xmlsec errors gathered while this
    // scope lives.
    QString why;
    if (!xmlsec::init(why))
        return invalid(QStringLiteral("a assinatura não pôde ser verificada (%1)").arg(why));
    xmlsec::ErrorScope errors;
    std::unique_ptr<xmlSecDSigCtx, CtxFree> ctx(xmlSecDSigCtxCreate(nullptr));
    if (!ctx)
        return invalid(QStringLiteral("a assinatura não pôde ser verificada (contexto do xmlsec não criado)"));
    // Only references inside the document, and only the profile's transforms.
    ctx->enabledReferenceUris = xmlSecTransformUriTypeSameDocument;
    // Only the profile's transforms are enabled, so a signature naming any other makes xmlsec fail
    // instead of running it.
    if (xmlSecDSigCtxEnableReferenceTransform(ctx.get(), xmlSecTransformEnvelopedId) < 0
        || xmlSecDSigCtxEnableReferenceTransform(ctx.get(), xmlSecTransformInclC14NId) < 0
        || xmlSecDSigCtxEnableReferenceTransform(ctx.get(), xmlSecTransformSha1Id) < 0
        || xmlSecDSigCtxEnableSignatureTransform(ctx.get(), xmlSecTransformInclC14NId) < 0
        || xmlSecDSigCtxEnableSignatureTransform(ctx.get(), xmlSecTransformRsaSha1Id) < 0)
        return invalid(QStringLiteral("a assinatura não pôde ser verificada (xmlsec: %1)").arg(errors.text()));
    // xmlSecOpenSSLEvpKeyAdopt takes over the reference it is given, so one is added first and the
    // caller's stays the caller's; on failure that extra one is dropped here.
    EVP_PKEY_up_ref(publicKey);
    xmlSecKeyDataPtr data = xmlSecOpenSSLEvpKeyAdopt(publicKey);
    if (!data) {
        EVP_PKEY_free(publicKey);
        return invalid(QStringLiteral("a chave do certificado da assinatura não foi aceita"));
    }
    xmlSecKeyPtr key = xmlSecKeyCreate();
    if (!key || xmlSecKeySetValue(key, data) < 0) {
        // If SetValue failed, data was not adopted by the key and is destroyed separately.
        xmlSecKeyDataDestroy(data);
        if (key)
            xmlSecKeyDestroy(key);
        return invalid(QStringLiteral("a chave do certificado da assinatura não foi aceita"));
    }
    ctx->signKey = key; // the context's from here on
    // A negative rc means xmlsec could not process the signature, which differs from a check that
    // ran and failed.
    const int rc = xmlSecDSigCtxVerify(ctx.get(), signature);
    ERR_clear_error();
    if (rc < 0)
        return invalid(QStringLiteral("assinatura que não pôde ser verificada (%1)")
                           .arg(errors.text().isEmpty() ? QStringLiteral("xmlsec recusou a assinatura") : errors.text().left(300)));
    // Succeeded only when both the reference digest and the SignatureValue hold.
    if (ctx->status == xmlSecDSigStatusSucceeded)
        return {SignatureState::Valid, {}};
    // The profile allows one Reference, so the first tells which part failed: a failed digest
    // means the content changed, else the signature value does not match.
    const auto *reference = xmlSecPtrListGetSize(&ctx->signedInfoReferences) > 0
                                ? static_cast<xmlSecDSigReferenceCtx *>(xmlSecPtrListGetItem(&ctx->signedInfoReferences, 0))
                                : nullptr;
    if (reference && reference->status != xmlSecDSigStatusSucceeded)
        return invalid(QStringLiteral("o conteúdo da NF-e não confere com a assinatura (alterado depois de assinado)"));
    return invalid(QStringLiteral("o valor da assinatura (SignatureValue) não confere com o certificado da assinatura"));
}

// Canonical XML 1.0 (inclusive, without comments) of the whole subtree at `apex`, in one walk of
// the tree: libxml2's canonicalizer asks a visibility callback for every node and namespace of the
// document, which costs the import more than reading the note. Returns false for what it does not
// render itself (an entity reference, an inherited xml:* attribute); the caller then leaves the
// decision to xmlsec.
class Canonicalizer
{
public:
    // Walks outward from apex so the nearest declaration of each prefix is kept: if apex declares
    // the default namespace X and its parent Y, X is rendered. An xml:* attribute on an ancestor
    // would be inherited, which this class does not render, so it gives false.
    bool run(const xmlNode *apex, QByteArray &out)
    {
        m_out = &out;
        m_bindings.clear();
        // The apex renders every namespace in scope (the nearest declaration of each prefix).
        QList<Binding> inScope;
        for (const xmlNode *n = apex; n && n->type == XML_ELEMENT_NODE; n = n->parent) {
            // The apex's own xml:* attributes are ordinary attributes and are rendered as such.
            for (const xmlAttr *a = n != apex ? n->properties : nullptr; a; a = a->next) {
                if (a->ns && a->ns->href && xmlStrEqual(a->ns->href, XML_XML_NAMESPACE))
                    return false;
            }
            for (const xmlNs *ns = n->nsDef; ns; ns = ns->next) {
                const QByteArray prefix = text(ns->prefix);
                if (prefix == "xml" || std::any_of(inScope.cbegin(), inScope.cend(), [&](const Binding &b) { return b.prefix == prefix; }))
                    continue;
                inScope.append({prefix, text(ns->href)});
            }
        }
        // The empty prefix sorts first, so the default namespace declaration comes before the
        // prefixed ones.
        std::sort(inScope.begin(), inScope.end(), [](const Binding &a, const Binding &b) { return a.prefix < b.prefix; });
        return element(apex, &inScope);
    }

private:
    struct Binding
    {
        QByteArray prefix, href;
    };

    static QByteArray text(const xmlChar *s) { return s ? QByteArray(reinterpret_cast<const char *>(s)) : QByteArray(); }

    void name(const xmlNs *ns, const xmlChar *local)
    {
        if (ns && ns->prefix) {
            m_out->append(reinterpret_cast<const char *>(ns->prefix));
            m_out->append(':');
        }
        m_out->append(reinterpret_cast<const char *>(local));
    }

    // Canonical escaping: text escapes & < > and CR, attributes escape & < " TAB LF CR. Runs
    // between replacements go in one append: text "a<b\r" becomes "a&lt;b&#xD;".
    void escaped(const xmlChar *s, bool attribute)
    {
        if (!s)
            return;
        const char *run = reinterpret_cast<const char *>(s);
        const char *p = run;
        for (; *p; ++p) {
            const char *replacement = nullptr;
            switch (*p) {
            case '&': replacement = "&amp;"; break;
            case '<': replacement = "&lt;"; break;
            case '>': replacement = attribute ? nullptr : "&gt;"; break;
            case '"': replacement = attribute ? "&quot;" : nullptr; break;
            case '\t': replacement = attribute ? "&#x9;" : nullptr; break;
            case '\n': replacement = attribute ? "&#xA;" : nullptr; break;
            case '\r': replacement = "&#xD;"; break;
            default: break;
            }
            if (replacement) {
                m_out->append(run, p - run);
                m_out->append(replacement);
                run = p + 1;
            }
        }
        m_out->append(run, p - run);
    }

    // The binding rendered for `prefix` by the nearest rendered ancestor (empty when none).
    QByteArray rendered(const QByteArray &prefix) const
    {
        // Searches newest first, so an inner redeclaration hides the outer one.
        for (qsizetype i = m_bindings.size() - 1; i >= 0; --i) {
            if (m_bindings[i].prefix == prefix)
                return m_bindings[i].href;
        }
        return {};
    }

    bool element(const xmlNode *e, const QList<Binding> *apexNamespaces)
    {
        // Bindings pushed by this element are dropped when it closes, so its siblings do not see
        // them.
        const qsizetype mark = m_bindings.size();
        m_out->append('<');
        name(e->ns, e->name);
        QList<Binding> declared;
        if (apexNamespaces) {
            for (const Binding &b : *apexNamespaces) {
                // At the apex an empty default declaration (xmlns="") is left out, as canonical
                // XML omits it when no default namespace is in scope.
                if (!b.href.isEmpty() || !b.prefix.isEmpty())
                    declared.append(b);
            }
        } else {
            // Below the apex only a declaration that changes what the parent rendered.
            for (const xmlNs *ns = e->nsDef; ns; ns = ns->next) {
                Binding b{text(ns->prefix), text(ns->href)};
                // A declaration matching what an ancestor rendered is superfluous: a child
                // redeclaring infNFe's default namespace emits nothing, and nor does xmlns=""
                // where no default was rendered.
                if (b.prefix == "xml" || rendered(b.prefix) == b.href)
                    continue;
                declared.append(b);
            }
            std::sort(declared.begin(), declared.end(), [](const Binding &a, const Binding &b) { return a.prefix < b.prefix; });
        }
        for (const Binding &b : std::as_const(declared)) {
            m_out->append(b.prefix.isEmpty() ? QByteArray(" xmlns=\"") : " xmlns:" + b.prefix + "=\"");
            escaped(reinterpret_cast<const xmlChar *>(b.href.constData()), true);
            m_out->append('"');
            m_bindings.append(b);
        }
        // Attributes by namespace URI (none first), then local name.
        QVarLengthArray<const xmlAttr *, 16> attributes;
        for (const xmlAttr *a = e->properties; a; a = a->next)
            attributes.append(a);
        // Attributes with no namespace sort first (empty URI), then by URI, then by local name.
        std::sort(attributes.begin(), attributes.end(), [](const xmlAttr *a, const xmlAttr *b) {
            const char *ua = a->ns && a->ns->href ? reinterpret_cast<const char *>(a->ns->href) : "";
            const char *ub = b->ns && b->ns->href ? reinterpret_cast<const char *>(b->ns->href) : "";
            if (const int c = std::strcmp(ua, ub); c != 0)
                return c < 0;
            return std::strcmp(reinterpret_cast<const char *>(a->name), reinterpret_cast<const char *>(b->name)) < 0;
        });
        for (const xmlAttr *a : attributes) {
            m_out->append(' ');
            name(a->ns, a->name);
            m_out->append("=\"");
            // An attribute value holding anything but text, such as an entity reference, gives
            // false and leaves the decision to xmlsec.
            for (const xmlNode *v = a->children; v; v = v->next) {
                if (v->type != XML_TEXT_NODE)
                    return false;
                escaped(v->content, true);
            }
            m_out->append('"');
        }
        m_out->append('>');
        // Comments are dropped, CDATA is rendered as escaped text and processing instructions are
        // kept; any other node type gives false.
        for (const xmlNode *c = e->children; c; c = c->next) {
            switch (c->type) {
            case XML_ELEMENT_NODE:
                if (!element(c, nullptr))
                    return false;
                break;
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                escaped(c->content, false);
                break;
            case XML_COMMENT_NODE:
                break;
            case XML_PI_NODE:
                m_out->append("<?");
                m_out->append(reinterpret_cast<const char *>(c->name));
                if (c->content && *c->content) {
                    m_out->append(' ');
                    m_out->append(reinterpret_cast<const char *>(c->content));
                }
                m_out->append("?>");
                break;
            default:
                return false;
            }
        }
        m_out->append("</");
        name(e->ns, e->name);
        m_out->append('>');
        m_bindings.resize(mark);
        return true;
    }

    QByteArray *m_out = nullptr;
    QList<Binding> m_bindings; // rendered by the open elements, outermost first
};

// The check without xmlsec, for the common case of a signature that holds: true only when the
// digest of the canonical infNFe is the DigestValue and the SignatureValue verifies over the
// canonical SignedInfo. Anything else (false) goes to xmlsec, whose answer stands.
bool holdsFast(const xmlNode *inf, const xmlNode *signature, EVP_PKEY *publicKey, const QByteArray &digestValue)
{
    // Says nothing about why it fails; xmlsec then decides and gives the reason. The Signature was
    // found as a child of the NFe, beside infNFe, so the enveloped transform removes nothing from
    // infNFe and canonicalizing infNFe alone gives the signed content.
    Canonicalizer c14n;
    QByteArray signedContent;
    // Room reserved up front to cut reallocation while a typical note is rendered.
    signedContent.reserve(64 * 1024);
    if (!c14n.run(inf, signedContent))
        return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // SHA-1 of the canonical infNFe, compared with the decoded DigestValue; a DigestValue that is
    // not base64 decodes empty and so never matches.
    if (EVP_Digest(signedContent.constData(), size_t(signedContent.size()), digest, &digestLength, EVP_sha1(), nullptr) != 1
        || QByteArray(reinterpret_cast<const char *>(digest), int(digestLength)) != decodeBase64(digestValue)) {
        ERR_clear_error();
        return false;
    }
    QByteArray info;
    // run resets its state, so the same instance serves again; namespaces in scope from the NFe
    // are rendered on SignedInfo as canonical XML requires.
    if (!c14n.run(dsigChild(signature, "SignedInfo"), info))
        return false;
    bool tooLong = false;
    // An oversized or non-base64 SignatureValue gives empty, and then ok is false.
    const QByteArray value = decodeBase64(content(dsigChild(signature, "SignatureValue"), kMaxValueChars, &tooLong));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    const bool ok = md && !value.isEmpty() && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha1(), nullptr, publicKey) == 1
                    && EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char *>(value.constData()), size_t(value.size()),
                                        reinterpret_cast<const unsigned char *>(info.constData()), size_t(info.size()))
                           == 1;
    ERR_clear_error();
    return ok;
}

} // namespace

// Valid and NotChecked give empty text, so nothing is shown for them.
QString signatureStateText(SignatureState state)
{
    switch (state) {
    case SignatureState::Invalid:
        return QStringLiteral("assinatura inválida");
    case SignatureState::Missing:
        return QStringLiteral("sem assinatura");
    case SignatureState::Valid:
    case SignatureState::NotChecked:
        break;
    }
    return {};
}

SignatureCheck verifyNFeSignature(xmlNode *nfe, const NFeProtocol &protocol)
{
    // The document is needed for its ID table, which the reference is resolved through.
    if (!nfe || !nfe->doc)
        return invalid(QStringLiteral("NF-e ilegível"));
    // Only Signatures that are direct children of the NFe count; one anywhere else leaves the NFe
    // Missing.
    const QList<xmlNode *> signatures = dsigChildren(nfe, "Signature");
    if (signatures.isEmpty())
        return {SignatureState::Missing, QStringLiteral("a NF-e não tem assinatura digital")};
    if (signatures.size() > 1)
        return invalid(QStringLiteral("a NF-e tem %1 assinaturas; uma NF-e tem uma só").arg(signatures.size()));
    xmlNode *signature = signatures.first();

    // The infNFe the reader read is the NFe's only one: a second one would be a note nobody reads.
    xmlNode *inf = nullptr;
    int infCount = 0;
    // Counts infNFe children in the NF-e namespace or in none, as the reader accepts them.
    for (xmlNode *c = nfe->children; c; c = c->next) {
        if (isNamed(c, "infNFe") && inNFeNamespace(c)) {
            if (!inf)
                inf = c;
            ++infCount;
        }
    }
    if (infCount != 1)
        return invalid(QStringLiteral("a NF-e tem %1 grupos infNFe; a assinatura vale para um só").arg(infCount));
    // The attribute node itself is needed to register it as an ID below.
    xmlAttr *idAttr = xmlHasNsProp(inf, BAD_CAST "Id", nullptr);
    const QByteArray id = attribute(inf, "Id");
    if (!idAttr || id.isEmpty())
        return invalid(QStringLiteral("infNFe sem Id"));

    if (const QString problem = profileProblem(dsigChild(signature, "SignedInfo"), "#" + id); !problem.isEmpty())
        return invalid(problem);

    bool tooLong = false;
    const xmlNode *certificateNode = dsigChild(dsigChild(dsigChild(signature, "KeyInfo"), "X509Data"), "X509Certificate");
    if (!certificateNode)
        return invalid(QStringLiteral("a assinatura não traz o certificado de quem assinou (X509Certificate)"));
    const QByteArray certificateText = content(certificateNode, kMaxCertificateChars, &tooLong);
    if (tooLong)
        return invalid(QStringLiteral("certificado da assinatura grande demais (mais de %1 KB)").arg(kMaxCertificateChars / 1024));
    QString keyProblem;
    QByteArray certificateCnpj;
    // Frees the reference publicKeyOf handed over on every return path below.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(publicKeyOf(certificateText, &keyProblem, &certificateCnpj), EVP_PKEY_free);
    if (!key)
        return invalid(keyProblem);
    EVP_PKEY *publicKey = key.get();
    (void)content(dsigChild(signature, "SignatureValue"), kMaxValueChars, &tooLong);
    if (tooLong)
        return invalid(QStringLiteral("valor da assinatura (SignatureValue) grande demais"));
    const QByteArray digestValue
        = content(dsigChild(dsigChild(dsigChild(signature, "SignedInfo"), "Reference"), "DigestValue"), kMaxValueChars, &tooLong);
    if (tooLong)
        return invalid(QStringLiteral("DigestValue grande demais"));

    // The reference resolves through the tree's IDs: the infNFe's Id is registered for the check,
    // and an Id another element already declared (xml:id) makes the reference ambiguous.
    xmlDoc *doc = nfe->doc;
    // An Id already in the table for another attribute would make "#Id" resolve to that element.
    const xmlAttr *known = xmlGetID(doc, BAD_CAST id.constData());
    if (known && known != idAttr)
        return invalid(QStringLiteral("outro elemento do arquivo declara o Id do infNFe (%1)").arg(shown(id)));
    // Registered only when absent and removed after the check, so the document's ID table ends as
    // it began whatever the result.
    const bool added = !known;
    if (added && !xmlAddID(nullptr, doc, BAD_CAST id.constData(), idAttr))
        return invalid(QStringLiteral("o Id do infNFe não pôde ser registrado (%1)").arg(shown(id)));
    // The fast check first; when it gives false, xmlsec's answer stands, Valid included.
    SignatureCheck result = holdsFast(inf, signature, publicKey, digestValue) ? SignatureCheck{SignatureState::Valid, {}}
                                                                               : verifyWithXmlsec(signature, publicKey);
    if (added)
        xmlRemoveID(doc, idAttr);
    if (result.state != SignatureState::Valid)
        return result;

    // The authority authorises only notes signed by a certificate of the issuer's own company (the
    // same CNPJ root): a company certificate of another one signed this copy.
    const QByteArray issuer = id.mid(3 + 6, 14); // the key's issuer CNPJ (or CPF padded with zeros)
    // Compares the 8-character CNPJ root: certificate 12345678000199 and issuer 12345678000280
    // agree. Skipped when the certificate names no CNPJ.
    if (!certificateCnpj.isEmpty() && issuer.size() == 14 && certificateCnpj.left(8) != issuer.left(8))
        return invalid(QStringLiteral("assinada com o certificado de outra empresa (CNPJ %1; o emitente é %2)")
                           .arg(QString::fromLatin1(certificateCnpj), shown(issuer)));

    if (protocol.present) {
        // chNFe carries no "NFe" prefix, so the prefix is cut before comparing.
        const QString key = QString::fromUtf8(id.startsWith("NFe") ? id.mid(3) : id);
        if (!protocol.chNFe.isEmpty() && protocol.chNFe != key)
            return invalid(QStringLiteral("o protocolo de autorização é de outra NF-e (chNFe %1)").arg(protocol.chNFe.left(44)));
        // Both values are decoded before comparing, so breaks and blanks in either base64 text do
        // not matter; an empty chNFe or digVal skips its check.
        if (!protocol.digVal.isEmpty() && decodeBase64(protocol.digVal.toLatin1()) != decodeBase64(digestValue))
            return invalid(QStringLiteral("o digVal do protocolo de autorização (%1) difere do DigestValue da assinatura (%2)")
                               .arg(protocol.digVal.left(60), shown(digestValue.trimmed())));
    }
    return result;
}

} // namespace kesta::documents
