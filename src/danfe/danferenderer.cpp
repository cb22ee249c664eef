/*
 * Lays out and paints the DANFE of one NF-e on A4 sheets through QPainter, measuring everything in
 * hundredths of a millimetre. The constructor loads the bundled fonts, copies the note and
 * settings, and runs layout(). layout() fixes the margins and item columns, wraps every item row
 * and the additional data into lines, and splits them into Sheet ranges. A caller then asks
 * pageCount(), calls beginSheet() to scale the painter to its device, and paintPage() for each
 * sheet. paintPage() stacks the blocks top-down through the text(), paragraph() and field()
 * helpers. All of these share one FontCache, so text is measured at layout with the same
 * per-character advances it is later drawn with.
 */
#include "danfe/danferenderer.h"

#include "danfe/barcode128.h"

#include "common/accesskey.h"
#include "common/cpfcnpj.h"
#include "common/settings.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QHash>
#include <QMutex>
#include <QPaintDevice>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <array>
#include <cmath>
#include <unordered_map>

// Q_INIT_RESOURCE declares and calls a function of the global namespace, so it has to be expanded
// outside kesta::danfe; loadFonts() calls this wrapper before it opens the bundled font files.
static void initDanfeResources()
{
    Q_INIT_RESOURCE(danfefonts);
}

namespace kesta::danfe {

namespace {

// Units: hundredths of a millimetre. Fonts are sized in pixels of these units, so text measures the
// same on every device.
constexpr qreal kUnit = 100.0;
// Converts millimetres to drawing units, so 2.25 mm becomes 225 units; every painting helper takes
// millimetres and passes them through this before reaching QPainter.
constexpr qreal mm(qreal v)
{
    return v * kUnit;
}
// A4 width in millimetres; the right margin and the watermark's horizontal centre are measured
// from it.
constexpr qreal kPaperW = 210.0;
// A4 height in millimetres; the bottom margin and the watermark's vertical position are measured
// from it.
constexpr qreal kPaperH = 297.0;

// Each field box is this tall; field() places the caption's baseline at 2.25 mm and the value's
// baseline 1.1 mm above the box's bottom.
constexpr qreal kCellH = 6.4; // a field: caption and value
constexpr qreal kTitleH = 3.0; // a block's title
constexpr qreal kStubH = 20.0; // the receipt stub with its cut line
// Height of the issuer, DANFE and barcode boxes at the head of every sheet; two more field rows
// (nature/protocol, then the registrations) follow them.
constexpr qreal kIdentTop = 33.0;
// 33 + 2 × 6.4 = 45.8 mm, which paintIdent() returns and layout() counts on every sheet.
constexpr qreal kIdentH = kIdentTop + 2 * kCellH;
// Height of the items table's header row, which holds the two-line column captions.
constexpr qreal kItemHeadH = 5.4;
// Strip above the bottom margin that paintFooter() fills with the program's name; no block is laid
// out into it.
constexpr qreal kFooterH = 3.0;
// The additional data box is never shorter than this, even with no text, and it stays this tall
// when automatic expansion is off.
constexpr qreal kAdicMinH = 25.0;
constexpr qreal kItemsReserve = 40.0; // what the additional data always leave to the items on sheet 1

// The smallest sizes the DANFE rules allow (Manual de Orientação do Contribuinte, Anexo I (DANFE)):
// field captions at least 6 pt; the number, series and sheet in the DANFE box bold, at least 10 pt;
// the column headers of the items at least 5 pt; the word "DANFE" at least 12 pt. Text that would
// not fit at these sizes is laid out larger instead of shrunk under them.
constexpr qreal kLabelPt = 6.0; // field captions
// Shared by field(), paintIdent() and paintAdic(), so every caption sits at the same height inside
// its box.
constexpr qreal kLabelBaseline = 2.25; // a caption's baseline under its field's top (mm)
// Painted with minScale 1.0 wherever it is used, so the number, series and sheet are cut with an
// ellipsis rather than shrunk under this size.
constexpr qreal kNumberPt = 10.0; // "Nº", "SÉRIE", "FOLHA"
constexpr qreal kItemHeadPt = 5.5; // the items' column headers
// paragraph() may shrink the items' column headers from 5.5 pt down to this, and no further.
constexpr qreal kItemHeadMinPt = 5.0;
constexpr qreal kDanfePt = 13.0; // the word "DANFE"
constexpr qreal kValuePt = 7.5;
constexpr qreal kItemPt = 6.0;
constexpr qreal kAdicPt = 6.2;

// The family every FontCache entry is built from; loadFonts() overwrites it with the family name
// the bundled regular font registers under. It must be set before the first font is cached,
// because cached specs keep the family they were made with.
QString g_family = QStringLiteral("Liberation Sans");

// Points to drawing units: a point is 25.4/72 mm, so 6 pt gives 6 × 25.4 / 72 × 100 = 211.67,
// rounded to 212 pixels, and 10 pt gives 353.
int pixelsOf(qreal pt)
{
    return int(std::lround(pt * 25.4 / 72.0 * kUnit));
}

// One font at one size, with its metrics.
struct FontSpec
{
    // Pixel-sized in hundredths of a millimetre, so the same pixel count measures the same on
    // paper, screen or PDF.
    QFont font;
    qreal ascent = 0;
    qreal descent = 0;
    qreal lineHeight = 0;
    // Built from a default QFont only so that the member can be constructed; FontCache::get()
    // replaces it with metrics of the real font.
    QFontMetricsF metrics { QFont() };
    // Advances of the Latin characters, filled as they are met: kerning is off, so a text's width is
    // the sum of its characters' (shaping every measured text cost more than painting it).
    mutable std::array<float, 0x250> advances;
    // Glyphs of the same characters, so a text is painted without being shaped again.
    QRawFont raw;
    // 0xFFFFFFFF marks a character not yet looked up; 0 marks one the raw font has no single glyph
    // for.
    mutable std::array<quint32, 0x250> glyphs;
    // Both caches start as "unknown", so each character is measured or looked up once, when first
    // met.
    FontSpec()
    {
        advances.fill(-1.f);
        glyphs.fill(0xFFFFFFFFu);
    }

    // Paints t with its baseline at `at`: as a glyph run when every character is Latin and has a
    // glyph, else through the painter's own text layout.
    void draw(QPainter &p, const QPointF &at, QStringView t) const
    {
        // An empty text draws nothing, in either path.
        if (t.isEmpty())
            return;
        // The glyph-run path needs a raw font built from the same QFont, and runs longer than 512
        // characters go to the painter's own layout.
        if (raw.isValid() && t.size() <= 512) {
            QVector<quint32> idx;
            QVector<QPointF> pos;
            idx.reserve(t.size());
            pos.reserve(t.size());
            qreal x = 0;
            bool ok = true;
            // Positions are built from width() of each character, so the glyphs land exactly where
            // wrap() and text() measured them; any character outside the table or without a glyph
            // abandons the run for the fallback.
            for (const QChar c : t) {
                const char16_t u = c.unicode();
                if (u >= glyphs.size()) {
                    ok = false;
                    break;
                }
                quint32 &g = glyphs[u];
                if (g == 0xFFFFFFFFu) {
                    // A character that maps to more than one glyph, or to none, is stored as 0,
                    // which sends every text containing it to the fallback.
                    const QVector<quint32> one = raw.glyphIndexesForString(QString(c));
                    g = one.size() == 1 ? one.first() : 0;
                }
                // A space can legitimately map to glyph 0 in some fonts, so it alone is allowed
                // through with that index.
                if (g == 0 && u != ' ') {
                    ok = false;
                    break;
                }
                idx.append(g);
                pos.append(QPointF(x, 0));
                x += width(QStringView(&c, 1));
            }
            if (ok) {
                QGlyphRun run;
                run.setRawFont(raw);
                run.setGlyphIndexes(idx);
                run.setPositions(pos);
                p.drawGlyphRun(at, run);
                return;
            }
        }
        // Fallback: QPainter shapes the string itself; kerning is off in the font, so its widths
        // still match width() apart from any characters past the table.
        p.setFont(font);
        p.drawText(at, t.toString());
    }

    // Sums cached per-character advances, valid because kerning is off; a single character past
    // the table makes it measure the whole string through QFontMetricsF instead, discarding the
    // partial sum.
    qreal width(QStringView t) const
    {
        qreal w = 0;
        for (const QChar c : t) {
            const char16_t u = c.unicode();
            if (u >= advances.size())
                return metrics.horizontalAdvance(t.toString());
            float &a = advances[u];
            if (a < 0)
                a = float(metrics.horizontalAdvance(c));
            w += a;
        }
        return w;
    }
};

// Per-renderer cache of FontSpecs, keyed by pixel size and weight, filled lazily during layout and
// painting.
class FontCache
{
public:
    const FontSpec &get(int pixels, bool bold)
    {
        // Pixel size doubled plus one bit for bold, so 212 regular is key 424 and 212 bold is 425;
        // the two weights never collide.
        const int key = pixels * 2 + (bold ? 1 : 0);
        auto it = m_specs.find(key);
        if (it != m_specs.end())
            return it->second;
        FontSpec s;
        s.font = QFont(g_family);
        // A size of zero or less, as text() could compute for very narrow boxes, is raised to 1
        // pixel.
        s.font.setPixelSize(qMax(1, pixels));
        s.font.setBold(bold);
        // No hinting and no kerning keep advances proportional to size and additive, which is what
        // width() and the glyph-run positions rely on.
        s.font.setHintingPreference(QFont::PreferNoHinting);
        s.font.setKerning(false);
        s.metrics = QFontMetricsF(s.font);
        s.raw = QRawFont::fromFont(s.font);
        s.ascent = s.metrics.ascent();
        s.descent = s.metrics.descent();
        s.lineHeight = s.ascent + s.descent;
        // The new spec is moved into the map and the reference returned points into the map, not
        // at the local.
        return m_specs.emplace(key, std::move(s)).first->second;
    }
    // Convenience for point sizes; sizes that round to the same pixel count share one entry.
    const FontSpec &pt(qreal points, bool bold) { return get(pixelsOf(points), bold); }

private:
    // References handed out stay valid while more sizes are added.
    std::unordered_map<int, FontSpec> m_specs;
};

// Inserts a dot before each group of three counted from the right: "1234567" has n = 7, so dots go
// before indices 1 and 4, giving "1.234.567".
QString groupDigits(const QString &digits)
{
    QString out;
    out.reserve(digits.size() + 6);
    const int n = int(digits.size());
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0)
            out += QLatin1Char('.');
        out += digits.at(i);
    }
    return out;
}

// pt-BR number with `places` decimals: 1.234,56.
QString num(const Decimal &value, int places)
{
    // Rescaling first makes units an integer count of 10^-places, so the integer and fraction
    // parts below come from integer division alone.
    const Decimal d = value.rescaled(places);
    qint64 units = d.units;
    // The sign is taken off before splitting and put back at the end, so the remainder is never
    // negative: −1234.5 with 2 places becomes 123450 units, "1.234" and "50", then "-1.234,50".
    const bool negative = units < 0;
    if (negative)
        units = -units;
    qint64 pow = 1;
    for (int i = 0; i < places; ++i)
        pow *= 10;
    QString s = groupDigits(QString::number(units / pow));
    if (places > 0)
        s += QLatin1Char(',') + QStringLiteral("%1").arg(units % pow, places, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + s : s;
}

// Currency amounts are always shown with exactly two decimals.
QString money(const Decimal &v)
{
    return num(v, 2);
}

// The value with the decimals its XML carries, trailing zeros dropped, no fewer than minPlaces and no
// more than maxPlaces (55.7455 stays 55,7455; 13.0390200000 is 13,03902; 10.0000 is 10,00).
QString exact(const Decimal &v, int minPlaces, int maxPlaces)
{
    // Values with more decimals than maxPlaces are rounded or cut by rescaled() first; fewer
    // decimals are left as they came.
    const Decimal d = v.scale > maxPlaces ? v.rescaled(maxPlaces) : v;
    qint64 units = d.units;
    int places = d.scale;
    // Drops trailing zeros only while more than minPlaces remain: 10.0000 with minPlaces 2 goes
    // 100000/4 → 10000/3 → 1000/2 and stops, printing "10,00".
    while (places > minPlaces && units % 10 == 0) {
        units /= 10;
        --places;
    }
    return num(Decimal { units, places }, qMax(places, minPlaces));
}

// An invalid (absent) date gives an empty cell rather than a placeholder text.
QString dateText(const QDateTime &dt)
{
    return dt.isValid() ? dt.date().toString(QStringLiteral("dd/MM/yyyy")) : QString();
}

QString timeText(const QDateTime &dt)
{
    return dt.isValid() ? dt.time().toString(QStringLiteral("HH:mm:ss")) : QString();
}

// A CNPJ takes priority over a CPF. Each is formatted only when it has its full digit count and is
// digits only; anything else is shown as it came, and with neither the cell stays empty.
QString cnpjCpfText(const QString &cnpj, const QString &cpf)
{
    if (!cnpj.isEmpty())
        return cnpj.size() == 14 && cpfcnpj::plain(cnpj) == cnpj ? cpfcnpj::formatted(cnpj) : cnpj;
    if (!cpf.isEmpty())
        return cpfcnpj::allDigits(cpf) && cpf.size() == 11 ? cpfcnpj::formatted(cpf) : cpf;
    return {};
}

// Only an eight-digit CEP is split as 12345-678; any other text passes through unchanged.
QString cepText(const QString &cep)
{
    return cep.size() == 8 && cpfcnpj::allDigits(cep) ? cep.left(5) + QLatin1Char('-') + cep.mid(5) : cep;
}

// A Brazilian phone number as people write it. The XML holds digits only, written in many ways: with
// the trunk prefix 0 before the area code (04431414900), with the country code 55 (554431414900), or
// without an area code (31414900). A number that fits none of them is shown as written.
QString foneText(const QString &fone)
{
    // Empty or non-numeric values, such as ones already punctuated, are returned untouched.
    if (fone.isEmpty() || !cpfcnpj::allDigits(fone))
        return fone;
    QString n = fone;
    // Toll-free and special numbers: 0800 123 4567.
    if (n.size() == 11 && n.startsWith(QLatin1Char('0')) && n.mid(2, 2) == QLatin1String("00"))
        return QStringLiteral("%1 %2 %3").arg(n.left(4), n.mid(4, 3), n.mid(7));
    // Strips the country code from 12 or 13 digits: "554431414900" becomes "4431414900", which the
    // switch prints as "(44) 3141-4900".
    if ((n.size() == 12 || n.size() == 13) && n.startsWith(QLatin1String("55")))
        n = n.mid(2);
    // The trunk prefix (0, or 0 and a carrier's two digits) is not part of the number; no area code
    // begins with 0.
    if ((n.size() == 11 || n.size() == 12) && n.startsWith(QLatin1Char('0')))
        n = n.mid(1);
    // A 13-digit number starting with 0 loses its first three digits; an 11- or 12-digit one was
    // already reduced by one digit in the step above.
    if ((n.size() == 12 || n.size() == 13) && n.startsWith(QLatin1Char('0')))
        n = n.mid(3);
    // Eight and nine digits are local numbers without an area code; ten and eleven carry a
    // two-digit area code before a four- or five-digit prefix.
    switch (n.size()) {
    case 8:
        return QStringLiteral("%1-%2").arg(n.left(4), n.mid(4));
    case 9:
        return QStringLiteral("%1-%2").arg(n.left(5), n.mid(5));
    case 10:
        // A remainder still starting with 0 is not a valid area code, so the original digits are
        // shown as written.
        return n.startsWith(QLatin1Char('0')) ? fone : QStringLiteral("(%1) %2-%3").arg(n.left(2), n.mid(2, 4), n.mid(6));
    case 11:
        return n.startsWith(QLatin1Char('0')) ? fone : QStringLiteral("(%1) %2-%3").arg(n.left(2), n.mid(2, 5), n.mid(7));
    default:
        return fone;
    }
}

// Splits the 44-character access key into eleven groups of four separated by spaces for the CHAVE
// DE ACESSO field; a shorter key just ends with a shorter group.
QString keyInGroups(const QString &key)
{
    QString out;
    for (int i = 0; i < key.size(); i += 4) {
        if (i > 0)
            out += QLatin1Char(' ');
        out += key.mid(i, 4);
    }
    return out;
}

// "000.001.234" from nNF.
QString numberText(const QString &nNF)
{
    // Non-numeric nNF text is shown as it came rather than as zero.
    bool ok = false;
    const qint64 n = nNF.toLongLong(&ok);
    if (!ok)
        return nNF;
    // Pads to nine digits before grouping: "1234" becomes "000001234", then "000.001.234".
    return groupDigits(QStringLiteral("%1").arg(n, 9, 10, QLatin1Char('0')));
}

QString serieText(const QString &serie)
{
    bool ok = false;
    const int n = serie.toInt(&ok);
    // A numeric series is padded to three digits ("1" → "001"); anything else is shown as it came.
    return ok ? QStringLiteral("%1").arg(n, 3, 10, QLatin1Char('0')) : serie;
}

// Known freight modes get their caption; any other code is shown bare.
QString modFreteText(const QString &mod)
{
    if (mod == QLatin1String("0"))
        return QStringLiteral("0 - Remetente (CIF)");
    if (mod == QLatin1String("1"))
        return QStringLiteral("1 - Destinatário (FOB)");
    if (mod == QLatin1String("2"))
        return QStringLiteral("2 - Terceiros");
    if (mod == QLatin1String("3"))
        return QStringLiteral("3 - Próprio Remetente");
    if (mod == QLatin1String("4"))
        return QStringLiteral("4 - Próprio Destinatário");
    if (mod == QLatin1String("9"))
        return QStringLiteral("9 - Sem Frete");
    return mod;
}

// Street, then ", number", then the complement after a space; missing parts add no separator.
QString addressLine(const documents::NFeAddress &a)
{
    QString s = a.xLgr;
    if (!a.nro.isEmpty())
        s += QStringLiteral(", ") + a.nro;
    if (!a.xCpl.isEmpty())
        s += QLatin1Char(' ') + a.xCpl;
    return s;
}

// Word wrap into lines no wider than width. Explicit line breaks are kept; a word wider than a
// line is cut between characters.
QStringList wrap(const QString &text, const FontSpec &f, qreal width)
{
    // Returns no lines for empty text, and trailing empty lines are removed at the end, so callers
    // can size boxes from lines.size().
    QStringList lines;
    const qreal space = f.width(u" ");
    // CRLF is normalised first so a Windows line break yields one paragraph break, not a stray
    // carriage return inside a word.
    const QStringList paragraphs = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n")).split(QLatin1Char('\n'));
    for (const QString &para : paragraphs) {
        // Runs of spaces collapse, since empty words are skipped and joined lines get a single
        // space.
        const QStringList words = para.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QString line;
        qreal lineW = 0;
        for (QString word : words) {
            qreal w = f.width(word);
            // Loops because a very long word may need several cuts; each pass flushes any pending
            // line, emits the longest prefix that fits and measures what remains.
            while (w > width) {
                // Cut the word where it stops fitting.
                if (!line.isEmpty()) {
                    lines.append(line);
                    line.clear();
                    lineW = 0;
                }
                // Always keeps at least one character per cut, so a single glyph wider than the
                // line still advances and the loop cannot run forever.
                int cut = 1;
                qreal acc = 0;
                for (int i = 0; i < word.size(); ++i) {
                    acc += f.width(QStringView(word).mid(i, 1));
                    if (acc > width) {
                        cut = qMax(1, i);
                        break;
                    }
                    cut = i + 1;
                }
                lines.append(word.left(cut));
                word = word.mid(cut);
                w = f.width(word);
            }
            // A word consumed entirely by cutting adds nothing more.
            if (word.isEmpty())
                continue;
            if (line.isEmpty()) {
                line = word;
                lineW = w;
            } else if (lineW + space + w <= width) {
                line += QLatin1Char(' ') + word;
                lineW += space + w;
            } else {
                lines.append(line);
                line = word;
                lineW = w;
            }
        }
        // Every paragraph ends with its pending line, even an empty one; this keeps blank lines
        // between paragraphs, and only trailing ones are dropped.
        lines.append(line);
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// An item prepared once by layout(): its wrapped code and description lines, the 13 formatted
// cells, and the row height used both for splitting sheets and for painting.
struct ItemRow
{
    QStringList code;
    QStringList desc;
    // Index 0 is column 2 of kItemColumns; paintItems() adds 2 when painting.
    QString cells[13]; // NCM .. ALÍQ. IPI
    qreal height = 0; // mm
};

// One items column: a fixed width in mm (0 for the one that takes the remaining width), its header
// text with an explicit line break, and how its cells align.
struct Column
{
    qreal width; // mm
    const char *header;
    Qt::Alignment align;
};

// The items table: code, description, then the 13 cells.
const Column kItemColumns[] = {
    { 14.5, "CÓDIGO\nPRODUTO", Qt::AlignLeft }, { 0, "DESCRIÇÃO DO PRODUTO / SERVIÇO", Qt::AlignLeft },
    { 11.0, "NCM/SH", Qt::AlignHCenter },       { 7.5, "O/CST", Qt::AlignHCenter },
    { 6.5, "CFOP", Qt::AlignHCenter },          { 6.5, "UN", Qt::AlignHCenter },
    { 13.0, "QUANT.", Qt::AlignRight },         { 14.0, "VALOR\nUNIT.", Qt::AlignRight },
    { 14.0, "VALOR\nTOTAL", Qt::AlignRight },   { 11.5, "VALOR\nDESC.", Qt::AlignRight },
    { 13.0, "B.CÁLC.\nICMS", Qt::AlignRight },  { 11.5, "VALOR\nICMS", Qt::AlignRight },
    { 11.0, "VALOR\nIPI", Qt::AlignRight },     { 7.0, "ALÍQ.\nICMS", Qt::AlignRight },
    { 6.5, "ALÍQ.\nIPI", Qt::AlignRight },
};
// Fifteen columns: code, description and the 13 cells.
constexpr int kItemColumnCount = int(sizeof(kItemColumns) / sizeof(kItemColumns[0]));

// Half-open ranges of items and of additional-data lines that one sheet shows; sheet 1 keeps its
// additional-data range in adicOnFirst instead.
struct Sheet
{
    int firstItem = 0;
    int endItem = 0;
    int firstExtra = 0; // lines of the additional data continued on this sheet
    int endExtra = 0;
};

} // namespace

// Holds copies of the note and settings plus everything layout() derives; painting methods are
// const and read only these results, apart from the font cache.
struct DanfeRenderer::Private
{
    DanfeNote note;
    DanfeSettings s;
    // Mutable because the const painting methods still create font sizes on demand.
    mutable FontCache fonts;

    // Edges of the drawable area in mm after margins and half the frame's line width.
    qreal left = 0, right = 0, top = 0, bottom = 0, width = 0; // mm
    // Running left edges of the item columns, relative to left, with one extra entry holding the
    // table's right edge.
    qreal columnX[kItemColumnCount + 1] = {}; // mm, from left

    QList<ItemRow> items;
    qreal itemLine = 0; // mm
    QStringList adicLines;
    qreal adicLine = 0; // mm
    qreal adicWidth = 0;
    // Number of wrapped lines that fit in the first sheet's box; lines from here on continue on
    // later sheets.
    int adicOnFirst = 0; // lines of the additional data in the box of sheet 1
    qreal adicBoxH = kAdicMinH;
    QStringList fiscoLines;
    QList<Sheet> sheets;
    // Starts as an empty success, so a note without a valid key draws no bars instead of failing.
    Result<Bars> bars = Bars {};

    QString nNF, serie;
    // Set from the issuer's CRT being "1" or "4"; it only changes the fourth column's header.
    bool csosn = false;

    // --- layout --------------------------------------------------------------------------
    void layout();
    // Declared here but not defined in this file.
    qreal firstSheetFixed() const;
    qreal itemsTopOnFirst() const;

    // --- painting helpers (mm in, units out) --------------------------------------------
    void pen(QPainter &p, qreal widthFactor = 1.0) const;
    void box(QPainter &p, qreal x, qreal y, qreal w, qreal h) const;
    void hline(QPainter &p, qreal x1, qreal x2, qreal y) const;
    void vline(QPainter &p, qreal x, qreal y1, qreal y2) const;
    // One line of text in the rect, made smaller when it would not fit. Vertically: the baseline
    // sits `baselineFromTop` mm under the rect's top when given, else the text is centred.
    // minScale: how far it may shrink before its end is cut.
    void text(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &t, qreal pt, bool bold, Qt::Alignment align,
              qreal baselineFromTop = -1, qreal minScale = 0.5) const;
    // Wrapped lines from the top of the rect, shrunk as a whole until they fit its height.
    // minPt: the smallest size it may take (half of pt when not given).
    void paragraph(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &t, qreal pt, bool bold, Qt::Alignment align,
                   qreal minPt = 0) const;
    void field(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &label, const QString &value,
               Qt::Alignment align = Qt::AlignLeft, bool bold = true) const;
    void title(QPainter &p, qreal y, const QString &t) const;

    // --- blocks (return the height used, mm) --------------------------------------------
    qreal paintStub(QPainter &p, qreal y) const;
    qreal paintIdent(QPainter &p, qreal y, int page) const;
    qreal paintDest(QPainter &p, qreal y) const;
    qreal paintFatura(QPainter &p, qreal y) const;
    qreal paintTaxes(QPainter &p, qreal y) const;
    qreal paintTransport(QPainter &p, qreal y) const;
    qreal paintItems(QPainter &p, qreal y, qreal bottomY, const Sheet &sheet, bool fillArea) const;
    qreal paintIssqn(QPainter &p, qreal y) const;
    qreal paintAdic(QPainter &p, qreal y, qreal boxH, int from, int to, bool continuation) const;
    void paintFooter(QPainter &p) const;
    void paintSummaryBand(QPainter &p, qreal y, qreal h) const;
    void paintWatermark(QPainter &p) const;

    // 3 + 2 × 6.4 = 15.8 mm, or 22.2 mm when the reform totals add a third row.
    qreal taxesH() const { return kTitleH + 2 * kCellH + (note.doc.reformTot.present ? kCellH : 0); }
    qreal destH() const { return kTitleH + 3 * kCellH; }
    qreal transportH() const { return kTitleH + 3 * kCellH; }
    // Zero when there is no ISSQN total, so the items area and the additional data close the gap.
    qreal issqnH() const { return note.doc.issqnTot.present ? kTitleH + kCellH : 0; }
    int faturaRows() const;
    bool hasFatura() const { return !note.doc.cobr.nFat.isEmpty() || !note.doc.cobr.dup.isEmpty(); }
    // Zero (no block) when the setting hides it, when the note is a partial one, or when there is
    // neither an invoice number nor duplicates; otherwise the title plus 7.5 mm per row of six
    // cells.
    qreal faturaH() const { return s.exibeCampoFatura && !note.resumida && hasFatura() ? kTitleH + faturaRows() * 7.5 : 0; }
    // Text in the additional-data box starts 2.6 mm under its top, below the caption; layout() and
    // paintPage() size boxes with the same offset.
    qreal adicTextTop() const { return 2.6; } // under the box's caption
};

// ---------------------------------------------------------------------------------------------
// Layout

void DanfeRenderer::Private::layout()
{
    // The frame's line is centred on its path: half of it goes inside the margins too.
    const qreal half = 0.1 * s.espessuraBorda;
    // With a border factor of 1 the pen is 0.2 mm wide, so 0.1 mm is added inside each margin and
    // the frame's outer edge lies exactly on it.
    left = s.margemEsquerda + half;
    right = kPaperW - s.margemDireita - half;
    top = s.margemSuperior + half;
    bottom = kPaperH - s.margemInferior - half;
    width = right - left;

    const documents::NFeDocument &doc = note.doc;
    // A partial document carries no number or series of its own; the key holds both.
    nNF = doc.ide.nNF;
    serie = doc.ide.serie;
    // Only a 44-character key is trusted; the number is its 9 characters from index 25 and the
    // series its 3 from index 22.
    if (nNF.isEmpty() && doc.chave.size() == 44)
        nNF = doc.chave.mid(25, 9);
    if (serie.isEmpty() && doc.chave.size() == 44)
        serie = doc.chave.mid(22, 3);
    csosn = doc.emitente.CRT == QLatin1String("1") || doc.emitente.CRT == QLatin1String("4");

    // Item columns: the description takes what the others leave.
    qreal fixed = 0;
    // The description's width of 0 adds nothing, so fixed is the 147.5 mm of the other fourteen
    // columns.
    for (const Column &c : kItemColumns)
        fixed += c.width;
    columnX[0] = 0;
    for (int i = 0; i < kItemColumnCount; ++i)
        columnX[i + 1] = columnX[i] + (kItemColumns[i].width > 0 ? kItemColumns[i].width : width - fixed);

    const FontSpec &itemFont = fonts.pt(kItemPt, false);
    itemLine = itemFont.lineHeight / kUnit;
    const qreal pad = 0.6;
    items.reserve(doc.items.size());
    // Every item is wrapped here, once, so sheet splitting and painting use the same line counts.
    for (const documents::NFeItem &it : doc.items) {
        ItemRow r;
        // Wrapped to the column width less 0.6 mm padding on each side, the same padding
        // paintItems() draws with.
        r.code = wrap(it.cProd, itemFont, mm(columnX[1] - columnX[0] - 2 * pad));
        QString desc = it.xProd;
        if (!it.infAdProd.isEmpty())
            desc += QLatin1Char('\n') + it.infAdProd;
        r.desc = wrap(desc, itemFont, mm(columnX[2] - columnX[1] - 2 * pad));
        const documents::NFeItemTaxes &t = it.imposto;
        r.cells[0] = it.NCM;
        r.cells[1] = t.icmsOrig + t.icmsCst;
        r.cells[2] = it.CFOP;
        r.cells[3] = it.uCom;
        // Quantity shows its own decimals, at least the configured count (clamped to 0–4) and at
        // most 4; unit value the same with 0–10 and 10.
        r.cells[4] = exact(it.qCom, qBound(0, s.casasQCom, 4), 4);
        r.cells[5] = exact(it.vUnCom, qBound(0, s.casasVUnCom, 10), 10);
        r.cells[6] = money(it.vProd);
        r.cells[7] = money(it.vDesc);
        r.cells[8] = money(t.icmsVBC);
        r.cells[9] = money(t.icmsVICMS);
        r.cells[10] = money(t.ipiVIPI);
        r.cells[11] = num(t.icmsPICMS, 2);
        r.cells[12] = num(t.ipiPIPI, 2);
        // A row is as tall as its longer wrapped column, and at least one line, plus 1.2 mm of
        // padding.
        const int lines = qMax(1, int(qMax(r.code.size(), r.desc.size())));
        r.height = lines * itemLine + 1.2;
        items.append(std::move(r));
    }

    // Additional data: the taxpayer's text, the tax authority's text after it.
    const FontSpec &adicFont = fonts.pt(kAdicPt, false);
    adicLine = adicFont.lineHeight / kUnit;
    // The complementary information takes 68% of the width; the rest is the box reserved to the
    // tax authority.
    adicWidth = width * 0.68;
    QString adic;
    if (!doc.infAdFisco.isEmpty())
        adic = QStringLiteral("Inf. ao Fisco: ") + doc.infAdFisco;
    if (!doc.infCpl.isEmpty())
        adic += (adic.isEmpty() ? QString() : QStringLiteral("\n")) + doc.infCpl;
    // Wrapped 1.6 mm narrower than the box, for the 0.8 mm inset on both sides that paintAdic()
    // uses.
    adicLines = wrap(adic, adicFont, mm(adicWidth - 1.6));

    // The barcode of the key.
    if (accesskey::hasKeyShape(doc.chave))
        bars = code128(doc.chave);

    // Sheet 1: the additional data grow with their text up to what the items must keep; the rest
    // continues on the following sheets.
    const qreal itemsTop = itemsTopOnFirst();
    // The lowest the items may reach on sheet 1: above the footer, the ISSQN block when present,
    // and the additional data's title.
    const qreal itemsBottomMax = bottom - kFooterH - issqnH() - kTitleH;
    const qreal flexible = itemsBottomMax - itemsTop; // items + additional data box
    // The box's needed height: caption offset, its lines, and 1 mm below the last one.
    const qreal needed = adicTextTop() + adicLines.size() * adicLine + 1.0;
    qreal boxH = kAdicMinH;
    if (s.expandirDadosAdicionaisAuto)
        boxH = qBound(kAdicMinH, needed, qMax(kAdicMinH, flexible - kItemsReserve));
    adicBoxH = boxH;
    // Whole lines that fit under the caption with 1 mm left at the bottom, never more than exist.
    adicOnFirst = qMin(int(adicLines.size()), qMax(0, int(std::floor((boxH - adicTextTop() - 1.0) / adicLine))));
    if (adicOnFirst < adicLines.size()) // room for the line that says the text goes on
        adicOnFirst = qMax(0, int(std::floor((boxH - adicTextTop() - 3.2) / adicLine)));

    sheets.clear();
    Sheet first;
    qreal area = flexible - boxH;
    int i = 0;
    qreal used = 0;
    // Items fill sheet 1 only while each fits whole; if even the first does not, sheet 1 shows
    // none and all items start on sheet 2.
    while (i < items.size() && used + items[i].height <= area)
        used += items[i++].height;
    first.endItem = i;
    sheets.append(first);

    int extra = adicOnFirst;
    // Later sheets repeat only the identification block, so their items start under it, the items
    // title and the header row.
    const qreal nextTop = top + kIdentH + kTitleH + kItemHeadH;
    const qreal nextBottom = bottom - kFooterH;
    // Sheets are added until every item and every additional-data line has a place.
    while (i < items.size() || extra < adicLines.size()) {
        Sheet sh;
        sh.firstItem = i;
        qreal y = nextTop;
        bool placed = false;
        // At least one item goes on each sheet even when it is taller than the page, so an
        // oversized row cannot stall the loop.
        while (i < items.size() && (y + items[i].height <= nextBottom || !placed)) {
            y += items[i++].height;
            placed = true;
        }
        sh.endItem = i;
        sh.firstExtra = sh.endExtra = extra;
        // Additional data continue only on the sheet holding the last items, directly under them
        // or, on a sheet with no items, under the identification block.
        if (i >= items.size() && extra < adicLines.size()) {
            // The rest of the additional data under the last items.
            const qreal boxTop = (sh.firstItem == sh.endItem ? top + kIdentH : y) + kTitleH;
            // Whole lines that fit between the box's text top and the footer, keeping 1 mm at the
            // bottom, as on sheet 1.
            const int fit = int(std::floor((nextBottom - boxTop - adicTextTop() - 1.0) / adicLine));
            if (fit > 0) {
                extra = qMin(int(adicLines.size()), extra + fit);
                sh.endExtra = extra;
            } else if (!placed) {
                extra = int(adicLines.size()); // cannot happen on an empty sheet; never loop
            }
        }
        sheets.append(sh);
    }
}

qreal DanfeRenderer::Private::itemsTopOnFirst() const
{
    // Sum of every block above the items on sheet 1, including the items title and header row,
    // from the top margin.
    return top + kStubH + kIdentH + destH() + faturaH() + taxesH() + transportH() + kTitleH + kItemHeadH;
}

int DanfeRenderer::Private::faturaRows() const
{
    // Cells are one per duplicate plus one for the invoice; six per row, rounded up, with at least
    // one row: eight cells make (8 + 5) / 6 = 2 rows.
    const int n = int(note.doc.cobr.dup.size()) + (note.doc.cobr.nFat.isEmpty() ? 0 : 1);
    return qMax(1, (n + 5) / 6);
}

// ---------------------------------------------------------------------------------------------
// Painting helpers

void DanfeRenderer::Private::pen(QPainter &p, qreal widthFactor) const
{
    QPen pen(Qt::black);
    // Line width scales with the border setting: 0.2 mm per unit of espessuraBorda, further scaled
    // by widthFactor.
    pen.setWidthF(mm(0.2 * s.espessuraBorda * widthFactor));
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
}

void DanfeRenderer::Private::box(QPainter &p, qreal x, qreal y, qreal w, qreal h) const
{
    pen(p);
    // Leaves an earlier brush, such as the barcode's black fill, from filling the box.
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(mm(x), mm(y), mm(w), mm(h)));
}

void DanfeRenderer::Private::hline(QPainter &p, qreal x1, qreal x2, qreal y) const
{
    pen(p);
    p.drawLine(QPointF(mm(x1), mm(y)), QPointF(mm(x2), mm(y)));
}

void DanfeRenderer::Private::vline(QPainter &p, qreal x, qreal y1, qreal y2) const
{
    pen(p);
    p.drawLine(QPointF(mm(x), mm(y1)), QPointF(mm(x), mm(y2)));
}

void DanfeRenderer::Private::text(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &t, qreal pt, bool bold,
                                  Qt::Alignment align, qreal baselineFromTop, qreal minScale) const
{
    // Nothing is drawn for empty text or a non-positive width, so blank fields leave only their
    // box.
    if (t.isEmpty() || w <= 0)
        return;
    const FontSpec *f = &fonts.pt(pt, bold);
    qreal tw = f->width(t);
    const qreal avail = mm(w);
    QString shown = t;
    if (tw > avail) {
        // Smaller until it fits, down to minScale of the size; past that the end is cut with an ellipsis.
        const int px = pixelsOf(pt);
        // The reduced size targets 98% of the fitting ratio but never less than minScale of the
        // original: at 265 px with text 1.5 times too wide this gives max(133, 173) = 173. With
        // minScale 1.0 it stays at the original size and goes straight to the ellipsis.
        const int smaller = qMax(int(std::ceil(px * minScale)), int(std::floor(px * avail / tw * 0.98)));
        f = &fonts.get(smaller, bold);
        tw = f->width(t);
        if (tw > avail) {
            // elidedText() uses QFontMetricsF, so the cut text's width is measured again with
            // width() before it is aligned.
            shown = f->metrics.elidedText(t, Qt::ElideRight, avail);
            tw = f->width(shown);
        }
    }
    qreal tx = mm(x);
    // Right and centre alignment use the drawn text's width; anything else is left-aligned.
    if (align & Qt::AlignRight)
        tx = mm(x) + avail - tw;
    else if (align & Qt::AlignHCenter)
        tx = mm(x) + (avail - tw) / 2;
    qreal baseline;
    // A given baseline keeps captions and values on fixed lines whatever the font size; without
    // one the text's height is centred in the rect.
    if (baselineFromTop >= 0)
        baseline = mm(y + baselineFromTop);
    else
        baseline = mm(y) + (mm(h) - f->lineHeight) / 2 + f->ascent;
    p.setFont(f->font);
    p.setPen(Qt::black);
    f->draw(p, QPointF(tx, baseline), shown);
}

void DanfeRenderer::Private::paragraph(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &t, qreal pt, bool bold,
                                       Qt::Alignment align, qreal minPt) const
{
    if (t.isEmpty())
        return;
    int px = pixelsOf(pt);
    // Without an explicit minimum the text may shrink to half its pixel size.
    const int minPx = minPt > 0 ? pixelsOf(minPt) : px / 2;
    QStringList lines;
    const FontSpec *f = nullptr;
    // Each pass rewraps at a size 5% smaller, since narrower glyphs change where lines break; it
    // stops once the lines fit the height or the minimum is reached.
    for (;;) {
        f = &fonts.get(px, bold);
        lines = wrap(t, *f, mm(w));
        if (lines.size() * f->lineHeight <= mm(h) || px <= minPx)
            break;
        px = qMax(minPx, int(px * 0.95));
    }
    p.setFont(f->font);
    p.setPen(Qt::black);
    qreal baseline = mm(y) + f->ascent;
    // Vertical centring only adds space; text taller than the rect starts at its top.
    if (align & Qt::AlignVCenter)
        baseline += qMax<qreal>(0, (mm(h) - lines.size() * f->lineHeight) / 2);
    for (const QString &line : std::as_const(lines)) {
        // Lines that would end more than 0.01 mm below the rect are not drawn, so text that still
        // overflows at the minimum size is cut rather than spilling into the next block.
        if (baseline - f->ascent + f->lineHeight > mm(y + h) + 1)
            break;
        const qreal lw = f->width(line);
        qreal lx = mm(x);
        if (align & Qt::AlignHCenter)
            lx += (mm(w) - lw) / 2;
        else if (align & Qt::AlignRight)
            lx += mm(w) - lw;
        f->draw(p, QPointF(lx, baseline), line);
        baseline += f->lineHeight;
    }
}

void DanfeRenderer::Private::field(QPainter &p, qreal x, qreal y, qreal w, qreal h, const QString &label, const QString &value,
                                   Qt::Alignment align, bool bold) const
{
    // The frame, the caption at 6 pt regular, and the value at 7.5 pt, bold by default. The
    // caption is inset 0.6 mm and the value 0.8 mm, and both shrink only as text() allows.
    box(p, x, y, w, h);
    text(p, x + 0.6, y, w - 1.2, h, label, kLabelPt, false, Qt::AlignLeft, kLabelBaseline);
    text(p, x + 0.8, y, w - 1.6, h, value, kValuePt, bold, align, h - 1.1);
}

void DanfeRenderer::Private::title(QPainter &p, qreal y, const QString &t) const
{
    // Block titles are 6 pt bold across the full width, with their baseline 0.7 mm above the field
    // row below.
    text(p, left, y, width, kTitleH, t, 6.0, true, Qt::AlignLeft, kTitleH - 0.7);
}

// ---------------------------------------------------------------------------------------------
// Blocks

qreal DanfeRenderer::Private::paintStub(QPainter &p, qreal y) const
{
    const documents::NFeDocument &doc = note.doc;
    // The right 38 mm hold the NF-e number and series; the receipt and signature fields take the
    // rest.
    const qreal nfeW = 38;
    const qreal w = width - nfeW;
    const qreal h1 = 9.0; // three lines of the receipt at the captions' size
    const qreal h2 = 7.5;
    box(p, left, y, w, h1);
    QString dest = doc.destinatario.xNome;
    const QString addr = addressLine(doc.destinatario.ender);
    if (!addr.isEmpty())
        dest += QStringLiteral(" - ") + addr;
    if (!doc.destinatario.ender.xBairro.isEmpty())
        dest += QStringLiteral(" - ") + doc.destinatario.ender.xBairro;
    if (!doc.destinatario.ender.xMun.isEmpty())
        dest += QStringLiteral(" - ") + doc.destinatario.ender.xMun + QStringLiteral("/") + doc.destinatario.ender.UF;
    // The receipt text names the issuer, the emission date, the total and the recipient with
    // whatever parts of its address are present.
    const QString receipt
        = QStringLiteral("RECEBEMOS DE %1 OS PRODUTOS E/OU SERVIÇOS CONSTANTES DA NOTA FISCAL ELETRÔNICA INDICADA AO LADO. "
                         "EMISSÃO: %2  VALOR TOTAL: R$ %3  DESTINATÁRIO: %4")
              .arg(doc.emitente.xNome, dateText(doc.ide.dhEmi), money(doc.total.vNF), dest);
    // Shrinks from 6 pt to no less than 5 pt to fit three lines; past that, lines that do not fit
    // are dropped.
    paragraph(p, left + 0.8, y + 0.5, w - 1.6, h1 - 1.0, receipt, kLabelPt, false, Qt::AlignLeft, 5.0);
    field(p, left, y + h1, 40, h2, QStringLiteral("DATA DE RECEBIMENTO"), QString());
    field(p, left + 40, y + h1, w - 40, h2, QStringLiteral("IDENTIFICAÇÃO E ASSINATURA DO RECEBEDOR"), QString());
    const qreal x = left + w;
    box(p, x, y, nfeW, h1 + h2);
    text(p, x, y + 0.5, nfeW, 6, QStringLiteral("NF-e"), 12, true, Qt::AlignHCenter);
    text(p, x, y + 6.8, nfeW, 4, QStringLiteral("Nº ") + numberText(nNF), kNumberPt, true, Qt::AlignHCenter, 3.6, 1.0);
    text(p, x, y + 11.3, nfeW, 4, QStringLiteral("SÉRIE ") + serieText(serie), kNumberPt, true, Qt::AlignHCenter, 3.6, 1.0);
    // The cut line.
    QPen dashed(Qt::black);
    dashed.setWidthF(mm(0.15));
    dashed.setStyle(Qt::DashLine);
    p.setPen(dashed);
    // The dashed cut line runs 1.7 mm under the stub's boxes and across the full width; the stub
    // always reports 20 mm used.
    const qreal cut = y + h1 + h2 + 1.7;
    p.drawLine(QPointF(mm(left), mm(cut)), QPointF(mm(right), mm(cut)));
    return kStubH;
}

qreal DanfeRenderer::Private::paintIdent(QPainter &p, qreal y, int page) const
{
    const documents::NFeDocument &doc = note.doc;
    const documents::NFeParty &e = doc.emitente;
    const qreal emitW = 70; // the barcode takes what the issuer and the DANFE box leave
    const qreal danfeW = 33;
    // With the issuer's 70 mm and the DANFE box's 33 mm fixed, the barcode, key and protocol
    // column gets the rest of the width.
    const qreal keyW = width - emitW - danfeW;
    const qreal h = kIdentTop;

    // Issuer (no logo).
    box(p, left, y, emitW, h);
    text(p, left, y, emitW, h, QStringLiteral("IDENTIFICAÇÃO DO EMITENTE"), kLabelPt, false, Qt::AlignHCenter, kLabelBaseline);
    // The issuer's name at up to 10 pt bold, shrinking to fit 11.5 mm, centred both ways.
    paragraph(p, left + 1.5, y + 3.0, emitW - 3.0, 11.5, e.xNome, 10, true, Qt::AlignHCenter | Qt::AlignVCenter);
    QStringList addr;
    const QString street = addressLine(e.ender);
    if (!street.isEmpty())
        addr << street;
    QString bairro = e.ender.xBairro;
    // CEP joins the district line, with " - " only when a district is present.
    if (!e.ender.CEP.isEmpty())
        bairro += (bairro.isEmpty() ? QString() : QStringLiteral(" - ")) + QStringLiteral("CEP: ") + cepText(e.ender.CEP);
    if (!bairro.isEmpty())
        addr << bairro;
    QString city = e.ender.xMun;
    if (!e.ender.UF.isEmpty())
        city += (city.isEmpty() ? QString() : QStringLiteral(" - ")) + e.ender.UF;
    if (!e.ender.fone.isEmpty())
        city += (city.isEmpty() ? QString() : QStringLiteral("  ")) + QStringLiteral("Fone: ") + foneText(e.ender.fone);
    if (!city.isEmpty())
        addr << city;
    if (!e.email.isEmpty())
        addr << e.email;
    // Address lines are joined with line breaks so paragraph() keeps each on its own line while
    // shrinking them together.
    paragraph(p, left + 1.5, y + 15.0, emitW - 3.0, h - 16.0, addr.join(QLatin1Char('\n')), 7, false, Qt::AlignHCenter | Qt::AlignVCenter);

    // DANFE, entry/exit, number, series, sheet.
    const qreal dx = left + emitW;
    box(p, dx, y, danfeW, h);
    text(p, dx, y + 0.8, danfeW, 5.5, QStringLiteral("DANFE"), kDanfePt, true, Qt::AlignHCenter);
    paragraph(p, dx + 1, y + 6.5, danfeW - 2, 5.5, QStringLiteral("DOCUMENTO AUXILIAR DA NOTA FISCAL ELETRÔNICA"), 6, false,
              Qt::AlignHCenter);
    text(p, dx + 2, y + 12.6, 20, 3, QStringLiteral("0 - ENTRADA"), 6.5, false, Qt::AlignLeft);
    text(p, dx + 2, y + 15.6, 20, 3, QStringLiteral("1 - SAÍDA"), 6.5, false, Qt::AlignLeft);
    box(p, dx + danfeW - 9, y + 12.6, 6, 6);
    // Shows tpNF as it came, in the square beside the entry and exit captions.
    text(p, dx + danfeW - 9, y + 12.6, 6, 6, doc.ide.tpNF, 11, true, Qt::AlignHCenter);
    text(p, dx, y + 19.2, danfeW, 4, QStringLiteral("Nº ") + numberText(nNF), kNumberPt, true, Qt::AlignHCenter, 3.5, 1.0);
    text(p, dx, y + 23.6, danfeW, 4, QStringLiteral("SÉRIE ") + serieText(serie), kNumberPt, true, Qt::AlignHCenter, 3.5, 1.0);
    // Sheet numbers count from 1, out of the sheets layout() built.
    text(p, dx, y + 28.0, danfeW, 4, QStringLiteral("FOLHA %1/%2").arg(page + 1).arg(sheets.size()), kNumberPt, true,
         Qt::AlignHCenter, 3.5, 1.0);

    // Barcode, key, consultation.
    const qreal kx = dx + danfeW;
    const qreal barH = 13.6;
    box(p, kx, y, keyW, barH);
    // Bars are drawn only when the key encoded without error and produced at least one module.
    if (bars && bars->modules > 0) {
        const qreal quiet = 3.0; // over ten modules
        const qreal bw = keyW - 2 * quiet;
        // Modules share the width between the 3 mm quiet zones, so a longer code gets thinner
        // bars.
        const qreal module = bw / bars->modules;
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        for (const auto &b : bars->bars)
            p.drawRect(QRectF(mm(kx + quiet + b.first * module), mm(y + 1.3), mm(b.second * module), mm(barH - 2.6)));
        p.setBrush(Qt::NoBrush);
    }
    field(p, kx, y + barH, keyW, kCellH, QStringLiteral("CHAVE DE ACESSO"), keyInGroups(doc.chave), Qt::AlignHCenter);
    box(p, kx, y + barH + kCellH, keyW, h - barH - kCellH);
    paragraph(p, kx + 2, y + barH + kCellH + 1.2, keyW - 4, h - barH - kCellH - 2.4,
              QStringLiteral(
                  "Consulta de autenticidade no portal nacional da NF-e www.nfe.fazenda.gov.br/portal ou no site da Sefaz Autorizadora"),
              7.5, false, Qt::AlignHCenter | Qt::AlignVCenter);

    // Nature of the operation and the protocol.
    qreal ry = y + h;
    field(p, left, ry, emitW + danfeW, kCellH, QStringLiteral("NATUREZA DA OPERAÇÃO"), doc.ide.natOp);
    QString prot = doc.protocol.nProt;
    if (doc.protocol.dhRecbto.isValid())
        prot += QStringLiteral(" - ") + dateText(doc.protocol.dhRecbto) + QLatin1Char(' ') + timeText(doc.protocol.dhRecbto);
    // A denied note's protocol is captioned as a denial; every other situation uses the
    // authorisation caption.
    const QString protLabel = note.situacao == Situacao::Denegada ? QStringLiteral("PROTOCOLO DE DENEGAÇÃO DE USO")
                                                                  : QStringLiteral("PROTOCOLO DE AUTORIZAÇÃO DE USO");
    field(p, kx, ry, keyW, kCellH, protLabel, prot, Qt::AlignHCenter);
    ry += kCellH;
    const qreal third = width / 3;
    field(p, left, ry, third, kCellH, QStringLiteral("INSCRIÇÃO ESTADUAL"), e.IE);
    field(p, left + third, ry, third, kCellH, QStringLiteral("INSCRIÇÃO ESTADUAL DO SUBST. TRIB."), e.IEST);
    // The caption says CPF only when the issuer has a CPF and no CNPJ, matching the value
    // cnpjCpfText() picks.
    field(p, left + 2 * third, ry, width - 2 * third, kCellH,
          e.CNPJ.isEmpty() && !e.CPF.isEmpty() ? QStringLiteral("CPF") : QStringLiteral("CNPJ"), cnpjCpfText(e.CNPJ, e.CPF),
          Qt::AlignHCenter);
    return kIdentH;
}

qreal DanfeRenderer::Private::paintDest(QPainter &p, qreal y) const
{
    const documents::NFeParty &d = note.doc.destinatario;
    const documents::NFeIde &ide = note.doc.ide;
    title(p, y, QStringLiteral("DESTINATÁRIO / REMETENTE"));
    y += kTitleH;
    const qreal dateW = 31;
    // The date column is pinned to the right edge; the name, address and city rows divide what is
    // left.
    const qreal x2 = right - dateW;
    QString id = cnpjCpfText(d.CNPJ, d.CPF);
    QString idLabel = QStringLiteral("CNPJ / CPF");
    // A foreign id replaces the CNPJ/CPF only when neither of those is present.
    if (id.isEmpty() && !d.idEstrangeiro.isEmpty()) {
        id = d.idEstrangeiro;
        idLabel = QStringLiteral("ID ESTRANGEIRO");
    }
    field(p, left, y, x2 - left - 38, kCellH, QStringLiteral("NOME / RAZÃO SOCIAL"), d.xNome);
    field(p, x2 - 38, y, 38, kCellH, idLabel, id, Qt::AlignHCenter);
    field(p, x2, y, dateW, kCellH, QStringLiteral("DATA DA EMISSÃO"), dateText(ide.dhEmi), Qt::AlignHCenter);
    y += kCellH;
    const qreal rest = x2 - left;
    field(p, left, y, rest - 26 - 48, kCellH, QStringLiteral("ENDEREÇO"), addressLine(d.ender));
    field(p, x2 - 26 - 48, y, 48, kCellH, QStringLiteral("BAIRRO / DISTRITO"), d.ender.xBairro);
    field(p, x2 - 26, y, 26, kCellH, QStringLiteral("CEP"), cepText(d.ender.CEP), Qt::AlignHCenter);
    field(p, x2, y, dateW, kCellH, QStringLiteral("DATA DA SAÍDA/ENTRADA"), dateText(ide.dhSaiEnt), Qt::AlignHCenter);
    y += kCellH;
    QString mun = d.ender.xMun;
    // The country is appended only for a foreign address: a named country that is neither code
    // "1058" nor spelled BRASIL.
    if (!d.ender.xPais.isEmpty() && d.ender.cPais != QLatin1String("1058")
        && d.ender.xPais.compare(QLatin1String("BRASIL"), Qt::CaseInsensitive) != 0)
        mun += (mun.isEmpty() ? QString() : QStringLiteral(" - ")) + d.ender.xPais;
    field(p, left, y, rest - 35 - 10 - 48, kCellH, QStringLiteral("MUNICÍPIO"), mun);
    field(p, x2 - 48 - 10 - 35, y, 35, kCellH, QStringLiteral("FONE / FAX"), foneText(d.ender.fone), Qt::AlignHCenter);
    field(p, x2 - 48 - 10, y, 10, kCellH, QStringLiteral("UF"), d.ender.UF, Qt::AlignHCenter);
    field(p, x2 - 48, y, 48, kCellH, QStringLiteral("INSCRIÇÃO ESTADUAL"), d.IE, Qt::AlignHCenter);
    field(p, x2, y, dateW, kCellH, QStringLiteral("HORA DA SAÍDA/ENTRADA"), timeText(ide.dhSaiEnt), Qt::AlignHCenter);
    return destH();
}

qreal DanfeRenderer::Private::paintFatura(QPainter &p, qreal y) const
{
    const documents::NFeBilling &c = note.doc.cobr;
    title(p, y, QStringLiteral("FATURA / DUPLICATAS"));
    y += kTitleH;
    QStringList cells;
    if (!c.nFat.isEmpty())
        cells << QStringLiteral("Fatura %1\nOrig. %2 Líq. %3").arg(c.nFat, money(c.vOrig), money(c.vLiq));
    for (const documents::NFeDuplicata &d : c.dup)
        cells << QStringLiteral("Nº %1  Venc. %2\nValor R$ %3").arg(d.nDup, d.dVenc.toString(QStringLiteral("dd/MM/yyyy")), money(d.vDup));
    const qreal cw = width / 6;
    const qreal ch = 7.5;
    const int rows = faturaRows();
    for (int r = 0; r < rows; ++r) {
        for (int k = 0; k < 6; ++k) {
            const qreal x = left + k * cw;
            box(p, x, y + r * ch, cw, ch);
            const int i = r * 6 + k;
            // Every cell of every row gets a box; cells past the last invoice or duplicate stay
            // empty.
            if (i < cells.size())
                paragraph(p, x + 0.8, y + r * ch + 0.6, cw - 1.6, ch - 1.2, cells[i], 6, false, Qt::AlignLeft);
        }
    }
    return faturaH();
}

qreal DanfeRenderer::Private::paintTaxes(QPainter &p, qreal y) const
{
    const documents::NFeTotals &t = note.doc.total;
    // A partial document knows only its total: the other fields stay blank, not zero.
    const bool blank = note.resumida;
    // A partial note's totals are blanked except for the note's total, which row2 formats
    // directly.
    const auto v = [blank](const Decimal &d) { return blank ? QString() : money(d); };
    title(p, y, QStringLiteral("CÁLCULO DO IMPOSTO"));
    y += kTitleH;
    const qreal cw = width / 8;
    const QString row1[8][2] = {
        { QStringLiteral("B. CÁLC. DO ICMS"), v(t.vBC) },     { QStringLiteral("VALOR DO ICMS"), v(t.vICMS) },
        { QStringLiteral("B. CÁLC. ICMS S.T."), v(t.vBCST) }, { QStringLiteral("V. ICMS SUBST."), v(t.vST) },
        { QStringLiteral("V. IMP. IMPORTAÇÃO"), v(t.vII) },        { QStringLiteral("V. ICMS UF REMET."), v(t.vICMSUFRemet) },
        { QStringLiteral("V. FCP UF DEST."), v(t.vFCPUFDest) },    { QStringLiteral("V. TOTAL PRODUTOS"), v(t.vProd) },
    };
    const QString row2[8][2] = {
        { QStringLiteral("VALOR DO FRETE"), v(t.vFrete) },  { QStringLiteral("VALOR DO SEGURO"), v(t.vSeg) },
        { QStringLiteral("DESCONTO"), v(t.vDesc) },         { QStringLiteral("OUTRAS DESPESAS"), v(t.vOutro) },
        { QStringLiteral("VALOR TOTAL IPI"), v(t.vIPI) },   { QStringLiteral("V. ICMS UF DEST."), v(t.vICMSUFDest) },
        { QStringLiteral("V. TOT. TRIB."), v(t.vTotTrib) }, { QStringLiteral("V. TOTAL DA NOTA"), money(t.vNF) },
    };
    for (int i = 0; i < 8; ++i) {
        // The last column takes the width left after seven equal ones, so rounding never leaves a
        // gap at the right edge.
        const qreal w = i == 7 ? width - 7 * cw : cw;
        field(p, left + i * cw, y, w, kCellH, row1[i][0], row1[i][1], Qt::AlignRight);
        field(p, left + i * cw, y + kCellH, w, kCellH, row2[i][0], row2[i][1], Qt::AlignRight);
    }
    if (note.doc.reformTot.present) {
        const documents::NFeReformTotals &r = note.doc.reformTot;
        const QString row3[7][2] = {
            { QStringLiteral("BASE DE CÁLC. IBS/CBS"), money(r.vBCIBSCBS) },
            { QStringLiteral("VALOR DO IBS UF"), money(r.vIBSUF) },
            { QStringLiteral("V. DO IBS MUNICÍPIO"), money(r.vIBSMun) },
            { QStringLiteral("VALOR TOTAL DO IBS"), money(r.vIBS) },
            { QStringLiteral("VALOR DA CBS"), money(r.vCBS) },
            { QStringLiteral("V. IMP. SELETIVO"), money(r.vIS) },
            { QStringLiteral("V. TOTAL NF-e C/ IBS, CBS E IS"), money(r.vNFTot) },
        };
        // The last caption is the longest.
        const qreal lastW = 34;
        // The last field of the reform row is 34 mm wide and the other six share the rest equally.
        const qreal cw7 = (width - lastW) / 6;
        for (int i = 0; i < 7; ++i)
            field(p, left + i * cw7, y + 2 * kCellH, i == 6 ? width - 6 * cw7 : cw7, kCellH, row3[i][0], row3[i][1], Qt::AlignRight);
    }
    return taxesH();
}

qreal DanfeRenderer::Private::paintTransport(QPainter &p, qreal y) const
{
    const documents::NFeTransport &t = note.doc.transp;
    title(p, y, QStringLiteral("TRANSPORTADOR / VOLUMES TRANSPORTADOS"));
    y += kTitleH;
    const qreal nameW = 74, freteW = 32, anttW = 20, placaW = 24, ufW = 9;
    const qreal cnpjW = width - nameW - freteW - anttW - placaW - ufW;
    qreal x = left;
    field(p, x, y, nameW, kCellH, QStringLiteral("NOME / RAZÃO SOCIAL"), t.xNome);
    field(p, x += nameW, y, freteW, kCellH, QStringLiteral("FRETE POR CONTA"), modFreteText(t.modFrete));
    field(p, x += freteW, y, anttW, kCellH, QStringLiteral("CÓDIGO ANTT"), t.RNTC, Qt::AlignHCenter);
    field(p, x += anttW, y, placaW, kCellH, QStringLiteral("PLACA DO VEÍCULO"), t.placa, Qt::AlignHCenter);
    field(p, x += placaW, y, ufW, kCellH, QStringLiteral("UF"), t.placaUF, Qt::AlignHCenter);
    field(p, x += ufW, y, cnpjW, kCellH, QStringLiteral("CNPJ / CPF"), cnpjCpfText(t.CNPJ, t.CPF), Qt::AlignHCenter);
    y += kCellH;
    x = left;
    field(p, x, y, nameW + freteW, kCellH, QStringLiteral("ENDEREÇO"), t.xEnder);
    field(p, x += nameW + freteW, y, anttW + placaW, kCellH, QStringLiteral("MUNICÍPIO"), t.xMun);
    field(p, x += anttW + placaW, y, ufW, kCellH, QStringLiteral("UF"), t.UF, Qt::AlignHCenter);
    field(p, x += ufW, y, cnpjW, kCellH, QStringLiteral("INSCRIÇÃO ESTADUAL"), t.IE, Qt::AlignHCenter);
    y += kCellH;
    // Several volumes: their quantities and weights added up; texts shown when they agree.
    QString qVol, esp, marca, nVol, pesoB, pesoL;
    // Without volumes every field of the third row stays blank.
    if (!t.vol.isEmpty()) {
        qint64 q = 0;
        bool numeric = true;
        Decimal pb { 0, 3 }, pl { 0, 3 };
        bool anyPb = false, anyPl = false; // an absent weight is blank, not 0,000
        esp = t.vol.first().esp;
        marca = t.vol.first().marca;
        nVol = t.vol.first().nVol;
        for (const documents::NFeVolume &vol : t.vol) {
            bool ok = false;
            // Quantities add only while every one parses or is empty; one non-numeric value makes
            // the row show the first volume's text instead.
            q += vol.qVol.toLongLong(&ok);
            numeric = numeric && (ok || vol.qVol.isEmpty());
            pb = pb + vol.pesoB;
            pl = pl + vol.pesoL;
            anyPb = anyPb || vol.hasPesoB;
            anyPl = anyPl || vol.hasPesoL;
            // A text that differs from the first volume's turns into DIVERSOS or DIVERSAS for the
            // rest of the loop: boxes and sacks give DIVERSOS.
            if (vol.esp != esp)
                esp = QStringLiteral("DIVERSOS");
            if (vol.marca != marca)
                marca = QStringLiteral("DIVERSAS");
            if (vol.nVol != nVol)
                nVol = QStringLiteral("DIVERSOS");
        }
        // Two volumes with quantities 2 and 3 show "5"; large totals get thousands dots.
        qVol = numeric ? groupDigits(QString::number(q)) : t.vol.first().qVol;
        if (anyPb)
            pesoB = num(pb, 3);
        if (anyPl)
            pesoL = num(pl, 3);
    }
    const qreal cw = (width - 25) / 5;
    x = left;
    field(p, x, y, 25, kCellH, QStringLiteral("QUANTIDADE"), qVol, Qt::AlignRight);
    field(p, x += 25, y, cw, kCellH, QStringLiteral("ESPÉCIE"), esp);
    field(p, x += cw, y, cw, kCellH, QStringLiteral("MARCA"), marca);
    field(p, x += cw, y, cw, kCellH, QStringLiteral("NUMERAÇÃO"), nVol);
    field(p, x += cw, y, cw, kCellH, QStringLiteral("PESO BRUTO"), pesoB, Qt::AlignRight);
    x += cw;
    // The net weight field runs to the right edge, absorbing any rounding in the five equal
    // widths.
    field(p, x, y, right - x, kCellH, QStringLiteral("PESO LÍQUIDO"), pesoL, Qt::AlignRight);
    return transportH();
}

qreal DanfeRenderer::Private::paintItems(QPainter &p, qreal y, qreal bottomY, const Sheet &sheet, bool fillArea) const
{
    title(p, y, QStringLiteral("DADOS DOS PRODUTOS / SERVIÇOS"));
    y += kTitleH;
    // Header.
    const qreal headTop = y;
    for (int c = 0; c < kItemColumnCount; ++c) {
        QString head = QString::fromUtf8(kItemColumns[c].header);
        // Column 3 is the origin and tax code column; its header names CSOSN when the issuer's CRT
        // selected it.
        if (c == 3 && csosn)
            head = QStringLiteral("O/CSOSN");
        paragraph(p, left + columnX[c] + 0.3, y + 0.5, columnX[c + 1] - columnX[c] - 0.6, kItemHeadH - 0.8, head, kItemHeadPt, false,
                  Qt::AlignHCenter | Qt::AlignVCenter, kItemHeadMinPt);
    }
    y += kItemHeadH;
    const FontSpec &f = fonts.pt(kItemPt, false);
    const qreal pad = 0.6;
    QPen light(QColor(170, 170, 170));
    light.setWidthF(mm(0.1));
    for (int i = sheet.firstItem; i < sheet.endItem; ++i) {
        const ItemRow &r = items[i];
        // Each row's first baseline sits 0.6 mm plus the font's ascent under the row's top, for
        // code, description and cells alike.
        const qreal baseline = 0.6 + f.ascent / kUnit;
        p.setFont(f.font);
        p.setPen(Qt::black);
        // Code and description lines are drawn directly from the lines wrapped at layout, so they
        // are never shrunk or cut here.
        for (int k = 0; k < r.code.size(); ++k)
            f.draw(p, QPointF(mm(left + columnX[0] + pad), mm(y + baseline + k * itemLine)), r.code[k]);
        for (int k = 0; k < r.desc.size(); ++k)
            f.draw(p, QPointF(mm(left + columnX[1] + pad), mm(y + baseline + k * itemLine)), r.desc[k]);
        for (int c = 0; c < 13; ++c) {
            const int col = c + 2;
            // The numeric cells use a single line and may shrink to 30% of 6 pt before being cut
            // with an ellipsis.
            text(p, left + columnX[col] + pad, y, columnX[col + 1] - columnX[col] - 2 * pad, itemLine, r.cells[c], kItemPt, false,
                 kItemColumns[col].align, baseline, 0.3);
        }
        y += r.height;
        // Light grey rules separate rows; none is drawn under the last row, where the frame or the
        // table's bottom follows.
        if (i + 1 < sheet.endItem) {
            p.setPen(light);
            p.drawLine(QPointF(mm(left), mm(y)), QPointF(mm(right), mm(y)));
        }
    }
    // When filling, the frame and column rules run down to bottomY, leaving empty columns under
    // the last item; otherwise they stop at the last row.
    const qreal tableBottom = fillArea ? bottomY : y;
    box(p, left, headTop, width, tableBottom - headTop);
    hline(p, left, right, headTop + kItemHeadH);
    for (int c = 1; c < kItemColumnCount; ++c)
        vline(p, left + columnX[c], headTop, tableBottom);
    // paintPage() places the continued additional data at this returned edge.
    return tableBottom;
}

qreal DanfeRenderer::Private::paintIssqn(QPainter &p, qreal y) const
{
    const documents::NFeIssqnTotals &i = note.doc.issqnTot;
    title(p, y, QStringLiteral("CÁLCULO DO ISSQN"));
    y += kTitleH;
    // Four equal columns; the last takes the remainder of the width.
    const qreal cw = width / 4;
    field(p, left, y, cw, kCellH, QStringLiteral("INSCRIÇÃO MUNICIPAL"), note.doc.emitente.IM);
    field(p, left + cw, y, cw, kCellH, QStringLiteral("VALOR TOTAL DOS SERVIÇOS"), money(i.vServ), Qt::AlignRight);
    field(p, left + 2 * cw, y, cw, kCellH, QStringLiteral("BASE DE CÁLCULO DO ISSQN"), money(i.vBC), Qt::AlignRight);
    field(p, left + 3 * cw, y, width - 3 * cw, kCellH, QStringLiteral("VALOR DO ISSQN"), money(i.vISS), Qt::AlignRight);
    return issqnH();
}

qreal DanfeRenderer::Private::paintAdic(QPainter &p, qreal y, qreal boxH, int from, int to, bool continuation) const
{
    title(p, y, continuation ? QStringLiteral("DADOS ADICIONAIS (CONTINUAÇÃO)") : QStringLiteral("DADOS ADICIONAIS"));
    y += kTitleH;
    // The box height comes from the caller: sheet 1 passes the size layout() chose, later sheets
    // one sized to the lines they carry.
    box(p, left, y, adicWidth, boxH);
    text(p, left + 0.6, y, adicWidth - 1.2, boxH, QStringLiteral("INFORMAÇÕES COMPLEMENTARES"), kLabelPt, false, Qt::AlignLeft,
         kLabelBaseline);
    const FontSpec &f = fonts.pt(kAdicPt, false);
    p.setFont(f.font);
    p.setPen(Qt::black);
    // Lines start 2.6 mm under the box's top, the same offset layout() used to count how many fit.
    qreal baseline = y + adicTextTop() + f.ascent / kUnit;
    for (int i = from; i < to; ++i) {
        f.draw(p, QPointF(mm(left + 0.8), mm(baseline)), adicLines[i]);
        baseline += adicLine;
    }
    // Only the first sheet's box says the text goes on, and only when lines remain past `to`.
    if (!continuation && to < adicLines.size())
        text(p, left + 0.8, y, adicWidth - 1.6, boxH, QStringLiteral("(continua na folha seguinte)"), kLabelPt, true, Qt::AlignRight,
             boxH - 0.6);
    box(p, left + adicWidth, y, width - adicWidth, boxH);
    text(p, left + adicWidth + 0.6, y, width - adicWidth - 1.2, boxH, QStringLiteral("RESERVADO AO FISCO"), kLabelPt, false, Qt::AlignLeft,
         kLabelBaseline);
    // The reported height covers the title and the box.
    return kTitleH + boxH;
}

void DanfeRenderer::Private::paintFooter(QPainter &p) const
{
    // The footer text is whatever s.sistema holds, right-aligned; an empty value leaves the strip
    // blank.
    text(p, left, bottom - kFooterH, width, kFooterH, s.sistema, kLabelPt, false, Qt::AlignRight, kFooterH - 0.8);
}

void DanfeRenderer::Private::paintSummaryBand(QPainter &p, qreal y, qreal h) const
{
    // At most 22 mm tall, centred vertically in the empty items area of a partial note.
    const qreal bandH = qMin(h, 22.0);
    const qreal by = y + (h - bandH) / 2;
    QPen thick(Qt::black);
    thick.setWidthF(mm(0.5));
    p.setPen(thick);
    p.setBrush(QColor(235, 235, 235));
    p.drawRect(QRectF(mm(left + 8), mm(by), mm(width - 16), mm(bandH)));
    p.setBrush(Qt::NoBrush);
    text(p, left + 10, by + 1.5, width - 20, 8, QStringLiteral("DANFE PARCIAL - IMPRESSO A PARTIR DO RESUMO DA NF-e"), 13, true,
         Qt::AlignHCenter);
    paragraph(p, left + 12, by + 10, width - 24, bandH - 11,
              QStringLiteral("O XML completo desta nota ainda não está no computador: itens, impostos, transporte e dados adicionais não "
                             "aparecem. Este documento não substitui o DANFE da nota completa."),
              8, false, Qt::AlignHCenter | Qt::AlignVCenter);
}

void DanfeRenderer::Private::paintWatermark(QPainter &p) const
{
    QString mark;
    // Only one mark is shown, in this order: cancelled, denied, tpAmb "2", then a partial note.
    if (note.situacao == Situacao::Cancelada)
        mark = QStringLiteral("NF-e CANCELADA");
    else if (note.situacao == Situacao::Denegada)
        mark = QStringLiteral("USO DENEGADO");
    else if (note.doc.ide.tpAmb == QLatin1String("2"))
        mark = QStringLiteral("SEM VALOR FISCAL");
    else if (note.resumida)
        mark = QStringLiteral("RESUMO");
    if (mark.isEmpty())
        return;
    const FontSpec &f = fonts.pt(60, true);
    p.save();
    // Across the middle of the sheet, level, so the text can be searched and copied too.
    const FontSpec *font = &f;
    // Shrinks the 60 pt mark in proportion when it is wider than the sheet's width less 10 mm.
    qreal w = font->metrics.horizontalAdvance(mark);
    if (w > mm(width - 10))
        font = &fonts.get(int(pixelsOf(60) * mm(width - 10) / w), true);
    w = font->metrics.horizontalAdvance(mark);
    p.setFont(font->font);
    p.setPen(QColor(205, 205, 205));
    // Drawn as text through the painter, centred horizontally with its baseline 15 mm under the
    // paper's middle; paintPage() paints it before the blocks so they cover it.
    p.drawText(QPointF(mm(kPaperW / 2) - w / 2, mm(kPaperH / 2 + 15)), mark);
    p.restore();
}

// ---------------------------------------------------------------------------------------------

DanfeSettings DanfeSettings::program()
{
    DanfeSettings s;
    // Only the invoice block's visibility is read from the program's settings; every other field
    // keeps its default value.
    s.exibeCampoFatura = Settings::instance().intValue(QStringLiteral("danfe/fatura")) != 0;
    return s;
}

// Each margin becomes the larger of the DANFE's own and the printer's, so a wider unprintable
// margin pushes the layout inward and a narrower one changes nothing.
DanfeSettings DanfeSettings::withPrinterMargins(double top, double bottom, double left, double right) const
{
    DanfeSettings s = *this;
    s.margemSuperior = qMax(s.margemSuperior, top);
    s.margemInferior = qMax(s.margemInferior, bottom);
    s.margemEsquerda = qMax(s.margemEsquerda, left);
    s.margemDireita = qMax(s.margemDireita, right);
    return s;
}

DanfeRenderer::DanfeRenderer(const DanfeNote &note, const DanfeSettings &settings)
    : d(std::make_unique<Private>())
{
    // Fonts are loaded before layout(), because wrapping and sheet splitting measure text with the
    // family loadFonts() sets.
    loadFonts();
    d->note = note;
    d->s = settings;
    // Everything is laid out once here; the note and settings cannot change afterwards, so
    // pageCount() and paintPage() always agree.
    d->layout();
}

DanfeRenderer::~DanfeRenderer() = default;

// Always at least one, since layout() always adds the first sheet.
int DanfeRenderer::pageCount() const
{
    return int(d->sheets.size());
}

void DanfeRenderer::beginSheet(QPainter &painter, const QPaintDevice &device)
{
    // Device pixels per hundredth of a millimetre.
    painter.resetTransform();
    // Scales the painter so one drawing unit is a hundredth of a millimetre: at 300 dpi that is
    // 300 / 2540 ≈ 0.118 device pixels. paintPage() draws in these units and relies on this
    // transform.
    painter.scale(device.logicalDpiX() / (25.4 * kUnit), device.logicalDpiY() / (25.4 * kUnit));
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
}

void DanfeRenderer::paintPage(QPainter &p, int page) const
{
    // Out-of-range pages are ignored silently.
    if (page < 0 || page >= d->sheets.size())
        return;
    const Sheet &sheet = d->sheets[page];
    p.save();
    d->paintWatermark(p);
    qreal y = d->top;
    const qreal footerTop = d->bottom - kFooterH;
    // Sheet 1 stacks the fixed blocks down from the top, then fixes the additional data above the
    // footer and the ISSQN above them; the items table fills what lies between.
    if (page == 0) {
        y += d->paintStub(p, y);
        y += d->paintIdent(p, y, page);
        y += d->paintDest(p, y);
        if (d->faturaH() > 0)
            y += d->paintFatura(p, y);
        y += d->paintTaxes(p, y);
        y += d->paintTransport(p, y);
        const qreal adicTop = footerTop - d->adicBoxH - kTitleH;
        const qreal itemsBottom = adicTop - d->issqnH();
        d->paintItems(p, y, itemsBottom, sheet, true);
        // A partial note has no items, so its band is painted inside the empty table under the
        // header row.
        if (d->note.resumida)
            d->paintSummaryBand(p, y + kTitleH + kItemHeadH, itemsBottom - y - kTitleH - kItemHeadH);
        if (d->note.doc.issqnTot.present)
            d->paintIssqn(p, itemsBottom);
        d->paintAdic(p, adicTop, d->adicBoxH, 0, d->adicOnFirst, false);
    } else {
        y += d->paintIdent(p, y, page);
        // Later sheets: identification, then their items, then any additional data that continue
        // under the last items.
        const bool lastItems = sheet.endItem >= d->items.size();
        const bool hasExtra = sheet.endExtra > sheet.firstExtra;
        if (sheet.endItem > sheet.firstItem)
            y = d->paintItems(p, y, footerTop, sheet, !hasExtra);
        if (lastItems && hasExtra) {
            // Sized to exactly the lines this sheet carries, matching the fit layout() computed.
            const qreal boxH = d->adicTextTop() + (sheet.endExtra - sheet.firstExtra) * d->adicLine + 1.0;
            d->paintAdic(p, y, boxH, sheet.firstExtra, sheet.endExtra, true);
        }
    }
    d->paintFooter(p);
    p.restore();
}

bool DanfeRenderer::loadFonts()
{
    // Shared by every renderer in the process, so the fonts are registered once; the mutex
    // serialises renderers built on several threads.
    static QMutex mutex;
    static int state = 0; // 0 not tried, 1 loaded, -1 failed
    QMutexLocker lock(&mutex);
    if (state != 0)
        return state > 0;
    // Without a QGuiApplication the font database cannot be used; false is returned but the state
    // stays untried, so a later call after the application exists tries again.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        return false;
    }
    initDanfeResources();
    const int regular = QFontDatabase::addApplicationFont(QStringLiteral(":/kesta/danfe/LiberationSans-Regular.ttf"));
    const int bold = QFontDatabase::addApplicationFont(QStringLiteral(":/kesta/danfe/LiberationSans-Bold.ttf"));
    // A failed registration is remembered, and later calls return false without retrying; text
    // then uses whatever the system gives for the default family name.
    if (regular < 0 || bold < 0) {
        state = -1;
        return false;
    }
    const QStringList families = QFontDatabase::applicationFontFamilies(regular);
    // The registered family name is taken from the regular file; the bold one is expected to
    // belong to the same family and is reached through setBold().
    if (!families.isEmpty())
        g_family = families.first();
    state = 1;
    return true;
}

} // namespace kesta::danfe
