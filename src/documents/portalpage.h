#pragma once

#include "common/result.h"
#include "documents/nfedocument.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Rebuilds an NF-e from the text of the tax authority portal's full-query result page, for a note
// whose XML the distribution service will not hand out. The result holds the values the page
// shows and nothing else; it is not the issuer's signed document, and the file says so.
//
// The page text is read with two primitives over an upper-case copy (cut the text at a marker,
// read the value after a label up to the end of its line), section by section in the page's
// order. A label that is missing leaves its field empty or zero and the reading goes on, so any
// text gives a document; only a text over maxPortalPageChars is refused.
namespace kesta::documents {

namespace portalerror {
inline constexpr auto TooLarge = "portal.toolarge";
inline constexpr auto Io = "portal.io";
} // namespace portalerror

// The largest page text read (characters); a page of 990 items is about a fifth of it.
inline constexpr qsizetype maxPortalPageChars = 4 * 1024 * 1024;

// The text the converter reads, made from the page body's inner HTML: tags removed (the text
// between them glued together, so a label and its value on one source line become adjacent),
// "&nbsp;" removed in any letter case, the few character entities the browser writes back
// (&amp; &lt; &gt; &quot; &#39;) decoded, and the lines that are blank or hold "function",
// "document", "{" or "}" (the page's scripts) dropped. Lines are joined by "\n".
QString portalPageText(const QString &bodyHtml);

// What the page shows beyond the fields the program's NF-e model holds.
struct PortalVehicle // veicProd
{
    QString chassi, cCor, xCor, nSerie, tpComb, nMotor;
    int anoMod = 0, anoFab = 0;
};

struct PortalItemExtra
{
    bool hasVehicle = false;
    PortalVehicle vehicle;
    Decimal pRedBC, pMVAST, pRedBCST; // ICMS
    bool hasIpi = false;
    QString cEnq; // IPI
};

struct PortalNFe
{
    NFeDocument doc;
    QList<PortalItemExtra> extras; // one per item of doc.items
    QString versaoPagina; // the layout version the page names ("Versão XML")
};

// Reads the page text (lines joined by "\n", as portalPageText gives it).
PortalNFe readPortalPage(const QString &pageText);

// The nfeProc (layout 4.00, UTF-8, an XML comment at the top saying that it was rebuilt from the
// portal page and carries no signature). Elements whose value the page did not give are left out.
QByteArray portalNFeXml(const PortalNFe &nfe);

// The converter: reads the page text and writes the XML, followed by a line break, to targetFile;
// when targetFile is empty, to defaultFolder + the key + "-nfe.xml" (the key as the page gave it,
// digits only). The file is replaced whole or not at all. Returns the path written.
Result<QString> convertPortalPage(const QString &pageText, const QString &targetFile, const QString &defaultFolder);

} // namespace kesta::documents
