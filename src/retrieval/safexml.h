#pragma once

#include "common/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <memory>

struct _xmlDoc;
struct _xmlNode;

// Reading XML that comes from outside (service answers, delivered documents): no network, no
// DTD, no entity expansion, a size limit. Elements are found by local name, so prefixed and
// unprefixed forms of the same answer read alike.
namespace kesta::retrieval::xml {

using Node = _xmlNode;

class Document
{
public:
    Document() = default;
    Document(Document &&) noexcept = default;
    Document &operator=(Document &&) noexcept = default;
    ~Document();

    // Parses at most maxBytes of input; a DOCTYPE is refused.
    static Result<Document> parse(QByteArrayView data, qsizetype maxBytes = 32 * 1024 * 1024);

    Node *root() const;
    bool isNull() const { return !m_doc; }

private:
    struct Free
    {
        void operator()(_xmlDoc *doc) const;
    };
    std::unique_ptr<_xmlDoc, Free> m_doc;
};

QString localName(const Node *node);
// The element's namespace name; empty for none.
QString namespaceUri(const Node *node);
// The first element child with that local name, or nullptr.
Node *child(const Node *parent, const char *name);
QList<Node *> children(const Node *parent, const char *name);
// Follows a path of local names ("emit/CNPJ"); nullptr when a step is missing.
Node *path(const Node *from, const char *slashSeparated);
// The element itself or the first descendant (depth first) with that local name.
Node *findFirst(Node *from, const char *name);
// Text content with character references decoded; empty for nullptr.
QString text(const Node *node);
QString text(const Node *from, const char *slashSeparated);
QString attribute(const Node *node, const char *name);
// The element serialised as it stands (no declaration, no reformatting).
QByteArray serialize(const Node *node);

} // namespace kesta::retrieval::xml
