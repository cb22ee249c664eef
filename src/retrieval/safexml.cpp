/*
 * Parses outside XML with libxml2 under limits and offers small lookups over the tree. parse
 * refuses documents that are too large, empty or carry a DOCTYPE, and hands back a Document that
 * owns the libxml2 tree through a deleter calling xmlFreeDoc. The free functions take Node
 * pointers into that tree and stay valid only while its Document lives. A null node gives a null
 * result or an empty string everywhere.
 */
#include "retrieval/safexml.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>

#include <cstring>

namespace kesta::retrieval::xml {

void Document::Free::operator()(_xmlDoc *doc) const
{
    xmlFreeDoc(doc);
}

Document::~Document() = default;

Result<Document> Document::parse(QByteArrayView data, qsizetype maxBytes)
{
    // The size test comes first, so an oversized input is rejected without scanning it.
    if (data.size() > maxBytes) {
        return makeError(QStringLiteral("xml.too_large"), QStringLiteral("Documento XML grande demais."),
                         QStringLiteral("%1 bytes, limite %2").arg(data.size()).arg(maxBytes));
    }
    if (data.isEmpty())
        return makeError(QStringLiteral("xml.empty"), QStringLiteral("Documento XML vazio."));
    // Refused before parsing, so no entity declaration is ever read.
    if (QByteArrayView(data).indexOf(QByteArrayView("<!DOCTYPE")) >= 0)
        return makeError(QStringLiteral("xml.doctype"), QStringLiteral("XML com DOCTYPE não é aceito."));

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt)
        return makeError(QStringLiteral("xml.memory"), QStringLiteral("Sem memória para ler o XML."));
    // No XML_PARSE_NOENT (entities stay unexpanded), no XML_PARSE_DTDLOAD, no XML_PARSE_HUGE.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, data.data(), int(data.size()), nullptr, nullptr, options);
    QString detail;
    // The detail carries the parser's message and line, or a generic syntax error when libxml2
    // gives no message.
    if (!doc) {
        const xmlError *err = xmlCtxtGetLastError(ctxt);
        detail = err && err->message ? QString::fromUtf8(err->message).trimmed() : QStringLiteral("erro de sintaxe");
        if (err)
            detail += QStringLiteral(" (linha %1)").arg(err->line);
    }
    // The context is freed on both paths; the document, when parsed, outlives it.
    xmlFreeParserCtxt(ctxt);
    if (!doc)
        return makeError(QStringLiteral("xml.malformed"), QStringLiteral("XML mal formado."), detail);

    Document result;
    // The tree is owned by result before the checks below, so each early return frees it.
    result.m_doc.reset(doc);
    // A second DOCTYPE check on the parsed tree, for a declaration the byte scan did not see.
    if (doc->intSubset || doc->extSubset)
        return makeError(QStringLiteral("xml.doctype"), QStringLiteral("XML com DOCTYPE não é aceito."));
    if (!xmlDocGetRootElement(doc))
        return makeError(QStringLiteral("xml.empty"), QStringLiteral("Documento XML vazio."));
    return result;
}

Node *Document::root() const
{
    return m_doc ? xmlDocGetRootElement(m_doc.get()) : nullptr;
}

QString localName(const Node *node)
{
    return node && node->name ? QString::fromUtf8(reinterpret_cast<const char *>(node->name)) : QString();
}

QString namespaceUri(const Node *node)
{
    return node && node->ns && node->ns->href ? QString::fromUtf8(reinterpret_cast<const char *>(node->ns->href)) : QString();
}

// Only element nodes match, compared by local name without namespace.
static bool isElement(const Node *n, const char *name)
{
    return n->type == XML_ELEMENT_NODE && n->name && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// Only direct children are searched and the first match is returned.
Node *child(const Node *parent, const char *name)
{
    if (!parent)
        return nullptr;
    for (Node *n = parent->children; n; n = n->next) {
        if (isElement(n, name))
            return n;
    }
    return nullptr;
}

QList<Node *> children(const Node *parent, const char *name)
{
    QList<Node *> list;
    if (!parent)
        return list;
    for (Node *n = parent->children; n; n = n->next) {
        if (isElement(n, name))
            list.append(n);
    }
    return list;
}

// Walks one child level per step. For "ide/dhEmi", child "ide" is found first, then its first
// child "dhEmi". An empty step, as from a leading or doubled slash, or a step of 64 characters or
// more gives nullptr.
Node *path(const Node *from, const char *slashSeparated)
{
    const Node *current = from;
    const char *p = slashSeparated;
    char step[64];
    while (current && *p) {
        const char *slash = std::strchr(p, '/');
        const size_t len = slash ? size_t(slash - p) : std::strlen(p);
        if (len == 0 || len >= sizeof step)
            return nullptr;
        std::memcpy(step, p, len);
        step[len] = '\0';
        current = child(current, step);
        p += len + (slash ? 1 : 0);
    }
    return const_cast<Node *>(current);
}

// Depth-first in document order, starting with from itself and descending only into elements. On a
// dead end it climbs to the nearest ancestor with a next sibling, and it stops once the climb gets
// back to from, so from's own siblings are never searched.
Node *findFirst(Node *from, const char *name)
{
    // Iterative walk: depth of outside documents must not exhaust the stack.
    Node *n = from;
    while (n) {
        if (isElement(n, name))
            return n;
        if (n->children && n->type == XML_ELEMENT_NODE) {
            n = n->children;
            continue;
        }
        while (n && n != from && !n->next)
            n = n->parent;
        if (!n || n == from)
            return nullptr;
        n = n->next;
    }
    return nullptr;
}

// The content joins the text of all descendants; the buffer from libxml2 is freed after copying.
QString text(const Node *node)
{
    if (!node)
        return {};
    xmlChar *content = xmlNodeGetContent(node);
    const QString s = QString::fromUtf8(reinterpret_cast<const char *>(content));
    xmlFree(content);
    return s;
}

QString text(const Node *from, const char *slashSeparated)
{
    return text(path(from, slashSeparated));
}

// A missing attribute gives an empty string.
QString attribute(const Node *node, const char *name)
{
    if (!node)
        return {};
    xmlChar *value = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    const QString s = QString::fromUtf8(reinterpret_cast<const char *>(value));
    xmlFree(value);
    return s;
}

// Dumps the node and its descendants with no indentation or added formatting, in the encoding of
// its document.
QByteArray serialize(const Node *node)
{
    if (!node)
        return {};
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, node->doc, const_cast<Node *>(node), 0, 0);
    QByteArray out(reinterpret_cast<const char *>(xmlBufferContent(buf)), xmlBufferLength(buf));
    xmlBufferFree(buf);
    return out;
}

} // namespace kesta::retrieval::xml
