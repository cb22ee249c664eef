/*
 * Shows an NF-e XML file in a read-only, monospaced, colour-highlighted text box. loadFile checks
 * the size limit, reads the file and passes the bytes to setXml, which shows the text that
 * indented produces. indented walks the XML with QXmlStreamReader and writes each element on its
 * own line, two blanks per depth. It gives the bytes back as they were when they declare a DTD or
 * entity, hold an entity reference, or fail to parse. XmlHighlighter recolours each text line with
 * four regular-expression passes, and the dialog is fitted to the screen when built and centred
 * over its owner's window on each show.
 */
#include "ui/viewxml.h"

#include "ui/screenfit.h"

#include "documents/nfereader.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScreen>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <QVBoxLayout>
#include <QXmlStreamReader>

namespace kesta::ui {

namespace {

// No block state is carried from one line to the next, so each line is matched on its own.
class XmlHighlighter : public QSyntaxHighlighter
{
public:
    explicit XmlHighlighter(QTextDocument *doc)
        : QSyntaxHighlighter(doc)
    {
        m_tag.setForeground(QColor(0, 0, 160));
        m_tag.setFontWeight(QFont::Bold);
        m_attr.setForeground(QColor(160, 60, 0));
        m_value.setForeground(QColor(0, 120, 0));
        m_comment.setForeground(QColor(128, 128, 128));
        m_decl.setForeground(QColor(128, 0, 128));
    }

protected:
    void highlightBlock(const QString &text) override
    {
        // The passes run in this order and a later format overwrites an earlier one: attribute
        // names and values override the tag colour, and declarations and comments override
        // everything inside them; e.g. in "<!-- <a> -->" the "<a" and ">" are first coloured as
        // tags, then turned grey.
        static const QRegularExpression tag(QStringLiteral("</?[A-Za-z_][\\w:.-]*|/?>"));
        // Group 1 is the name and group 2 the value with its quotes; the leading \s requires a
        // blank before the name, so text between tags like "x=1" is not taken for an attribute.
        static const QRegularExpression attr(QStringLiteral("\\s([A-Za-z_][\\w:.-]*)\\s*=\\s*(\"[^\"]*\"|'[^']*')"));
        static const QRegularExpression decl(QStringLiteral("<\\?.*?\\?>"));
        static const QRegularExpression comment(QStringLiteral("<!--.*?-->"));
        for (auto it = tag.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_tag);
        }
        for (auto it = attr.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart(1)), int(m.capturedLength(1)), m_attr);
            setFormat(int(m.capturedStart(2)), int(m.capturedLength(2)), m_value);
        }
        for (auto it = decl.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_decl);
        }
        for (auto it = comment.globalMatch(text); it.hasNext();) {
            const auto m = it.next();
            setFormat(int(m.capturedStart()), int(m.capturedLength()), m_comment);
        }
    }

private:
    QTextCharFormat m_tag, m_attr, m_value, m_comment, m_decl;
};

} // namespace

TKESVA_VIEW_XML::TKESVA_VIEW_XML(QWidget *owner)
    : QDialog(owner, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint)
{
    setObjectName(QStringLiteral("KESVA_VIEW_XML"));
    // A caption of its own (with none the desktop shows the program's name).
    setWindowTitle(QStringLiteral("XML da NF-e"));
    setModal(true);
    WBXML = new QPlainTextEdit(this);
    WBXML->setObjectName(QStringLiteral("WBXML"));
    WBXML->setReadOnly(true);
    WBXML->setLineWrapMode(QPlainTextEdit::NoWrap);
    WBXML->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The highlighter's parent is the document, which owns and deletes it, so no pointer to it is
    // kept.
    new XmlHighlighter(WBXML->document());
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(WBXML);
    fitToScreen(this, QSize(851, 625));
}

void TKESVA_VIEW_XML::showEvent(QShowEvent *event)
{
    // Centred over the main window (the owner's window).
    if (QWidget *p = parentWidget()) {
        const QRect r = p->window()->frameGeometry();
        // The move comes before the base showEvent, so the window appears already in place;
        // width() and height() are the size set by fitToScreen.
        move(r.center() - QPoint(width() / 2, height() / 2));
    }
    QDialog::showEvent(event);
}

QString TKESVA_VIEW_XML::indented(const QByteArray &xml)
{
    // This test is on the raw bytes, before any parsing, so a DOCTYPE or ENTITY anywhere returns
    // the text decoded as UTF-8 without the parser ever reading it.
    if (xml.contains("<!DOCTYPE") || xml.contains("<!ENTITY"))
        return QString::fromUtf8(xml);
    // The reader hands back text and values with entities already resolved, so &, < and > (and "
    // inside attribute values) are escaped again; writing them raw would change the markup.
    const auto escape = [](QStringView t, bool attribute) {
        QString e;
        e.reserve(t.size());
        for (const QChar c : t) {
            if (c == QLatin1Char('&'))
                e += QStringLiteral("&amp;");
            else if (c == QLatin1Char('<'))
                e += QStringLiteral("&lt;");
            else if (c == QLatin1Char('>'))
                e += QStringLiteral("&gt;");
            else if (attribute && c == QLatin1Char('"'))
                e += QStringLiteral("&quot;");
            else
                e += c;
        }
        return e;
    };
    // Names, prefixes and namespace declarations exactly as written; only the layout changes.
    QXmlStreamReader reader(xml);
    QString out;
    // Indentation makes the output longer than the input, hence twice its size.
    out.reserve(xml.size() * 2);
    int depth = 0;
    bool startOpen = false; // "<name attrs" written, its ">" not yet
    // True once text was written inside the current element, so its end tag goes on the same line:
    // "<a>x</a>" stays one line.
    bool textInline = false;
    // Starts every line except the first, so the output never begins with a newline; d levels give
    // d*2 blanks.
    const auto newLine = [&](int d) {
        if (!out.isEmpty())
            out += QLatin1Char('\n');
        out += QString(d * 2, QLatin1Char(' '));
    };
    // The '>' of a start tag is held back so an element that turns out to be empty can be closed
    // as "<a/>".
    const auto closeStart = [&] {
        if (startOpen) {
            out += QLatin1Char('>');
            startOpen = false;
        }
    };
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartDocument:
            // The declaration is written again with the version and encoding read, or 1.0 and
            // UTF-8 when the reader found none.
            out += QStringLiteral("<?xml version=\"%1\" encoding=\"%2\"?>")
                       .arg(reader.documentVersion().isEmpty() ? QStringLiteral("1.0") : reader.documentVersion().toString(),
                            reader.documentEncoding().isEmpty() ? QStringLiteral("UTF-8") : reader.documentEncoding().toString());
            break;
        case QXmlStreamReader::StartElement:
            closeStart();
            newLine(depth);
            out += QLatin1Char('<') + reader.qualifiedName();
            // attributes() holds no xmlns declarations, so these are written from
            // namespaceDeclarations(), all before the other attributes.
            for (const QXmlStreamNamespaceDeclaration &ns : reader.namespaceDeclarations())
                out += QStringLiteral(" xmlns") + (ns.prefix().isEmpty() ? QString() : QLatin1Char(':') + ns.prefix())
                    + QStringLiteral("=\"") + escape(ns.namespaceUri(), true) + QLatin1Char('"');
            for (const QXmlStreamAttribute &a : reader.attributes())
                out += QLatin1Char(' ') + a.qualifiedName() + QStringLiteral("=\"") + escape(a.value(), true) + QLatin1Char('"');
            startOpen = true;
            textInline = false;
            // Raised after the start tag is written, so children indent one level deeper.
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            // Depth drops first so the end tag lines up with its start tag. An element with
            // nothing inside closes as "<a/>", one with text closes on the text's line, and one
            // with child elements closes on a new line at its own depth.
            --depth;
            if (startOpen) {
                out += QStringLiteral("/>");
                startOpen = false;
            } else {
                if (!textInline)
                    newLine(depth);
                out += QStringLiteral("</") + reader.qualifiedName() + QLatin1Char('>');
            }
            textInline = false;
            break;
        case QXmlStreamReader::Characters:
            // Text made only of whitespace is the source's own layout and is dropped; text with
            // other characters keeps its blanks.
            if (reader.isWhitespace())
                break;
            closeStart();
            out += escape(reader.text(), false);
            textInline = true;
            break;
        case QXmlStreamReader::Comment:
            closeStart();
            newLine(depth);
            out += QStringLiteral("<!--") + reader.text() + QStringLiteral("-->");
            break;
        case QXmlStreamReader::ProcessingInstruction:
            closeStart();
            newLine(depth);
            out += QStringLiteral("<?") + reader.processingInstructionTarget() + QLatin1Char(' ') + reader.processingInstructionData()
                + QStringLiteral("?>");
            break;
        // The parser does not resolve a DTD or an unresolved entity reference here, so the text is
        // shown as given.
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return QString::fromUtf8(xml);
        default:
            break;
        }
    }
    // A parse error anywhere, including cut-off input, drops the partial output and shows the
    // bytes as given.
    if (reader.hasError())
        return QString::fromUtf8(xml);
    return out;
}

void TKESVA_VIEW_XML::setXml(const QByteArray &xml)
{
    WBXML->setPlainText(indented(xml));
}

bool TKESVA_VIEW_XML::loadFile(const QString &path, QString *error)
{
    QFile f(path);
    // The size comes from the file's metadata before opening; a missing file reads as size 0,
    // passes this test and fails at the open below.
    if (QFileInfo(path).size() > documents::maxNFeFileSize) {
        if (error)
            *error = QStringLiteral("Arquivo grande demais para uma NF-e: %1").arg(path);
        return false;
    }
    if (!f.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("Não foi possível ler o arquivo %1 (%2)").arg(path, f.errorString());
        return false;
    }
    setXml(f.readAll());
    // Only a successful load sets the caption; a failed one leaves both the text and the caption
    // as they were.
    setWindowTitle(QStringLiteral("XML da NF-e - ") + QFileInfo(path).fileName());
    return true;
}

} // namespace kesta::ui
