/*
 * Builds SOAP 1.2 request envelopes, turns them into the bytes to send, and pulls a result element
 * out of a service's answer. extractResult parses the answer only to learn whether an element is
 * there and under which prefix. It then cuts the content out of the raw answer text with regular
 * expressions, so the caller gets exactly the characters the service sent.
 */
#include "retrieval/soapenvelope.h"

#include "retrieval/safexml.h"

#include <QRegularExpression>

#include <libxml/tree.h>

namespace kesta::retrieval {

namespace {

// Depth-first search in pre-order: each element's subtree is searched before its next sibling.
// Only the local name is compared (n->name has no prefix), ignoring ASCII case, so "retConsSitNFe"
// finds <ns2:RETCONSSITNFE>.
const xmlNode *findElement(const xmlNode *node, const QByteArray &name)
{
    for (const xmlNode *n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        if (xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar *>(name.constData())) == 0)
            return n;
        if (const xmlNode *found = findElement(n->children, name))
            return found;
    }
    return nullptr;
}

Error noAnswer(const QByteArray &answer)
{
    QString text = QStringLiteral("Erro ao obter resposta do webservice.");
    if (!answer.isEmpty())
        text += QStringLiteral("\r\n") + QString::fromUtf8(answer);
    return makeError(QStringLiteral("retrieval.answer"), text);
}

} // namespace

QString buildEnvelope(const QString &bodyElement, const QString &nameSpace, const QString &dataMessage)
{
    return QStringLiteral("<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                          "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\">"
                          "<soap12:Body>")
        + QLatin1Char('<') + bodyElement + QStringLiteral(" xmlns=\"") + nameSpace + QStringLiteral("\">") + dataMessage
        + QStringLiteral("</") + bodyElement + QLatin1Char('>') + QStringLiteral("</soap12:Body></soap12:Envelope>");
}

QByteArray envelopeBytes(const QString &envelope)
{
    // The signature check comes first, so a signed envelope never gets a declaration added, even
    // when it has none.
    if (envelope.contains(QLatin1String("<signature"), Qt::CaseInsensitive))
        return envelope.toUtf8();
    static const QRegularExpression declaresUtf8(QStringLiteral("encoding\\s*=\\s*[\"']utf-8[\"']"),
                                                 QRegularExpression::CaseInsensitiveOption);
    // Only the first 50 characters count: a UTF-8 declaration is seen only where it opens the
    // envelope.
    if (declaresUtf8.match(envelope.left(50)).hasMatch())
        return envelope.toUtf8();
    return QByteArray(kXmlDeclaration) + envelope.toUtf8();
}

Result<QString> extractResult(const QByteArray &answer, const QStringList &names)
{
    // No network, no DTD, no entity expansion.
    const Result<xml::Document> doc = xml::Document::parse(answer, kMaxAnswerBytes);
    if (!doc)
        return noAnswer(answer);

    const QString text = QString::fromUtf8(answer);
    for (const QString &name : names) {
        const xmlNode *element = findElement(doc->root(), name.toUtf8());
        if (!element)
            continue;
        // The element is known to be there: take its text from the answer itself, so the content is
        // handed on byte for byte (signed documents inside stay verifiable).
        const QString qualified = QRegularExpression::escape(
            (element->ns && element->ns->prefix ? QString::fromUtf8(reinterpret_cast<const char *>(element->ns->prefix)) + QLatin1Char(':')
                                                : QString())
            + QString::fromUtf8(reinterpret_cast<const char *>(element->name)));
        const QRegularExpression open(QLatin1Char('<') + qualified + QStringLiteral("(\\s[^>]*)?>"),
                                      QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch start = open.match(text);
        // The first opening tag of that name in the text is taken. A self-closed element (<x />)
        // has no content. This, a missing closing tag or empty content ends the search over names
        // at once, without trying the next name.
        if (!start.hasMatch() || start.captured(0).endsWith(QLatin1String("/>")))
            break;
        const QRegularExpression close(QStringLiteral("</") + qualified + QStringLiteral("\\s*>"),
                                       QRegularExpression::CaseInsensitiveOption);
        const QRegularExpressionMatch end = close.match(text, start.capturedEnd());
        if (!end.hasMatch())
            break;
        const QString content = text.mid(start.capturedEnd(), end.capturedStart() - start.capturedEnd()).trimmed();
        if (content.isEmpty())
            break;
        return content;
    }
    return noAnswer(answer);
}

} // namespace kesta::retrieval
