/*
 * Reads NF-e XML from a file or byte array into NFeDocument values, with limits on size and
 * structure. readNFeFile reads the bytes and hands them to readNFeText. readNFeText converts the
 * text to UTF-8 and runs scanTags, a byte-level scan that finds each top-level element and the
 * byte range of each NFe and nfeProc. Those ranges are checked against the budgets before libxml2
 * parses anything. Each top-level element that holds an NFe is then streamed through an
 * xmlTextReader, and only NFe/nfeProc subtrees are expanded into trees for readDocument. The
 * scan's marks are consumed in document order and must line up one to one with the NFe elements
 * the parser finds.
 */
#include "documents/nfereader.h"
#include "documents/nfesignature.h"

#include "common/accesskey.h"
#include "common/xmlstorepath.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace kesta::documents {

// Converts the text of ide.tpNF to an int; an empty or non-integer value gives -1, so "1" yields 1
// and "" yields -1.
int NFeDocument::tpNFNumber() const
{
    bool ok = false;
    const int v = ide.tpNF.toInt(&ok);
    return ok ? v : -1;
}

namespace {

// Parser options: no network, no DTD loading, no entity substitution, no huge-document mode.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA;
// Caps the open-element stack in scanTags; a deeper nesting marks the scan incomplete, which
// readNFeText reports as malformed XML. Because the parser only sees text that passed the scan,
// this also bounds the recursion in collectNFe.
constexpr int kMaxDepth = 256;

// Shorthand over makeError taking the error code as a Latin-1 C string; detail is empty unless
// given.
Error err(const char *code, const QString &message, const QString &detail = {})
{
    return makeError(QString::fromLatin1(code), message, detail);
}

// ---------------------------------------------------------------------------------------------
// Tag scan. libxml2 tells us nothing about byte offsets, so a light scan over the raw text finds
// where each top-level element and each NFe/nfeProc begins and ends. The scan only has to be
// right for well-formed text: every part it marks is then parsed by libxml2, which decides.

enum class Kind { Other, NFe, NfeProc };

// One NFe or nfeProc found by the scan, with its byte range in the UTF-8 text and its element
// counts. The counts let readNFeText apply the per-document budgets before the parser builds a
// tree.
struct Mark
{
    qsizetype begin = 0;
    // Stays -1 until the matching closing tag is seen; readNFeText rejects incomplete scans, so
    // every mark it uses has end set.
    qsizetype end = -1; // one past the closing '>'
    qsizetype startTagEnd = 0;
    // Index into Scan::tops, used by readNFeText to match marks to the top-level element being
    // parsed.
    int top = 0;        // index of the top-level element holding it
    int proc = -1;      // NFe only: index into procs of the nfeProc that is its parent
    qint64 elementsBefore = 0; // elements opened before this one
    // Derived at the closing tag as the running count minus elementsBefore. For example, if an NFe
    // opens after 3 elements and the count is 10 when it closes, elements is 7.
    qint64 elements = 0;       // elements it holds, itself included
};

// Byte range of one root-level element; end is set at once for a self-closing element, otherwise
// when the stack empties at its closing tag.
struct TopLevel
{
    qsizetype begin = 0;
    qsizetype end = -1;
};

// Result of scanTags. complete is false when the scan stopped at a fault or left elements open.
// forbidden flags a `<!` declaration, closedNFe is set once any NFe closing tag matched, and
// tooManyTops is set past kMaxTopLevel.
struct Scan
{
    QList<TopLevel> tops;
    QList<Mark> nfes;
    QList<Mark> procs;
    bool complete = true;
    bool forbidden = false;
    bool closedNFe = false;
    bool tooManyTops = false;
};

// Separate top-level elements are kept apart (a file may hold documents one after another); a
// file of millions of them is no file of NF-e.
constexpr qsizetype kMaxTopLevel = 100000;

// Slice that tolerates bounds: a pos at or past the end gives an empty view, and a negative len or
// one running past the end gives the rest. With size 10, pos 8 and len 5 it returns 2 bytes.
QByteArrayView sub(QByteArrayView v, qsizetype pos, qsizetype len = -1)
{
    if (pos >= v.size())
        return {};
    return len < 0 || pos + len > v.size() ? v.sliced(pos) : v.sliced(pos, len);
}

// Drops everything up to the last colon, so "n:NFe" gives "NFe" and a name without a prefix comes
// back unchanged.
QByteArrayView localName(QByteArrayView qname)
{
    const qsizetype colon = qname.lastIndexOf(':');
    return colon < 0 ? qname : qname.sliced(colon + 1);
}

// Matches on the local name only, so any prefix counts; the namespace is checked later on the
// parsed nodes by checkNFeElement and inNFeNamespace.
Kind kindOf(QByteArrayView qname)
{
    const QByteArrayView local = localName(qname);
    if (local == "NFe")
        return Kind::NFe;
    if (local == "nfeProc")
        return Kind::NfeProc;
    return Kind::Other;
}

// Walks from one '<' to the next, skipping processing instructions, comments and CDATA whole. Open
// elements are kept on a stack, and each closing tag must match the top of the stack. Every fault
// returns at once with the flags set so far, so the fields of a stopped scan describe only the
// text before the fault.
Scan scanTags(QByteArrayView text)
{
    Scan scan;
    struct Open
    {
        QByteArrayView name;
        Kind kind;
        int mark;
    };
    QList<Open> stack;
    qint64 elements = 0;
    const char *p = text.data();
    const qsizetype n = text.size();
    // Returns -1 when the terminator is absent; each caller treats that as truncated text.
    auto find = [&](qsizetype from, const char *what) -> qsizetype {
        const qsizetype r = text.indexOf(QByteArrayView(what), from);
        return r;
    };
    qsizetype i = 0;
    while (i < n) {
        const void *lt = std::memchr(p + i, '<', size_t(n - i));
        if (!lt)
            break;
        // i now points at the '<', and rest starts with it, so the startsWith tests below classify
        // the construct.
        i = static_cast<const char *>(lt) - p;
        const QByteArrayView rest = sub(text, i);
        if (rest.startsWith("<?")) {
            const qsizetype k = find(i + 2, "?>");
            if (k < 0) { scan.complete = false; return scan; }
            i = k + 2;
        } else if (rest.startsWith("<!--")) {
            const qsizetype k = find(i + 4, "-->");
            if (k < 0) { scan.complete = false; return scan; }
            i = k + 3;
        } else if (rest.startsWith("<![CDATA[")) {
            const qsizetype k = find(i + 9, "]]>");
            if (k < 0) { scan.complete = false; return scan; }
            i = k + 3;
        } else if (rest.startsWith("<!")) {
            // DOCTYPE, ENTITY and the like: no NF-e has them, and they are how entity bombs and
            // external entities get in.
            scan.forbidden = true;
            return scan;
        } else if (rest.startsWith("</")) {
            const void *gt = std::memchr(p + i, '>', size_t(n - i));
            // A closing tag with no '>' before the end of the text means the text was cut off.
            if (!gt) { scan.complete = false; return scan; }
            const qsizetype k = static_cast<const char *>(gt) - p;
            // A closing tag with nothing open cannot match anything, so the scan stops as
            // incomplete.
            if (stack.isEmpty()) { scan.complete = false; return scan; }
            const Open open = stack.takeLast();
            // The name is compared byte for byte, prefix included, after trimming whitespace;
            // `<a:NFe>` closed by `</b:NFe>` stops the scan.
            if (sub(text, i + 2, k - i - 2).trimmed() != open.name) { scan.complete = false; return scan; }
            if (open.kind == Kind::NFe) {
                Mark &m = scan.nfes[open.mark];
                m.end = k + 1;
                m.elements = elements - m.elementsBefore;
                scan.closedNFe = true;
            } else if (open.kind == Kind::NfeProc) {
                Mark &m = scan.procs[open.mark];
                m.end = k + 1;
                m.elements = elements - m.elementsBefore;
            }
            // The stack is empty again, so the element just closed was top-level, and its range
            // ends here.
            if (stack.isEmpty())
                scan.tops.last().end = k + 1;
            i = k + 1;
        } else {
            // Finds the '>' that ends the start tag while tracking quotes, so a '>' inside an
            // attribute value does not end it. In `<a x="1>2">` the tag ends at the last '>'.
            qsizetype k = i + 1;
            char quote = 0;
            for (; k < n; ++k) {
                const char c = p[k];
                if (quote) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (k >= n) { scan.complete = false; return scan; }
            // The name runs from after '<' up to the first '/' or whitespace, or up to the closing
            // '>' at k.
            qsizetype nameEnd = i + 1;
            while (nameEnd < k && p[nameEnd] != '/' && p[nameEnd] != ' ' && p[nameEnd] != '\t' && p[nameEnd] != '\n'
                   && p[nameEnd] != '\r')
                ++nameEnd;
            const QByteArrayView name = sub(text, i + 1, nameEnd - i - 1);
            // A '/' just before '>' marks a self-closing element: it is counted and may open a
            // top-level range, but it gets no stack entry and no mark.
            const bool selfClosing = p[k - 1] == '/';
            if (stack.isEmpty()) {
                // The limit is tested before the new top-level element is added, so at most
                // kMaxTopLevel ranges are ever kept.
                if (scan.tops.size() >= kMaxTopLevel) { scan.tooManyTops = true; return scan; }
                scan.tops.append(TopLevel{i, selfClosing ? k + 1 : -1});
            }
            // before is the count of earlier elements; the increment counts this element too,
            // which is why Mark::elements includes the element itself.
            const qint64 before = elements++;
            if (!selfClosing) {
                if (stack.size() >= kMaxDepth) { scan.complete = false; return scan; }
                const Kind kind = kindOf(name);
                int mark = -1;
                // Fields in declaration order: begin, end (-1 until closed), startTagEnd, top,
                // proc, elementsBefore and elements.
                Mark m{i, -1, k + 1, int(scan.tops.size() - 1), -1, before, 0};
                if (kind == Kind::NFe) {
                    // An NFe is linked to an nfeProc only when that nfeProc is its direct parent
                    // on the stack.
                    if (!stack.isEmpty() && stack.last().kind == Kind::NfeProc)
                        m.proc = stack.last().mark;
                    mark = int(scan.nfes.size());
                    scan.nfes.append(m);
                } else if (kind == Kind::NfeProc) {
                    mark = int(scan.procs.size());
                    scan.procs.append(m);
                }
                stack.append(Open{name, kind, mark});
            }
            i = k + 1;
        }
    }
    // Elements still open when the text runs out mean it was truncated.
    if (!stack.isEmpty())
        scan.complete = false;
    return scan;
}

// ---------------------------------------------------------------------------------------------
// Encoding: everything below works on UTF-8. A file in another declared encoding (or UTF-16 with
// a byte-order mark) is turned into UTF-8 first and loses its declaration; the characters, and so
// the canonical form a signature covers, stay the same.

Result<QByteArray> toUtf8(const QByteArray &input)
{
    // A UTF-8 byte-order mark is dropped; the rest is already UTF-8.
    if (input.startsWith("\xEF\xBB\xBF"))
        return input.mid(3);
    // UTF-16 with either byte-order mark is decoded and re-encoded as UTF-8. Its XML declaration
    // is removed because it would still name an encoding the bytes no longer have.
    if (input.startsWith("\xFF\xFE") || input.startsWith("\xFE\xFF")) {
        QStringDecoder dec(QStringDecoder::Utf16, QStringDecoder::Flag::Stateless);
        QString s = dec(input);
        if (dec.hasError())
            return err(nfeerror::Malformed, QStringLiteral("XML inválido: texto UTF-16 com caracteres inválidos."));
        QByteArray out = s.toUtf8();
        if (out.startsWith("\xEF\xBB\xBF"))
            out.remove(0, 3);
        if (out.startsWith("<?xml")) {
            const qsizetype end = out.indexOf("?>");
            if (end > 0)
                out.remove(0, end + 2);
        }
        return out;
    }
    // With no XML declaration the text is taken as UTF-8 as it stands.
    if (!input.startsWith("<?xml"))
        return input;
    const qsizetype end = input.indexOf("?>");
    // The declaration must close within the first 300 bytes; otherwise the input is returned
    // untouched.
    if (end < 0 || end > 300)
        return input;
    static const QRegularExpression encodingRe(QStringLiteral("encoding\\s*=\\s*[\"']([A-Za-z0-9._:-]+)[\"']"));
    const auto m = encodingRe.match(QString::fromLatin1(input.left(end)));
    if (!m.hasMatch())
        return input;
    const QString enc = m.captured(1).toLower();
    if (enc == QLatin1String("utf-8") || enc == QLatin1String("utf8"))
        return input;
    // The decoder is looked up by the declared name, and a name Qt does not know is an error.
    // Decoding starts just after "?>", so the declaration is dropped from the UTF-8 result.
    QStringDecoder dec(enc.toLatin1().constData(), QStringDecoder::Flag::Stateless);
    if (!dec.isValid())
        return err(nfeerror::Malformed, QStringLiteral("XML inválido: codificação não suportada (%1).").arg(enc));
    const QString s = dec(sub(QByteArrayView(input), end + 2));
    if (dec.hasError())
        return err(nfeerror::Malformed, QStringLiteral("XML inválido: caracteres inválidos para a codificação %1.").arg(enc));
    return s.toUtf8();
}

// ---------------------------------------------------------------------------------------------
// DOM helpers

const char kDsigNamespace[] = "http://www.w3.org/2000/09/xmldsig#";

// True only for an exact href match; a node with no namespace or no href is never in href.
bool hasNamespace(const xmlNode *n, const char *href)
{
    return n->ns && n->ns->href && std::strcmp(reinterpret_cast<const char *>(n->ns->href), href) == 0;
}

// Compares libxml2's name field, which holds the local name without its prefix; a null node or a
// non-element gives false.
bool isNamed(const xmlNode *n, const char *name)
{
    return n && n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char *>(n->name), name) == 0;
}

// An element of the layout: its name, in the NF-e namespace or in none. An element of the same
// name in another namespace is someone else's.
bool isElement(const xmlNode *n, const char *name)
{
    return isNamed(n, name) && inNFeNamespace(n);
}

// First direct child with this name in the XML-DSig namespace, or null; a null parent gives null.
xmlNode *dsigChild(const xmlNode *n, const char *name)
{
    if (!n)
        return nullptr;
    for (xmlNode *c = n->children; c; c = c->next) {
        if (isNamed(c, name) && hasNamespace(c, kDsigNamespace))
            return c;
    }
    return nullptr;
}

// First direct child with this name in the NF-e namespace or in none. A null parent gives null, so
// lookups can be chained, and a chain yields null at the first missing step.
xmlNode *child(const xmlNode *n, const char *name)
{
    if (!n)
        return nullptr;
    for (xmlNode *c = n->children; c; c = c->next) {
        if (isElement(c, name))
            return c;
    }
    return nullptr;
}

// Returns the first element child, but only if it is in the NF-e namespace; a foreign first child
// gives null and no later sibling is searched. It serves groups such as ICMS, PIS and COFINS,
// whose single child element has a varying name.
xmlNode *firstElement(const xmlNode *n)
{
    if (!n)
        return nullptr;
    for (xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            return inNFeNamespace(c) ? c : nullptr;
    }
    return nullptr;
}

// A single text child is read directly. Any other content goes through xmlNodeGetContent, which
// joins the text of all descendants and must be freed. The result is trimmed either way, and a
// null or empty node gives an empty string.
QString text(const xmlNode *n)
{
    if (!n)
        return {};
    const xmlNode *c = n->children;
    if (!c)
        return {};
    if (!c->next && c->type == XML_TEXT_NODE)
        return QString::fromUtf8(reinterpret_cast<const char *>(c->content)).trimmed();
    xmlChar *s = xmlNodeGetContent(n);
    QString r = QString::fromUtf8(reinterpret_cast<const char *>(s)).trimmed();
    xmlFree(s);
    return r;
}

// Text of the named child, or an empty string when that child is missing.
QString ct(const xmlNode *n, const char *name)
{
    return text(child(n, name));
}

// An exact decimal with the places written (2 to 10); zero when absent or not a number.
std::optional<Decimal> parseDecimal(const QString &t)
{
    // The scale starts at the count of digits after the dot, clamped to 2..10, and falls back
    // toward 0 until Decimal::parse accepts the text. "12.5" starts at scale 2, "7" starts at 2,
    // and a value with 12 decimals starts at 10. Empty text gives nullopt.
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype dot = t.indexOf(QLatin1Char('.'));
    const int places = dot < 0 ? 0 : int(t.size() - dot - 1);
    for (int scale = qBound(2, places, 10); scale >= 0; --scale) {
        if (auto d = Decimal::parse(t, scale))
            return d;
    }
    return std::nullopt;
}

Decimal dec(const xmlNode *n, const char *name)
{
    // A missing or unparseable value becomes a default-constructed Decimal.
    return parseDecimal(ct(n, name)).value_or(Decimal{});
}

QDateTime dateTimeOf(const QString &t)
{
    if (t.isEmpty())
        return {};
    // Exactly ten characters is read as an ISO date alone (YYYY-MM-DD) at midnight. Anything else
    // is parsed as an ISO date-time, offset included; invalid text gives a null QDateTime.
    if (t.size() == 10) {
        const QDate d = QDate::fromString(t, Qt::ISODate);
        return d.isValid() ? QDateTime(d, QTime(0, 0)) : QDateTime();
    }
    return QDateTime::fromString(t, Qt::ISODate);
}

NFeAddress readAddress(const xmlNode *n)
{
    NFeAddress a;
    // A missing address group leaves every field empty.
    if (!n)
        return a;
    a.xLgr = ct(n, "xLgr");
    a.nro = ct(n, "nro");
    a.xCpl = ct(n, "xCpl");
    a.xBairro = ct(n, "xBairro");
    a.cMun = ct(n, "cMun");
    a.xMun = ct(n, "xMun");
    a.UF = ct(n, "UF");
    a.CEP = ct(n, "CEP");
    a.cPais = ct(n, "cPais");
    a.xPais = ct(n, "xPais");
    a.fone = ct(n, "fone");
    return a;
}

// The address is read from the child named by addressTag, since the issuer and the recipient use
// different tags; a null node gives an empty party.
NFeParty readParty(const xmlNode *n, const char *addressTag)
{
    NFeParty p;
    if (!n)
        return p;
    p.CNPJ = ct(n, "CNPJ");
    p.CPF = ct(n, "CPF");
    p.idEstrangeiro = ct(n, "idEstrangeiro");
    p.xNome = ct(n, "xNome");
    p.xFant = ct(n, "xFant");
    p.IE = ct(n, "IE");
    p.IEST = ct(n, "IEST");
    p.IM = ct(n, "IM");
    p.CNAE = ct(n, "CNAE");
    p.CRT = ct(n, "CRT");
    p.indIEDest = ct(n, "indIEDest");
    p.ISUF = ct(n, "ISUF");
    p.email = ct(n, "email");
    p.ender = readAddress(child(n, addressTag));
    return p;
}

void readIde(const xmlNode *n, NFeIde &ide)
{
    ide.cUF = ct(n, "cUF");
    ide.cNF = ct(n, "cNF");
    ide.natOp = ct(n, "natOp");
    ide.indPag = ct(n, "indPag");
    ide.mod = ct(n, "mod");
    ide.serie = ct(n, "serie");
    ide.nNF = ct(n, "nNF");
    // From 3.00 date and time travel together with their offset; before, as a date (and a
    // separate time of exit).
    if (xmlNode *dh = child(n, "dhEmi"))
        ide.dhEmi = dateTimeOf(text(dh));
    else
        ide.dhEmi = dateTimeOf(ct(n, "dEmi"));
    // dhSaiEnt wins when present. Otherwise dSaiEnt gives the date, and the separate hSaiEnt time
    // is applied only when both the date and the time are valid.
    if (xmlNode *dh = child(n, "dhSaiEnt")) {
        ide.dhSaiEnt = dateTimeOf(text(dh));
    } else if (xmlNode *d = child(n, "dSaiEnt")) {
        ide.dhSaiEnt = dateTimeOf(text(d));
        const QTime t = QTime::fromString(ct(n, "hSaiEnt"), Qt::ISODate);
        if (ide.dhSaiEnt.isValid() && t.isValid())
            ide.dhSaiEnt.setTime(t);
    }
    ide.tpNF = ct(n, "tpNF");
    ide.idDest = ct(n, "idDest");
    ide.cMunFG = ct(n, "cMunFG");
    ide.tpImp = ct(n, "tpImp");
    ide.tpEmis = ct(n, "tpEmis");
    ide.cDV = ct(n, "cDV");
    ide.tpAmb = ct(n, "tpAmb");
    ide.finNFe = ct(n, "finNFe");
    ide.indFinal = ct(n, "indFinal");
    ide.indPres = ct(n, "indPres");
    ide.procEmi = ct(n, "procEmi");
    ide.verProc = ct(n, "verProc");
    // Every NFref child is visited in document order; one without a refNFe, or with an empty one,
    // adds nothing.
    for (xmlNode *c = n->children; c; c = c->next) {
        if (isElement(c, "NFref")) {
            const QString ref = ct(c, "refNFe");
            if (!ref.isEmpty())
                ide.refNFe.append(ref);
        }
    }
}

void readTaxes(const xmlNode *imposto, NFeItemTaxes &t)
{
    if (!imposto)
        return;
    // Each tax group is read only when present; a missing group leaves its fields at their
    // defaults.
    t.vTotTrib = dec(imposto, "vTotTrib");
    if (xmlNode *icms = firstElement(child(imposto, "ICMS"))) {
        t.icmsOrig = ct(icms, "orig");
        t.icmsCst = ct(icms, "CST");
        // When CST is empty, the code is taken from CSOSN instead, so icmsCst holds one or the
        // other.
        if (t.icmsCst.isEmpty())
            t.icmsCst = ct(icms, "CSOSN");
        t.icmsVBC = dec(icms, "vBC");
        t.icmsPICMS = dec(icms, "pICMS");
        t.icmsVICMS = dec(icms, "vICMS");
        t.icmsVBCST = dec(icms, "vBCST");
        t.icmsPICMSST = dec(icms, "pICMSST");
        t.icmsVICMSST = dec(icms, "vICMSST");
    }
    if (xmlNode *ipi = child(imposto, "IPI")) {
        // CST comes from IPITrib when it exists, else from IPINT. The amounts come only from
        // IPITrib, and dec on a null node leaves them at their default.
        xmlNode *trib = child(ipi, "IPITrib");
        xmlNode *nt = child(ipi, "IPINT");
        t.ipiCst = trib ? ct(trib, "CST") : ct(nt, "CST");
        t.ipiVBC = dec(trib, "vBC");
        t.ipiPIPI = dec(trib, "pIPI");
        t.ipiVIPI = dec(trib, "vIPI");
    }
    if (xmlNode *pis = firstElement(child(imposto, "PIS"))) {
        t.pisCst = ct(pis, "CST");
        t.pisVBC = dec(pis, "vBC");
        t.pisPPIS = dec(pis, "pPIS");
        t.pisVPIS = dec(pis, "vPIS");
    }
    if (xmlNode *cofins = firstElement(child(imposto, "COFINS"))) {
        t.cofinsCst = ct(cofins, "CST");
        t.cofinsVBC = dec(cofins, "vBC");
        t.cofinsPCOFINS = dec(cofins, "pCOFINS");
        t.cofinsVCOFINS = dec(cofins, "vCOFINS");
    }
}

QString prop(const xmlNode *n, const char *name)
{
    // xmlGetProp returns a copy that the caller must free; it is freed once converted. A missing
    // attribute gives an empty string.
    xmlChar *v = xmlGetProp(n, BAD_CAST name);
    if (!v)
        return {};
    QString r = QString::fromUtf8(reinterpret_cast<const char *>(v));
    xmlFree(v);
    return r;
}

NFeItem readItem(const xmlNode *det)
{
    NFeItem item;
    // A missing or non-numeric nItem attribute gives 0 from toInt.
    item.nItem = prop(det, "nItem").toInt();
    if (xmlNode *prod = child(det, "prod")) {
        item.cProd = ct(prod, "cProd");
        item.cEAN = ct(prod, "cEAN");
        item.xProd = ct(prod, "xProd");
        item.NCM = ct(prod, "NCM");
        item.CEST = ct(prod, "CEST");
        item.CFOP = ct(prod, "CFOP");
        item.uCom = ct(prod, "uCom");
        item.qCom = dec(prod, "qCom");
        item.vUnCom = dec(prod, "vUnCom");
        item.vProd = dec(prod, "vProd");
        item.cEANTrib = ct(prod, "cEANTrib");
        item.uTrib = ct(prod, "uTrib");
        item.qTrib = dec(prod, "qTrib");
        item.vUnTrib = dec(prod, "vUnTrib");
        item.vFrete = dec(prod, "vFrete");
        item.vSeg = dec(prod, "vSeg");
        item.vDesc = dec(prod, "vDesc");
        item.vOutro = dec(prod, "vOutro");
        item.xPed = ct(prod, "xPed");
        item.nItemPed = ct(prod, "nItemPed");
    }
    readTaxes(child(det, "imposto"), item.imposto);
    item.infAdProd = ct(det, "infAdProd");
    return item;
}

Result<NFeDocument> readDocument(const xmlNode *nfe, const xmlNode *proc)
{
    NFeDocument doc;
    // The access key is checked first, on nfeProc when one is given, and any failure returns
    // before a field is read. The only other hard requirements are ide and a total/ICMSTot group
    // with a parseable vNF; every other group is optional and left at its defaults.
    auto key = checkNFeElement(proc ? proc : nfe);
    if (!key)
        return key.error();
    doc.chave = *key;
    const xmlNode *inf = child(nfe, "infNFe");
    doc.versao = prop(inf, "versao");

    const xmlNode *ide = child(inf, "ide");
    if (!ide)
        return err(nfeerror::Invalid, QStringLiteral("NF-e %1 sem o grupo ide.").arg(doc.chave));
    readIde(ide, doc.ide);
    doc.emitente = readParty(child(inf, "emit"), "enderEmit");
    doc.destinatario = readParty(child(inf, "dest"), "enderDest");
    for (xmlNode *c = inf->children; c; c = c->next) {
        if (isElement(c, "det")) {
            // Tested before appending, so the (maxNFeItems + 1)th det element is the one that
            // fails.
            if (doc.items.size() >= maxNFeItems)
                return err(nfeerror::Invalid, QStringLiteral("NF-e %1 com mais de %2 itens (det).").arg(doc.chave).arg(maxNFeItems));
            doc.items.append(readItem(c));
        }
    }
    const xmlNode *tot = child(child(inf, "total"), "ICMSTot");
    if (!tot)
        return err(nfeerror::Invalid, QStringLiteral("NF-e %1 sem o grupo total/ICMSTot.").arg(doc.chave));
    // vNF alone must parse; the error quotes at most 40 characters of the bad value.
    const auto vNF = parseDecimal(ct(tot, "vNF"));
    if (!vNF)
        return err(nfeerror::Invalid, QStringLiteral("NF-e %1 com valor total (vNF) inválido: \"%2\".").arg(doc.chave, ct(tot, "vNF").left(40)));
    NFeTotals &t = doc.total;
    t.vBC = dec(tot, "vBC");
    t.vICMS = dec(tot, "vICMS");
    t.vICMSDeson = dec(tot, "vICMSDeson");
    t.vFCP = dec(tot, "vFCP");
    t.vBCST = dec(tot, "vBCST");
    t.vST = dec(tot, "vST");
    t.vFCPST = dec(tot, "vFCPST");
    t.vFCPSTRet = dec(tot, "vFCPSTRet");
    t.vProd = dec(tot, "vProd");
    t.vFrete = dec(tot, "vFrete");
    t.vSeg = dec(tot, "vSeg");
    t.vDesc = dec(tot, "vDesc");
    t.vII = dec(tot, "vII");
    t.vIPI = dec(tot, "vIPI");
    t.vIPIDevol = dec(tot, "vIPIDevol");
    t.vPIS = dec(tot, "vPIS");
    t.vCOFINS = dec(tot, "vCOFINS");
    t.vOutro = dec(tot, "vOutro");
    t.vNF = *vNF;
    t.vTotTrib = dec(tot, "vTotTrib");
    t.vICMSUFDest = dec(tot, "vICMSUFDest");
    t.vICMSUFRemet = dec(tot, "vICMSUFRemet");
    t.vFCPUFDest = dec(tot, "vFCPUFDest");
    const xmlNode *total = child(inf, "total");
    if (const xmlNode *iss = child(total, "ISSQNtot")) {
        NFeIssqnTotals &i = doc.issqnTot;
        i.present = true;
        i.vServ = dec(iss, "vServ");
        i.vBC = dec(iss, "vBC");
        i.vISS = dec(iss, "vISS");
        i.vPIS = dec(iss, "vPIS");
        i.vCOFINS = dec(iss, "vCOFINS");
    }
    const xmlNode *ibscbs = child(total, "IBSCBSTot");
    const xmlNode *is = child(total, "ISTot");
    const xmlNode *vNFTot = child(total, "vNFTot");
    // Reform totals count as present if any one of the three groups exists. Values from a missing
    // group come out as the default Decimal, because dec and child accept null.
    if (ibscbs || is || vNFTot) {
        NFeReformTotals &r = doc.reformTot;
        r.present = true;
        r.vBCIBSCBS = dec(ibscbs, "vBCIBSCBS");
        const xmlNode *gIBS = child(ibscbs, "gIBS");
        r.vIBSUF = dec(child(gIBS, "gIBSUF"), "vIBSUF");
        r.vIBSMun = dec(child(gIBS, "gIBSMun"), "vIBSMun");
        r.vIBS = dec(gIBS, "vIBS");
        r.vCBS = dec(child(ibscbs, "gCBS"), "vCBS");
        r.vIS = dec(is, "vIS");
        r.vNFTot = parseDecimal(text(vNFTot)).value_or(Decimal{});
    }

    if (const xmlNode *transp = child(inf, "transp")) {
        NFeTransport &tr = doc.transp;
        tr.modFrete = ct(transp, "modFrete");
        if (const xmlNode *ta = child(transp, "transporta")) {
            tr.CNPJ = ct(ta, "CNPJ");
            tr.CPF = ct(ta, "CPF");
            tr.xNome = ct(ta, "xNome");
            tr.IE = ct(ta, "IE");
            tr.xEnder = ct(ta, "xEnder");
            tr.xMun = ct(ta, "xMun");
            tr.UF = ct(ta, "UF");
        }
        if (const xmlNode *v = child(transp, "veicTransp")) {
            tr.placa = ct(v, "placa");
            tr.placaUF = ct(v, "UF");
            tr.RNTC = ct(v, "RNTC");
        }
        // Besides the weights, two flags record whether pesoL and pesoB parsed, so an absent
        // weight can be told apart from a zero one.
        for (xmlNode *c = transp->children; c; c = c->next) {
            if (isElement(c, "vol"))
                tr.vol.append(NFeVolume{ct(c, "qVol"), ct(c, "esp"), ct(c, "marca"), ct(c, "nVol"), dec(c, "pesoL"), dec(c, "pesoB"),
                                        parseDecimal(ct(c, "pesoL")).has_value(), parseDecimal(ct(c, "pesoB")).has_value()});
        }
    }
    if (const xmlNode *cobr = child(inf, "cobr")) {
        if (const xmlNode *fat = child(cobr, "fat")) {
            doc.cobr.nFat = ct(fat, "nFat");
            doc.cobr.vOrig = dec(fat, "vOrig");
            doc.cobr.vDesc = dec(fat, "vDesc");
            doc.cobr.vLiq = dec(fat, "vLiq");
        }
        for (xmlNode *c = cobr->children; c; c = c->next) {
            if (isElement(c, "dup"))
                doc.cobr.dup.append(NFeDuplicata{ct(c, "nDup"), QDate::fromString(ct(c, "dVenc"), Qt::ISODate), dec(c, "vDup")});
        }
    }
    if (const xmlNode *pag = child(inf, "pag")) {
        for (xmlNode *c = pag->children; c; c = c->next) {
            if (isElement(c, "detPag"))
                doc.pag.append(NFePayment{ct(c, "indPag"), ct(c, "tPag"), dec(c, "vPag")});
        }
        // Used only when no detPag was found and pag carries tPag directly; indPag is then left
        // empty.
        if (doc.pag.isEmpty() && child(pag, "tPag")) // 3.10 wrote the payment without detPag
            doc.pag.append(NFePayment{QString(), ct(pag, "tPag"), dec(pag, "vPag")});
    }
    if (const xmlNode *adic = child(inf, "infAdic")) {
        doc.infAdFisco = ct(adic, "infAdFisco");
        doc.infCpl = ct(adic, "infCpl");
    }
    // Walks Signature/SignedInfo/Reference/DigestValue in the XML-DSig namespace; any missing step
    // gives an empty string.
    doc.digestValue = text(dsigChild(dsigChild(dsigChild(dsigChild(nfe, "Signature"), "SignedInfo"), "Reference"), "DigestValue"));
    // Read only when an nfeProc was passed; with proc null, child returns null and the protocol
    // stays absent.
    if (const xmlNode *prot = child(child(proc, "protNFe"), "infProt")) {
        NFeProtocol &p = doc.protocol;
        p.present = true;
        p.tpAmb = ct(prot, "tpAmb");
        p.verAplic = ct(prot, "verAplic");
        p.chNFe = ct(prot, "chNFe");
        p.dhRecbto = dateTimeOf(ct(prot, "dhRecbto"));
        p.nProt = ct(prot, "nProt");
        p.digVal = ct(prot, "digVal");
        p.cStat = ct(prot, "cStat");
        p.xMotivo = ct(prot, "xMotivo");
    }
    return doc;
}

// n and every NFe below it, in document order.
void collectNFe(xmlNode *n, QList<xmlNode *> &out)
{
    // Matches on the local name in any namespace and includes n itself. The recursion depth is
    // bounded because the text already passed the scan's depth limit.
    if (kindOf(QByteArrayView(reinterpret_cast<const char *>(n->name))) == Kind::NFe)
        out.append(n);
    for (xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
            collectNFe(c, out);
    }
}

// Deleter so the text reader is freed on every return path from readNFeText.
struct ReaderFree
{
    void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
};

// The first error the parser reports, kept for the message.
struct ParseError
{
    QString message;
    int line = 0;
};

// Keeps only the first report of level error or fatal. Warnings are ignored, and later errors do
// not overwrite the first message or its line.
void keepFirstError(void *data, xmlErrorPtr e)
{
    auto *out = static_cast<ParseError *>(data);
    if (out->message.isEmpty() && e && e->message && e->level >= XML_ERR_ERROR) {
        out->message = QString::fromUtf8(e->message).trimmed();
        out->line = e->line;
    }
}

// Called only after overBudget returned true. The byte limit is tested first, so a mark over both
// limits is reported by size.
Error tooLarge(const Mark &m, const char *what)
{
    if (m.end - m.begin > maxNFeDocumentBytes)
        return err(nfeerror::TooLarge, QStringLiteral("%1 grande demais (mais de %2 MB).").arg(QString::fromLatin1(what)).arg(maxNFeDocumentBytes / (1024 * 1024)));
    return err(nfeerror::TooLarge, QStringLiteral("%1 com elementos demais (mais de %2).").arg(QString::fromLatin1(what)).arg(maxNFeDocumentElements));
}

// Both limits are tested on the scan's byte range and element count alone; no parse is needed.
bool overBudget(const Mark &m)
{
    return m.end - m.begin > maxNFeDocumentBytes || m.elements > maxNFeDocumentElements;
}

// The text kept for a document. A wrapper may have declared the element's namespace for it; the
// kept text then declares it itself, or it would no longer be an NF-e (nor would its signature hold).
// Whether the element declares it is asked of the parser, not of the text (`xmlns ="…"` is a
// declaration too).
QByteArray originalText(QByteArrayView text, const Mark &m, const xmlNode *node)
{
    // The kept text is the exact byte range the scan marked.
    QByteArray out = sub(text, m.begin, m.end - m.begin).toByteArray();
    // With no namespace at all there is nothing to declare.
    if (!node->ns || !node->ns->href)
        return out;
    const auto samePrefix = [](const xmlChar *a, const xmlChar *b) {
        return (!a && !b) || (a && b && std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0);
    };
    // If the element declares a namespace for its own prefix (or the default one when it has no
    // prefix), the text already carries it.
    for (const xmlNs *d = node->nsDef; d; d = d->next) {
        if (samePrefix(d->prefix, node->ns->prefix))
            return out;
    }
    const QByteArray prefix = node->ns->prefix ? ':' + QByteArray(reinterpret_cast<const char *>(node->ns->prefix)) : QByteArray();
    // After "<" and the element's name as written (with its prefix).
    const qsizetype nameEnd = 1 + (node->ns->prefix ? prefix.size() : 0) + qsizetype(std::strlen(reinterpret_cast<const char *>(node->name)));
    // The declaration is inserted right after the tag name, which starts at byte 1 since the mark
    // begins at '<'. For `<NFe ...>` in a default namespace, nameEnd is 1 + 3 = 4. For `<n:NFe
    // ...>`, prefix is ":n" and nameEnd is 1 + 2 + 3 = 6, just after "<n:NFe".
    out.insert(nameEnd, " xmlns" + prefix + "=\"" + reinterpret_cast<const char *>(node->ns->href) + '"');
    return out;
}

// libxml2 sets up its shared tables on first use; done once here, so that files may be parsed on
// more than one thread (the import reads ahead on a second one).
void initParser()
{
    static std::once_flag once;
    // call_once runs xmlInitParser exactly once even when several threads call initParser at the
    // same time.
    std::call_once(once, [] { xmlInitParser(); });
}

} // namespace

// An estimate of the memory one read document takes, summed over its variable parts, used by
// readNFeText to cap the total read from a file. Items are charged their struct size plus 24
// string headers of kTextHeader bytes each. The XML text is charged its capacity plus twice its
// size.
qint64 approximateSize(const NFeDocument &d)
{
    constexpr qint64 kTextHeader = 32;
    return qint64(sizeof(NFeDocument)) + d.originalXml.capacity() + 2 * qint64(d.originalXml.size())
           + qint64(d.items.size()) * (qint64(sizeof(NFeItem)) + 24 * kTextHeader) + qint64(d.transp.vol.size()) * qint64(sizeof(NFeVolume))
           + qint64(d.cobr.dup.size()) * qint64(sizeof(NFeDuplicata)) + qint64(d.pag.size()) * qint64(sizeof(NFePayment))
           + qint64(d.ide.refNFe.size()) * (qint64(sizeof(QString)) + kTextHeader);
}

bool inNFeNamespace(const xmlNode *element)
{
    // No namespace, a null href or an empty href all count as the NF-e layout; a null element
    // gives false.
    return element && (!element->ns || !element->ns->href || !*element->ns->href || hasNamespace(element, nfeNamespace));
}

// Accepts an NFe, or an nfeProc whose first child named NFe is taken. It finds the first child
// named infNFe and derives the access key from its Id. Each step also checks the namespace, so an
// element of the right name in another namespace fails here with its href in the message.
Result<QString> checkNFeElement(const xmlNode *element)
{
    if (!element || element->type != XML_ELEMENT_NODE)
        return err(nfeerror::Invalid, QStringLiteral("O documento não é uma NF-e."));
    // Called only when inNFeNamespace was false, which means ns and a non-empty href exist, so
    // reading n->ns->href here holds.
    const auto outside = [](const xmlNode *n) {
        return err(nfeerror::Invalid, QStringLiteral("O elemento %1 não está no namespace da NF-e (%2), mas em \"%3\".")
                                          .arg(QString::fromUtf8(reinterpret_cast<const char *>(n->name)), QLatin1String(nfeNamespace),
                                               QString::fromUtf8(reinterpret_cast<const char *>(n->ns->href)).left(200)));
    };
    if (!inNFeNamespace(element))
        return outside(element);
    const xmlNode *nfe = element;
    if (isNamed(element, "nfeProc")) {
        nfe = nullptr;
        for (const xmlNode *c = element->children; c && !nfe; c = c->next) {
            if (isNamed(c, "NFe"))
                nfe = c;
        }
        if (!nfe)
            return err(nfeerror::Invalid, QStringLiteral("nfeProc sem o grupo NFe."));
        if (!inNFeNamespace(nfe))
            return outside(nfe);
    } else if (!isNamed(element, "NFe")) {
        return err(nfeerror::Invalid, QStringLiteral("O documento não é uma NF-e (%1).")
                                          .arg(QString::fromUtf8(reinterpret_cast<const char *>(element->name)).left(60)));
    }
    const xmlNode *inf = nullptr;
    for (const xmlNode *c = nfe->children; c && !inf; c = c->next) {
        if (isNamed(c, "infNFe"))
            inf = c;
    }
    if (!inf)
        return err(nfeerror::Invalid, QStringLiteral("NF-e sem o grupo infNFe."));
    if (!inNFeNamespace(inf))
        return outside(inf);
    const QString id = prop(inf, "Id");
    // An Id of "NFe" plus 44 characters gives the 44-character key; an Id without that prefix is
    // tested as it stands.
    const QString key = id.startsWith(QLatin1String("NFe")) ? id.mid(3) : id;
    if (!xmlstore::isAccessKey(key))
        return err(nfeerror::Invalid, QStringLiteral("Chave de acesso inválida no Id de infNFe: \"%1\" (a chave tem 44 caracteres: dígitos, e letras só no CNPJ do emitente).").arg(id.left(60)));
    // The error shows the key's last character next to the digit computed from its first 43
    // characters.
    if (!accesskey::hasValidCheckDigit(key))
        return err(nfeerror::Invalid, QStringLiteral("Chave de acesso inválida no Id de infNFe: \"%1\" (dígito verificador %2; o correto é %3).")
                                          .arg(id.left(60), key.right(1))
                                          .arg(accesskey::checkDigit(QStringView(key).first(43))));
    return key;
}

// Reports only whether libxml2 accepts the whole text as a document under the same options; the
// tree is freed at once.
bool parseOnly(const QByteArray &text)
{
    initParser();
    xmlDoc *doc = xmlReadMemory(text.constData(), int(text.size()), nullptr, nullptr, kParseOptions);
    const bool ok = doc != nullptr;
    xmlFreeDoc(doc);
    return ok;
}

Result<QList<NFeDocument>> readNFeText(const QByteArray &input, const NFeReadOptions &options)
{
    // The size limit comes before any conversion or scan.
    if (input.size() > maxNFeFileSize)
        return err(nfeerror::TooLarge, QStringLiteral("Arquivo grande demais para uma NF-e (mais de %1 MB).").arg(maxNFeFileSize / (1024 * 1024)));
    auto utf8 = toUtf8(input);
    if (!utf8)
        return utf8.error();
    const QByteArray &text = *utf8;
    const Scan scan = scanTags(text);
    // The error order matters: forbidden declarations first, then "no NF-e", then malformed, so a
    // truncated file that shows an NFe closing tag is reported as broken rather than as holding no
    // NF-e.
    if (scan.forbidden)
        return err(nfeerror::Forbidden, QStringLiteral("XML inválido: declarações DOCTYPE ou ENTITY não são aceitas em uma NF-e."));
    // The scan stops at the first fault; a closing NFe tag anywhere still makes it a broken NF-e.
    const bool closesNFe = scan.closedNFe || (!scan.complete && (text.contains("</NFe>") || text.contains(":NFe>")));
    if (!closesNFe)
        return err(nfeerror::NoNFe, QStringLiteral("O arquivo não contém uma NF-e."));
    if (!scan.complete)
        return err(nfeerror::Malformed, QStringLiteral("XML inválido: o arquivo está incompleto ou mal formado."));

    // A scan that stopped on too many top-level elements still counts as complete, so this check
    // has to follow the complete test.
    if (scan.tooManyTops)
        return err(nfeerror::TooLarge, QStringLiteral("XML com elementos demais no primeiro nível (mais de %1).").arg(kMaxTopLevel));
    // What one document may hold is checked on the scan's counts, before the parser builds it.
    for (const Mark &m : scan.nfes) {
        if (overBudget(m))
            return tooLarge(m, "NF-e");
    }
    for (const Mark &m : scan.procs) {
        if (overBudget(m))
            return tooLarge(m, "NF-e com protocolo (nfeProc)");
    }

    initParser();
    QList<NFeDocument> docs;
    // The reservation is capped by how many documents the read budget could hold, so a file full
    // of tiny NFe marks does not reserve a huge list.
    docs.reserve(qMin<qsizetype>(scan.nfes.size(), maxNFeFileReadBytes / qint64(sizeof(NFeDocument))));
    qint64 readBytes = 0;
    int nextMark = 0;
    // Top-level elements are visited in order, and those holding no pending mark are skipped. The
    // loop stops once every mark has been matched.
    for (int top = 0; top < scan.tops.size() && nextMark < scan.nfes.size(); ++top) {
        if (scan.nfes[nextMark].top != top)
            continue;
        const TopLevel &range = scan.tops[top];
        // A streaming parse: only each NFe or nfeProc is built as a tree (and freed once read);
        // whatever else the element holds is passed over.
        std::unique_ptr<xmlTextReader, ReaderFree> reader(
            xmlReaderForMemory(text.constData() + range.begin, int(range.end - range.begin), nullptr, "UTF-8", kParseOptions));
        if (!reader)
            return err(nfeerror::Io, QStringLiteral("Memória insuficiente para ler o XML."));
        ParseError parseError;
        xmlTextReaderSetStructuredErrorHandler(reader.get(), &keepFirstError, &parseError);
        const auto malformed = [&parseError] {
            return err(nfeerror::Malformed, QStringLiteral("XML inválido: %1").arg(parseError.message),
                       parseError.line > 0 ? QStringLiteral("linha %1").arg(parseError.line) : QString());
        };
        int step = xmlTextReaderRead(reader.get());
        while (step == 1) {
            const xmlChar *name = xmlTextReaderConstLocalName(reader.get());
            // Non-elements and other elements are stepped into with xmlTextReaderRead, so an NFe
            // nested inside a wrapper is still reached.
            if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT || !name
                || kindOf(QByteArrayView(reinterpret_cast<const char *>(name))) == Kind::Other) {
                step = xmlTextReaderRead(reader.get());
                continue;
            }
            // Builds the subtree of the current NFe or nfeProc. The tree stays valid only until
            // the reader moves on, so everything needed is copied out before the next step.
            xmlNode *element = xmlTextReaderExpand(reader.get());
            if (!element)
                return malformed();
            QList<xmlNode *> nfes;
            collectNFe(element, nfes);
            // An nfeProc is one NF-e and its protocol; with a second one its text (what the store
            // keeps) would carry a note nobody verified.
            if (nfes.size() > 1 && kindOf(QByteArrayView(reinterpret_cast<const char *>(element->name))) == Kind::NfeProc)
                return err(nfeerror::Malformed, QStringLiteral("XML inválido: um nfeProc com mais de uma NF-e."));
            for (xmlNode *nfe : std::as_const(nfes)) {
                // Each NFe the parser finds takes the next scan mark, which must belong to the
                // same top-level element. Any mismatch means the scan and the parser disagree
                // about the structure, and the file is rejected.
                if (nextMark >= scan.nfes.size() || scan.nfes[nextMark].top != top)
                    return err(nfeerror::Malformed, QStringLiteral("XML inválido: estrutura de NF-e inesperada."));
                const Mark &m = scan.nfes[nextMark++];
                const xmlNode *parent = nfe->parent && nfe->parent->type == XML_ELEMENT_NODE ? nfe->parent : nullptr;
                // The NFe is read with its protocol only when the parser sees an nfeProc parent
                // and the scan also linked it to one. In that case the key is checked on the
                // nfeProc and the kept text is the whole nfeProc.
                const bool inProc = parent && m.proc >= 0
                                    && kindOf(QByteArrayView(reinterpret_cast<const char *>(parent->name))) == Kind::NfeProc;
                auto d = readDocument(nfe, inProc ? parent : nullptr);
                if (!d)
                    return d.error();
                // Verification gets the protocol just read, so it is absent for a bare NFe.
                if (options.verifySignatures)
                    d->signature = verifyNFeSignature(nfe, d->protocol);
                d->originalXml = inProc ? originalText(text, scan.procs[m.proc], parent) : originalText(text, m, nfe);
                // The estimated size accumulates across every document in the file, and the read
                // stops as soon as the total passes the budget.
                readBytes += approximateSize(*d);
                if (readBytes > maxNFeFileReadBytes)
                    return err(nfeerror::TooLarge, QStringLiteral("Arquivo com NF-e demais para ler de uma vez (mais de %1 MB depois de lidas, em %2 NF-e); "
                                                                  "separe-o em arquivos menores.")
                                                       .arg(maxNFeFileReadBytes / (1024 * 1024))
                                                       .arg(docs.size() + 1));
                docs.append(std::move(*d));
            }
            // xmlTextReaderNext skips past the expanded subtree, so an NFe inside an nfeProc is
            // not found a second time.
            step = xmlTextReaderNext(reader.get());
        }
        // A negative step is a parse error; the message is the first one keepFirstError kept.
        if (step < 0)
            return malformed();
    }
    // Every mark must have been matched by a parsed NFe; leftovers mean the parser did not see an
    // NFe the scan found.
    if (nextMark != scan.nfes.size())
        return err(nfeerror::Malformed, QStringLiteral("XML inválido: estrutura de NF-e inesperada."));
    if (docs.isEmpty())
        return err(nfeerror::NoNFe, QStringLiteral("O arquivo não contém uma NF-e."));
    return docs;
}

// Checks that the path is a regular file and applies the file-size limit before opening it, then
// hands the bytes to readNFeText.
Result<QList<NFeDocument>> readNFeFile(const QString &path, const NFeReadOptions &options)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return err(nfeerror::Io, QStringLiteral("Arquivo não encontrado: %1").arg(path));
    if (info.size() > maxNFeFileSize)
        return err(nfeerror::TooLarge, QStringLiteral("Arquivo grande demais para uma NF-e (mais de %1 MB): %2").arg(maxNFeFileSize / (1024 * 1024)).arg(path));
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return err(nfeerror::Io, QStringLiteral("Não foi possível ler o arquivo %1.").arg(path), f.errorString());
    // Sized by the file, not by the limit: a buffer as large as the limit for every file costs more
    // than the parse. A file that grows while it is read is read on, up to one byte past the limit.
    QByteArray data = f.read(info.size() + 1);
    while (data.size() > info.size() && data.size() <= maxNFeFileSize && !f.atEnd()) {
        const QByteArray more = f.read(qMin<qint64>(1 << 20, maxNFeFileSize + 1 - data.size()));
        if (more.isEmpty())
            break;
        data += more;
    }
    return readNFeText(data, options);
}

} // namespace kesta::documents
