/*
 * Turns the text of the NF-e portal's full-query page into an NFeDocument and writes it back out
 * as an nfeProc XML file with no signature. portalPageText reduces the page's HTML to plain lines.
 * readPortalPage wraps those lines in a Page, where every line end becomes a "|&|" mark. It cuts
 * the page front to back into sections at fixed headings and takes each field as the text after
 * its label inside its section. Items, billing, transport and volumes are read by helpers that
 * search narrower ranges, so that the first match of a repeated label is the one wanted.
 * portalNFeXml serialises the result with QXmlStreamWriter, and convertPortalPage joins the read
 * and the write to a file named after the access key.
 */
#include "documents/portalpage.h"

#include "documents/nfereader.h"
#include "documents/xmlstore.h"

#include "common/accesskey.h"
#include "common/cpfcnpj.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringView>
#include <QTimeZone>
#include <QXmlStreamWriter>

namespace kesta::documents {

namespace {

// Every line end of the page becomes this three-character mark, so a whole page is one string. A
// label that ends or begins with kBreak matches only at a line end or a line start.
const QString kBreak = QStringLiteral("|&|");

// Upper case one character for one, so positions in the copy are positions in the text.
QString upperSameLength(QStringView s)
{
    // Each character maps to exactly one character, so the upper copy has the same length as the
    // text and an index found in one is valid in the other; Page::find depends on that.
    QString out(s.size(), Qt::Uninitialized);
    QChar *o = out.data();
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        // ASCII lower-case letters are shifted by 32. Other characters take QChar's
        // single-character upper case, and a character whose upper case lies outside the BMP is
        // kept as it is, so the length never changes.
        if (c < 0x80)
            o[i] = QChar(c >= u'a' && c <= u'z' ? char16_t(c - 32) : c);
        else
            o[i] = QChar(QChar::toUpper(c) <= 0xFFFF ? char16_t(QChar::toUpper(c)) : c);
    }
    return out;
}

// A half-open span [b, e) of positions in the page text; b equal to e, or e before b, counts as
// empty.
struct Range
{
    qsizetype b = 0, e = 0;
    bool empty() const { return e <= b; }
};

// The page text with its line marks and an upper-case copy for the searches.
class Page
{
public:
    explicit Page(const QString &pageText)
    {
        m_text = pageText;
        // CRLF is folded first, so a Windows line end becomes one mark rather than a '\r' followed
        // by a mark.
        m_text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        m_text.replace(QLatin1Char('\n'), kBreak);
        // Built after the marks are in place, so both strings carry the same marks at the same
        // positions.
        m_upper = upperSameLength(m_text);
        // The unread rest starts as the whole text; each cut() moves its beginning forward.
        m_rest = Range { 0, m_text.size() };
    }

    const QString &text() const { return m_text; }
    Range rest() const { return m_rest; }

    // Position of an upper-case needle inside r, or -1.
    qsizetype find(Range r, QStringView upperNeedle) const
    {
        // An empty range or an empty needle gives -1 instead of a match at r.b.
        if (r.empty() || upperNeedle.isEmpty())
            return -1;
        // Searching the upper copy ignores case only when the needle is itself upper case, which
        // is why callers pass labels through upperSameLength.
        const qsizetype at = QStringView(m_upper).sliced(r.b, r.e - r.b).indexOf(upperNeedle);
        return at < 0 ? -1 : r.b + at;
    }
    // Case-sensitive search in the text itself.
    qsizetype findExact(Range r, QStringView needle) const
    {
        // The needle is compared as given against the original text, so case and accents must
        // match exactly.
        if (r.empty())
            return -1;
        const qsizetype at = QStringView(m_text).sliced(r.b, r.e - r.b).indexOf(needle);
        return at < 0 ? -1 : r.b + at;
    }

    // Cut at a marker: the section is everything before it and the rest starts at it; a marker
    // not found gives an empty section and leaves the rest as it was.
    Range cut(const QString &marker)
    {
        // Cuts only walk forward, so sections must be asked for in the order their markers appear.
        // Example: rest [0, 500) with the marker at 120 gives the section [0, 120) and leaves rest
        // [120, 500), opening with the marker. A following cut whose marker is missing returns
        // [120, 120), and the cut after that then also takes in that text.
        const qsizetype at = find(m_rest, upperSameLength(marker));
        if (at < 0)
            return Range { m_rest.b, m_rest.b };
        const Range section { m_rest.b, at };
        m_rest.b = at;
        return section;
    }

    // Where the value after a label starts, or -1 when the label is not in r.
    qsizetype valueStart(Range r, const QString &label) const
    {
        // The label is trimmed, so trailing blanks in callers' labels do not take part. A label
        // holding a mark, such as "|&|Número", matches only at a line start. The value begins
        // right after the label, on the same line.
        const QString needle = upperSameLength(label.trimmed());
        const qsizetype at = find(r, needle);
        return at < 0 ? -1 : at + needle.size();
    }

    // The value after a label: up to the next line mark, trimmed; with n >= 0 exactly the n
    // characters after the label, trimmed. Empty when the label is not in r.
    QString value(Range r, const QString &label, int n = -1) const
    {
        const qsizetype start = valueStart(r, label);
        if (start < 0)
            return {};
        return lineFrom(r, start, n);
    }

    QString lineFrom(Range r, qsizetype start, int n = -1) const
    {
        // A start at or beyond the range end, such as a label that closes the range, gives an
        // empty value.
        if (start >= r.e)
            return {};
        qsizetype end = r.e;
        if (n >= 0) {
            // With a count, no line mark is looked for: the value stops only after n characters or
            // at the range end. Example: n = 7 after "Município" takes the seven characters that
            // follow the label.
            end = std::min(r.e, start + n);
        } else {
            // Without a count the value runs to the first mark after start, or to the range end
            // when the line is the last one in r.
            const qsizetype mark = QStringView(m_text).sliced(start, r.e - start).indexOf(kBreak);
            if (mark >= 0)
                end = start + mark;
        }
        // Trimming removes the blanks around the value, including any blank between the label and
        // the value.
        return QStringView(m_text).sliced(start, end - start).trimmed().toString();
    }

    // The position just after the next line mark at or after pos (r.e when none).
    qsizetype nextLine(Range r, qsizetype pos) const
    {
        if (pos >= r.e)
            return r.e;
        const qsizetype mark = QStringView(m_text).sliced(pos, r.e - pos).indexOf(kBreak);
        // Example: with a mark at 40, nextLine(r, 30) returns 43, the first character of the
        // following line. A pos already on a mark's first character skips just that mark.
        return mark < 0 ? r.e : pos + mark + kBreak.size();
    }

    void setRestBegin(qsizetype b) { m_rest.b = std::min(b, m_rest.e); }

private:
    QString m_text, m_upper;
    Range m_rest;
};

// Keeps only ASCII digits, so separators such as '.', '/' and '-' in formatted numbers drop out.
QString digitsOf(const QString &s)
{
    QString out;
    out.reserve(s.size());
    for (const QChar c : s)
        if (c >= u'0' && c <= u'9')
            out.append(c);
    return out;
}

// Keeps only ASCII letters and digits; accented letters, blanks and punctuation are dropped.
QString lettersAndDigits(const QString &s)
{
    QString out;
    out.reserve(s.size());
    for (const QChar c : s)
        if ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'))
            out.append(c);
    return out;
}

// The portal writes 1.234,56: every "." goes, "," is the decimal separator. Unreadable: 0.
Decimal number(const QString &s)
{
    // Example: "1.234,56" becomes "1234,56" and is handed to Decimal::parse at scale 4. Empty or
    // unreadable text gives zero at that same scale, so money() still writes it.
    QString t = s;
    t.remove(QLatin1Char('.'));
    t = t.trimmed();
    if (auto d = Decimal::parse(t, 4))
        return *d;
    return Decimal { 0, 4 };
}

int integer(const QString &s)
{
    bool ok = false;
    // Blanks around the number are trimmed. Anything else that does not parse, including empty
    // text, gives 0, which writeItem treats as an absent vehicle year.
    const int v = s.trimmed().toInt(&ok);
    return ok ? v : 0;
}

// dd/mm/yyyy by position.
QDate dateByPosition(const QString &s)
{
    // Shorter texts cannot hold the three fields. The separators at positions 2 and 5 are not
    // checked. An out-of-range day or month gives an invalid QDate, which
    // readTransportBillingExtra takes as the end of the instalments.
    if (s.size() < 10)
        return {};
    bool okD = false, okM = false, okY = false;
    const int d = s.mid(0, 2).toInt(&okD), m = s.mid(3, 2).toInt(&okM), y = s.mid(6, 4).toInt(&okY);
    if (!okD || !okM || !okY)
        return {};
    return QDate(y, m, d);
}

// dd/mm/yyyy, optionally followed by hh:mm:ss and an offset ("10/05/2023 às 14:31:00-03:00").
// Without an offset the portal's own time (UTC-3) is taken.
QDateTime dateTimeOf(const QString &s, bool needTime)
{
    // Groups 1 to 3 are day, month and year. Groups 4 to 6 are hour, minutes and optional seconds,
    // reached after any non-digits such as " às ". Group 7 is the signed offset hour and group 8
    // its optional minutes, with or without a colon. The match is anchored only at the start, so
    // trailing text is ignored.
    static const QRegularExpression re(
        QStringLiteral(R"(^(\d{2})/(\d{2})/(\d{4})(?:\D*?(\d{2}):(\d{2})(?::(\d{2}))?\s*([+-]\d{2}):?(\d{2})?)?)"));
    const auto m = re.match(s.trimmed());
    if (!m.hasMatch())
        return {};
    // QDate checks day, month and year together, so a day past the month's end yields an invalid
    // result.
    const QDate date(m.captured(3).toInt(), m.captured(2).toInt(), m.captured(1).toInt());
    if (!date.isValid())
        return {};
    // Without a time part, needTime rejects the text; otherwise the date is taken at midnight with
    // an offset of -10800 seconds.
    if (m.captured(4).isEmpty()) {
        if (needTime)
            return {};
        return QDateTime(date, QTime(0, 0), QTimeZone(-3 * 3600));
    }
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).isEmpty() ? 0 : m.captured(6).toInt());
    if (!time.isValid())
        return {};
    int offset = -3 * 3600;
    if (!m.captured(7).isEmpty()) {
        // Example: "-03:30" gives h = -3 and min = 30, so offset = -10800 - 1800 = -12600.
        // "+05:30" gives 18000 + 1800 = 19800.
        const int h = m.captured(7).toInt();
        const int min = m.captured(8).isEmpty() ? 0 : m.captured(8).toInt();
        offset = h * 3600 + (h < 0 ? -min : min) * 60;
        // An hour of "-00" parses to 0 and loses its sign, so the sign is taken from the text:
        // "-00:30" gives -1800 instead of +1800.
        if (m.captured(7).startsWith(QLatin1Char('-')) && h == 0)
            offset = -min * 60;
    }
    return QDateTime(date, time, QTimeZone(offset));
}

QString withoutLeadingZeros(const QString &digits)
{
    // The loop stops one short of the end, so an all-zero text keeps one digit: "007" gives "7",
    // "000" gives "0", and empty text stays empty.
    qsizetype i = 0;
    while (i + 1 < digits.size() && digits[i] == u'0')
        ++i;
    return digits.mid(i);
}

// A version text read with "." as decimal point; the text kept when it is not a number.
double versionNumber(const QString &v)
{
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0.0;
}

// Used for both parties. Every field is assigned, so values set earlier from the summary boxes,
// the UF among them, are replaced, even by an empty string when a label is missing.
void readAddressCommon(const Page &p, Range s, NFeAddress &a, const QString &foneLabel)
{
    a.xBairro = p.value(s, QStringLiteral("Bairro / Distrito"));
    const QString cep = digitsOf(p.value(s, QStringLiteral("CEP")));
    // Example: the digits "1310100" are written back padded to eight characters, "01310100". No
    // digits at all leaves the CEP empty.
    a.CEP = cep.isEmpty() ? QString() : QStringLiteral("%1").arg(cep.toLongLong(), 8, 10, QLatin1Char('0'));
    // The municipality code is the first seven characters after the label, with digits kept. The
    // name is the same line from its tenth character on, cut to 60 characters.
    a.cMun = digitsOf(p.value(s, QStringLiteral("Município"), 7));
    a.xMun = p.value(s, QStringLiteral("Município")).mid(9).left(60).trimmed();
    a.fone = lettersAndDigits(p.value(s, foneLabel));
    a.UF = p.value(s, QStringLiteral("UF"));
    bool ok = false;
    // Only the first four characters after "País" are read as a number; when they do not parse,
    // the code falls back to 1058. The name is the line from its eighth character on.
    const int pais = p.value(s, QStringLiteral("País"), 4).toInt(&ok);
    a.cPais = QString::number(ok ? pais : 1058);
    a.xPais = p.value(s, QStringLiteral("País")).mid(7).left(60).trimmed();
}

// Fills one item from t, the span readItems gave it. It reads the four lines after the item's
// mark, then each labelled field from anywhere in t, and puts the vehicle, ICMS ST percentages and
// IPI details that writeItem needs into x.
void readItem(const Page &p, Range t, int nItem, NFeItem &it, PortalItemExtra &x)
{
    it.nItem = nItem;
    // After the item's mark: name, quantity, unit, value, one line each.
    const QString mark = kBreak + QString::number(nItem) + kBreak;
    // When the mark is not in t, the four lines are read from t's start.
    qsizetype at = p.findExact(t, mark);
    qsizetype line = at < 0 ? t.b : at + mark.size();
    QString lines[4];
    // Each step takes one line and moves past its mark, so an empty line still takes its slot.
    for (QString &l : lines) {
        l = p.lineFrom(t, line);
        line = p.nextLine(t, line);
    }
    it.xProd = lines[0];
    it.qCom = number(lines[1]);
    it.uCom = lines[2];
    it.vProd = number(lines[3]);

    it.cProd = p.value(t, QStringLiteral("Código do Produto"));
    it.NCM = p.value(t, QStringLiteral("Código NCM"));
    it.CFOP = p.value(t, QStringLiteral("CFOP"));
    it.vFrete = number(p.value(t, QStringLiteral("Valor Total do Frete")));
    it.cEAN = p.value(t, QStringLiteral("Código EAN Comercial"));
    // A labelled "Quantidade Comercial" replaces the quantity taken from the item's second line;
    // otherwise that quantity stays.
    if (const qsizetype q = p.valueStart(t, QStringLiteral("Quantidade Comercial")); q >= 0)
        it.qCom = number(p.lineFrom(t, q));
    it.cEANTrib = p.value(t, QStringLiteral("Código EAN Tributável"));
    it.uTrib = p.value(t, QStringLiteral("Unidade Tributável"));
    it.qTrib = number(p.value(t, QStringLiteral("Quantidade Tributável")));
    it.vUnCom = number(p.value(t, QStringLiteral("Valor unitário de comercialização")));
    it.vUnTrib = number(p.value(t, QStringLiteral("Valor unitário de tributação")));
    it.vDesc = number(p.value(t, QStringLiteral("Valor do Desconto")));
    it.vOutro = number(p.value(t, QStringLiteral("Outras despesas acessórias")));

    // The trailing blank is trimmed by valueStart. A non-empty chassis is what marks the item as a
    // vehicle, and only then are the other vehicle fields read.
    const QString chassi = p.value(t, QStringLiteral("Chassi do veículo "));
    if (!chassi.isEmpty()) {
        x.hasVehicle = true;
        PortalVehicle &v = x.vehicle;
        v.chassi = chassi;
        v.cCor = p.value(t, QStringLiteral("Cor "));
        v.xCor = p.value(t, QStringLiteral("Descrição da cor "));
        v.nSerie = p.value(t, QStringLiteral("Serial (Série) "));
        v.tpComb = p.value(t, QStringLiteral("Tipo de Combustível "));
        v.nMotor = p.value(t, QStringLiteral("Número de Motor "));
        v.anoMod = integer(p.value(t, QStringLiteral("Ano Modelo de Fabricação ")));
        v.anoFab = integer(p.value(t, QStringLiteral("Ano de Fabricação ")));
    }

    NFeItemTaxes &tx = it.imposto;
    // Only one character of origin and three of CST are taken, so a description after the code is
    // left out: a CST shown as "00 - ..." gives "00" after trimming.
    tx.icmsOrig = p.value(t, QStringLiteral("Origem da Mercadoria"), 1);
    tx.icmsCst = p.value(t, QStringLiteral("Tributação do ICMS"), 3);
    // ICMS fields are searched from the first "Modalidade" on, or from t's start when it is
    // absent, so labels that repeat earlier in the item do not match.
    const qsizetype mod = p.find(t, upperSameLength(QStringLiteral("Modalidade")));
    const Range icms { mod < 0 ? t.b : mod, t.e };
    // CST 70 uses its own labels. Its generic "Valor" is looked for only after the rate's value
    // begins, so the first "Valor" after the rate is taken and not one before it.
    if (tx.icmsCst == u"70") {
        x.pRedBC = number(p.value(icms, QStringLiteral("Percentual Redução de BC do ICMS Normal")));
        tx.icmsVBC = number(p.value(icms, QStringLiteral("Base de Cálculo")));
        tx.icmsPICMS = number(p.value(icms, QStringLiteral("Alíquota")));
        const qsizetype after = p.valueStart(icms, QStringLiteral("Alíquota"));
        const Range rest { after < 0 ? icms.b : after, icms.e };
        tx.icmsVICMS = number(p.value(rest, QStringLiteral("Valor")));
        x.pMVAST = number(p.value(rest, QStringLiteral("Percentual da Margen de Valor Adicionado do ICMS ST")));
        x.pRedBCST = number(p.value(rest, QStringLiteral("Percentual da Redução de BC do ICMS ST")));
        tx.icmsVBCST = number(p.value(rest, QStringLiteral("Valor da BC do ICMS ST")));
        tx.icmsPICMSST = number(p.value(rest, QStringLiteral("Alíquota do Imposto do ICMS ST")));
        tx.icmsVICMSST = number(p.value(rest, QStringLiteral("Valor do ICMS ST")));
    } else {
        // Here too, the normal ICMS amount and the ST fields are looked for only after the normal
        // rate's label.
        tx.icmsVBC = number(p.value(icms, QStringLiteral("Base de Cálculo do ICMS Normal")));
        tx.icmsPICMS = number(p.value(icms, QStringLiteral("Alíquota ICMS Normal")));
        const qsizetype after = p.valueStart(icms, QStringLiteral("Alíquota ICMS Normal"));
        const Range rest { after < 0 ? icms.b : after, icms.e };
        tx.icmsVICMS = number(p.value(rest, QStringLiteral("Valor do ICMS Normal")));
        tx.icmsVBCST = number(p.value(rest, QStringLiteral("Base de Cálculo do ICMS ST")));
        tx.icmsPICMSST = number(p.value(rest, QStringLiteral("Alíquota do ICMS ST")));
        tx.icmsVICMSST = number(p.value(rest, QStringLiteral("Valor do ICMS ST")));
    }

    // IPI: its heading line followed by a line with a value (a trailing blank on the heading is
    // the portal's own).
    static const QString ipiHeading = upperSameLength(QStringLiteral("|&|IMPOSTO SOBRE PRODUTOS INDUSTRIALIZADOS"));
    // The heading includes a leading mark, so it matches only at the start of a line.
    const qsizetype h = p.find(t, ipiHeading);
    if (h >= 0) {
        const qsizetype afterHeading = h + ipiHeading.size();
        const QString headRest = p.lineFrom(t, afterHeading);
        // The group counts only when nothing but blanks follows the heading on its line and the
        // next line has text. Otherwise hasIpi stays false and the IPI fields are left as they
        // were.
        if (headRest.isEmpty() && !p.lineFrom(t, p.nextLine(t, afterHeading)).isEmpty()) {
            x.hasIpi = true;
            // IPI labels are searched from the heading on, so the ICMS "Base de Cálculo" and
            // "Alíquota" above it are not taken.
            const Range ipi { h, t.e };
            x.cEnq = p.value(ipi, QStringLiteral("Código de Enquadramento"));
            tx.ipiVBC = number(p.value(ipi, QStringLiteral("Base de Cálculo")));
            tx.ipiPIPI = number(p.value(ipi, QStringLiteral("Alíquota")));
            tx.ipiVIPI = number(p.value(ipi, QStringLiteral("Valor IPI")));
            tx.ipiCst = p.value(ipi, QStringLiteral("CST"), 2);
        }
    }
}

// Items: numbered "|&|i|&|" marks, 1 to 990, each item's text ending where the next one's begins.
void readItems(const Page &p, Range s, PortalNFe &out)
{
    // first[n] holds the position of the first mark for item number n, or -1. Index 0 is unused
    // and the vector reaches 991.
    constexpr int maxItems = 990;
    std::vector<qsizetype> first(maxItems + 2, -1);
    const QString &text = p.text();
    const QStringView view(text);
    qsizetype pos = s.b;
    while (true) {
        // Each line mark is a candidate opening mark. The digits after it count only when there
        // are one to three of them, closed by another mark.
        const qsizetype at = p.findExact(Range { pos, s.e }, kBreak);
        if (at < 0)
            break;
        qsizetype d = at + 3;
        int n = 0, len = 0;
        // At most four digits are read, so a longer number shows up as len 4 and is rejected
        // below.
        while (d < s.e && len < 4 && view[d] >= u'0' && view[d] <= u'9') {
            n = n * 10 + (view[d].unicode() - u'0');
            ++d;
            ++len;
        }
        // Example: "|&|12|&|" at position 500 records first[12] = 500, while "|&|2,0000|&|" is
        // rejected because ',' follows the digit. Only the first occurrence of each number is
        // kept.
        if (len > 0 && len < 4 && d + 3 <= s.e && view.sliced(d, 3) == kBreak && n >= 1 && n <= maxItems + 1 && first[n] < 0)
            first[n] = at;
        // Advancing by one mark, not past the digits, lets this match's closing mark be tried as
        // the opening of the next one.
        pos = at + 3;
    }
    // Item numbers in ascending order with gaps skipped, so items are appended sorted by number
    // whatever their order on the page.
    std::vector<int> numbers;
    for (int i = 1; i <= maxItems; ++i)
        if (first[i] >= 0)
            numbers.push_back(i);

    // The first item's text starts at the range start, not at its mark; readItem finds the mark
    // inside it.
    qsizetype start = s.b;
    for (size_t k = 0; k < numbers.size(); ++k) {
        const int i = numbers[k];
        // The item's text ends where the next item's mark ("|&|" + (i + 1) + "|&|" when the items
        // follow each other) begins; the last one's runs to the end. Found once in the scan above,
        // so a page of scattered numbers costs no search per item.
        qsizetype end = -1;
        if (k + 1 < numbers.size()) {
            const int j = numbers[k + 1];
            // When the recorded mark of the next number does not lie after start, the mark is
            // searched again from one past start.
            end = first[j] > start ? first[j] : p.findExact(Range { start + 1, s.e }, QString(kBreak + QString::number(j) + kBreak));
        }
        // When no end is found the item runs to the range end, and start is not moved.
        const Range itemText { start, end < 0 ? s.e : end };
        NFeItem it;
        PortalItemExtra x;
        readItem(p, itemText, i, it, x);
        // items and extras grow together, so index i of one belongs with index i of the other;
        // portalNFeXml relies on this pairing.
        out.doc.items.append(std::move(it));
        out.extras.append(std::move(x));
        if (end >= 0)
            start = end;
    }
}

// Reads billing, instalments, additional data, carrier and volumes from one section. Each part
// searches the whole of s by itself, so the order of these parts on the page does not matter.
void readTransportBillingExtra(const Page &p, Range s, NFeDocument &doc)
{
    // Billing.
    const qsizetype cobr = p.find(s, upperSameLength(QStringLiteral("Dados de Cobrança")));
    if (cobr >= 0) {
        const Range c { cobr, s.e };
        doc.cobr.nFat = p.value(c, QStringLiteral("Número"));
        doc.cobr.vOrig = number(p.value(c, QStringLiteral("Valor Original")));
        doc.cobr.vDesc = number(p.value(c, QStringLiteral("Valor Desconto")));
        doc.cobr.vLiq = number(p.value(c, QStringLiteral("Valor Líquido")));
    }
    // This heading is matched case-sensitively against the original text.
    const qsizetype dups = p.findExact(s, u"DUPLICATAS");
    if (dups >= 0) {
        // After the heading line and the header line ending in "Valor": number, due date and value
        // per instalment, one line each, while more than 4 characters remain; an unreadable date
        // ends the list.
        qsizetype at = p.nextLine(s, dups);
        // The header's "Valor" is found case-insensitively, and the instalments start on the line
        // after it.
        const qsizetype valor = p.find(Range { at, s.e }, u"VALOR");
        if (valor >= 0) {
            at = p.nextLine(s, valor);
            // Each pass consumes three lines: number, due date and value. The loop stops when four
            // characters or fewer remain or when 990 instalments are held.
            while (s.e - at > 4 && doc.cobr.dup.size() < 990) {
                NFeDuplicata d;
                d.nDup = p.lineFrom(s, at);
                at = p.nextLine(s, at);
                d.dVenc = dateByPosition(p.lineFrom(s, at));
                at = p.nextLine(s, at);
                d.vDup = number(p.lineFrom(s, at));
                at = p.nextLine(s, at);
                // The date is checked only after all three lines are consumed. An invalid date
                // drops that instalment and ends the list.
                if (!d.dVenc.isValid())
                    break;
                doc.cobr.dup.append(d);
            }
        }
    }

    // Additional data: the heading, a caption line ("Descrição"), then the text.
    const auto additional = [&](const QString &heading) -> QString {
        // Two nextLine steps from the heading's position skip the heading line and the caption
        // line, and only the first line of the text is kept.
        const qsizetype h = p.find(s, upperSameLength(heading));
        if (h < 0)
            return {};
        return p.lineFrom(s, p.nextLine(s, p.nextLine(s, h)));
    };
    doc.infAdFisco = additional(QStringLiteral("INFORMAÇÕES COMPLEMENTARES DE INTERESSE DO FISCO"));
    doc.infCpl = additional(QStringLiteral("INFORMAÇÕES COMPLEMENTARES DE INTERESSE DO CONTRIBUINTE"));

    // Transport.
    const QString modalidade = p.value(s, QStringLiteral("Modalidade do Frete"));
    // Only the first character of the freight mode is kept; a missing mode or "9" means no carrier
    // is read.
    doc.transp.modFrete = modalidade.left(1);
    if (!modalidade.isEmpty() && doc.transp.modFrete != u"9") {
        // m is always found here, since the mode's value was non-empty. Carrier labels are
        // searched from it on, so the parties' fields earlier in s are not taken.
        const qsizetype m = p.find(s, upperSameLength(QStringLiteral("Modalidade do Frete")));
        const Range t { m, s.e };
        const QString doc1 = cpfcnpj::plain(p.value(t, QStringLiteral("CNPJ")));
        // The carrier's document sits under the "CNPJ" label either way, and eleven digits make it
        // a CPF.
        if (doc1.size() == 11)
            doc.transp.CPF = doc1;
        else
            doc.transp.CNPJ = doc1;
        doc.transp.xNome = p.value(t, QStringLiteral("Razão Social / Nome"));
        doc.transp.IE = p.value(t, QStringLiteral("Inscrição Estadual"));
        doc.transp.xEnder = p.value(t, QStringLiteral("Endereço Completo"));
        doc.transp.xMun = p.value(t, QStringLiteral("Município"));
        doc.transp.UF = p.value(t, QStringLiteral("UF"));
        const qsizetype placa = p.valueStart(t, QStringLiteral("Placa"));
        if (placa >= 0) {
            doc.transp.placa = p.lineFrom(t, placa);
            // The plate's UF is searched only after the plate, so the carrier's own UF, read just
            // above, is not taken again.
            doc.transp.placaUF = p.value(Range { placa, t.e }, QStringLiteral("UF"));
        }
    }
    // Only one volume is read, from the first "VOLUMES", matched in any case, to the section end.
    const qsizetype vol = p.find(s, u"VOLUMES");
    if (vol >= 0) {
        const Range v { vol, s.e };
        NFeVolume volume;
        const QString q = p.value(v, QStringLiteral("Quantidade"));
        // Example: "0012 caixas" keeps the digits "0012", which parse to 12 and are written as
        // "12". At most nine digits are parsed, so the int cannot overflow.
        volume.qVol = q.isEmpty() ? QString() : QString::number(integer(digitsOf(q).left(9)));
        volume.esp = p.value(v, QStringLiteral("Espécie"));
        volume.marca = p.value(v, QStringLiteral("Marca"));
        volume.nVol = p.value(v, QStringLiteral("Numeração"));
        volume.pesoL = number(p.value(v, QStringLiteral("Peso Líquido")));
        volume.pesoB = number(p.value(v, QStringLiteral("Peso Bruto")));
        doc.transp.vol.append(volume);
    }
}

} // namespace

// Reduces page HTML to text lines. Markup is removed, a few entities are decoded, and lines that
// are blank or look like script are dropped; the kept lines are joined with '\n' for
// readPortalPage.
QString portalPageText(const QString &bodyHtml)
{
    QString stripped;
    stripped.reserve(bodyHtml.size() / 2);
    bool inTag = false;
    // Everything between '<' and '>' goes, and both brackets are never kept, so a '<' in text
    // starts a tag that lasts to the next '>'.
    for (const QChar c : bodyHtml) {
        if (c == u'<')
            inTag = true;
        else if (c == u'>')
            inTag = false;
        else if (!inTag)
            stripped.append(c);
    }
    // Non-breaking-space entities are removed rather than turned into blanks.
    stripped.remove(QStringLiteral("&nbsp;"), Qt::CaseInsensitive);
    // Decoding is skipped when no '&' is left.
    if (stripped.contains(QLatin1Char('&'))) {
        stripped.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
        stripped.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
        stripped.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
        stripped.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
        // "&amp;" is decoded last, so "&amp;lt;" becomes "&lt;" and not "<".
        stripped.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    }
    QString out;
    out.reserve(stripped.size());
    for (QStringView line : QStringView(stripped).split(QLatin1Char('\n'))) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        // A line containing "function", "document" or a brace is dropped whatever else it holds,
        // which keeps script text away from the reader.
        if (line.trimmed().isEmpty() || line.contains(u"function") || line.contains(u"document") || line.contains(u'{')
            || line.contains(u'}'))
            continue;
        if (!out.isEmpty())
            out.append(QLatin1Char('\n'));
        out.append(line);
    }
    return out;
}

// Fields that appear twice on the page (names, documents, IE, UF) are first taken from the summary
// boxes and replaced by the detail sections when those give a value.
PortalNFe readPortalPage(const QString &pageText)
{
    PortalNFe out;
    NFeDocument &doc = out.doc;
    Page p(pageText);

    // The head: key, number, version.
    Range s = p.cut(QStringLiteral("Dados da NF-e"));
    // accesskey::plain strips the key's separators. The key feeds doc.chave and the protocol, and
    // the positions read from it below.
    const QString key = accesskey::plain(p.value(s, QStringLiteral("Chave de acesso")));
    doc.chave = key;
    doc.protocol.chNFe = key;
    doc.ide.nNF = withoutLeadingZeros(digitsOf(p.value(s, QStringLiteral("|&|Número"))));
    out.versaoPagina = p.value(s, QStringLiteral("Versão XML"));
    // The version written is fixed whatever the page shows; the page's own version is kept in
    // versaoPagina.
    doc.versao = QStringLiteral("4.00");
    // An unreadable version parses to 0.0, so the empty check keeps a missing version from
    // counting as older than 2.0.
    const bool before2 = versionNumber(out.versaoPagina) < 2.0 && !out.versaoPagina.isEmpty();
    // cNF is cut from the key by position: the nine characters at 34 for page versions below 2.0,
    // otherwise the eight at 35. cDV is the character at 43.
    doc.ide.cNF = before2 ? key.mid(34, 9) : key.mid(35, 8);
    doc.ide.cDV = key.mid(43, 1);

    // Each cut's section ends where the next heading begins.
    s = p.cut(QStringLiteral("EMITENTE"));
    doc.ide.dhEmi = dateTimeOf(p.value(s, QStringLiteral("Data de emissão")), false);
    // vNF from this label without blanks stays unless "Valor Total da NFe" in the totals gives a
    // value.
    doc.total.vNF = number(p.value(s, QStringLiteral("ValorTotaldaNotaFiscal")));
    // Model and series also come from the key by position, the series without its leading zeros.
    doc.ide.mod = key.mid(20, 2);
    doc.ide.serie = withoutLeadingZeros(key.mid(22, 3));

    // The issuer's box.
    s = p.cut(QStringLiteral("DESTINATÁRIO"));
    // A CPF is read only when no CNPJ was found.
    doc.emitente.CNPJ = cpfcnpj::plain(p.value(s, QStringLiteral("CNPJ")));
    if (doc.emitente.CNPJ.isEmpty())
        doc.emitente.CPF = cpfcnpj::plain(p.value(s, QStringLiteral("CPF")));
    doc.emitente.xNome = p.value(s, QStringLiteral("Nome / Razão Social"));
    doc.emitente.IE = lettersAndDigits(p.value(s, QStringLiteral("Inscrição Estadual")));
    doc.emitente.ender.UF = p.value(s, QStringLiteral("UF"));

    // The addressee's box.
    s = p.cut(QStringLiteral("EMISSÃO"));
    doc.destinatario.CNPJ = cpfcnpj::plain(p.value(s, QStringLiteral("CNPJ")));
    if (doc.destinatario.CNPJ.isEmpty())
        doc.destinatario.CPF = cpfcnpj::plain(p.value(s, QStringLiteral("CPF")));
    doc.destinatario.xNome = p.value(s, QStringLiteral("Nome / Razão Social"));
    doc.destinatario.IE = lettersAndDigits(p.value(s, QStringLiteral("Inscrição Estadual")));
    doc.destinatario.ender.UF = p.value(s, QStringLiteral("UF"));

    // Issue data and the authorisation.
    s = p.cut(QStringLiteral("Dados do Emitente"));
    // Process, emission type and payment form are taken as the single character after their
    // labels.
    doc.ide.procEmi = p.value(s, QStringLiteral("Processo"), 1);
    doc.ide.verProc = p.value(s, QStringLiteral("Versão do Processo"));
    doc.ide.tpEmis = p.value(s, QStringLiteral("Tipo de Emissão"), 1);
    doc.ide.natOp = p.value(s, QStringLiteral("Natureza da Operação"));
    doc.ide.indPag = p.value(s, QStringLiteral("Forma de Pagamento"), 1);
    // finNFe and tpNF are set to "1" without reading the page.
    doc.ide.finNFe = QStringLiteral("1");
    doc.ide.tpNF = QStringLiteral("1");
    doc.protocol.digVal = p.value(s, QStringLiteral("Digest Value da NF-e"));
    // The label ends in a mark, so the protocol number is the whole next line. The number plus a
    // mark then serves as a label for the line after it, which holds the reception time and must
    // include a time of day.
    doc.protocol.nProt = p.value(s, QStringLiteral("Autorização de Uso |&|"));
    if (!doc.protocol.nProt.isEmpty())
        doc.protocol.dhRecbto = dateTimeOf(p.value(s, doc.protocol.nProt + kBreak), true);
    // present is true whenever a key was read, even without a protocol number; cStat is set only
    // when a number was read.
    doc.protocol.present = !doc.protocol.nProt.isEmpty() || !doc.protocol.chNFe.isEmpty();
    if (doc.protocol.present && !doc.protocol.nProt.isEmpty())
        doc.protocol.cStat = QStringLiteral("100");

    // The issuer's data.
    s = p.cut(QStringLiteral("Dados do destinatário"));
    {
        NFeParty &e = doc.emitente;
        // The detail section's name replaces the box's name only when it is found.
        if (const QString n = p.value(s, QStringLiteral("Nome / Razão Social")); !n.isEmpty())
            e.xNome = n;
        e.xFant = p.value(s, QStringLiteral("Nome Fantasia"));
        QString c = cpfcnpj::plain(p.value(s, QStringLiteral("CNPJ")));
        if (c.isEmpty())
            c = cpfcnpj::plain(p.value(s, QStringLiteral("CPF")));
        // A document found here replaces the box's: eleven digits make it a CPF and clear the
        // CNPJ.
        if (!c.isEmpty()) {
            if (c.size() == 11) {
                e.CPF = c;
                e.CNPJ.clear();
            } else {
                e.CNPJ = c;
            }
        }
        const QString ender = p.value(s, QStringLiteral("Endereço"));
        const qsizetype comma = ender.indexOf(QLatin1Char(','));
        // The street is the text before the first comma, and the number is at most ten characters
        // after it. Without a comma the whole line is the street and nro is empty.
        e.ender.xLgr = comma < 0 ? ender : ender.left(comma).trimmed();
        e.ender.nro = comma < 0 ? QString() : ender.mid(comma + 1, 10).trimmed();
        // The blank at the start of the phone label is trimmed by valueStart.
        readAddressCommon(p, s, e.ender, QStringLiteral(" Telefone"));
        if (e.ender.UF.isEmpty())
            e.ender.UF = doc.emitente.ender.UF;
        // cUF is the first two characters of the municipality value, with digits kept.
        doc.ide.cUF = digitsOf(p.value(s, QStringLiteral("Município"), 2));
        const QString ie = lettersAndDigits(p.value(s, QStringLiteral("Inscrição Estadual")));
        if (!ie.isEmpty())
            e.IE = ie;
        doc.ide.cMunFG = digitsOf(p.value(s, QStringLiteral("Município da Ocorrência do Fato Gerador do ICMS")));
    }

    // The addressee's data and the totals.
    s = p.cut(QStringLiteral("Dados do Transporte"));
    {
        NFeParty &d = doc.destinatario;
        // The lower-case "social" still matches, since label searches ignore case.
        if (const QString n = p.value(s, QStringLiteral("Nome / Razão social")); !n.isEmpty())
            d.xNome = n;
        // Three labels are tried: "CNPJ/CPF" first, then "CNPJ" replacing it when found, then
        // "CPF" only when both gave nothing.
        QString c = cpfcnpj::plain(p.value(s, QStringLiteral("CNPJ/CPF")));
        if (const QString c2 = cpfcnpj::plain(p.value(s, QStringLiteral("CNPJ"))); !c2.isEmpty())
            c = c2;
        if (c.isEmpty())
            c = cpfcnpj::plain(p.value(s, QStringLiteral("CPF")));
        if (!c.isEmpty()) {
            if (c.size() == 11) {
                d.CPF = c;
                d.CNPJ.clear();
            } else {
                d.CNPJ = c;
                d.CPF.clear();
            }
        }
        const QString ender = p.value(s, QStringLiteral("Endereço"));
        const qsizetype comma = ender.indexOf(QLatin1Char(','));
        // Example: "A B, 12 C D" gives xLgr "A B", nro "12" and xCpl "C D". Without a blank after
        // the number, the complement is empty.
        d.ender.xLgr = comma < 0 ? ender : ender.left(comma).trimmed();
        if (comma >= 0) {
            const QString rest = ender.mid(comma + 1).trimmed();
            const qsizetype blank = rest.indexOf(QLatin1Char(' '));
            d.ender.nro = blank < 0 ? rest : rest.left(blank);
            d.ender.xCpl = blank < 0 ? QString() : rest.mid(blank + 1).trimmed();
        }
        // The box's UF is set aside because readAddressCommon overwrites it, and it is restored
        // when the detail section has none.
        const QString uf = d.ender.UF;
        readAddressCommon(p, s, d.ender, QStringLiteral("Telefone"));
        if (d.ender.UF.isEmpty())
            d.ender.UF = uf;
        // The mark before the label makes it match only at a line start, so a longer label
        // containing these words after other text on its line is passed over.
        const QString ie = lettersAndDigits(p.value(s, QStringLiteral("|&|Inscrição estadual")));
        if (!ie.isEmpty())
            d.IE = ie;

        NFeTotals &t = doc.total;
        t.vBC = number(p.value(s, QStringLiteral("Base de Cálculo ICMS")));
        t.vICMS = number(p.value(s, QStringLiteral("Valor do ICMS")));
        t.vBCST = number(p.value(s, QStringLiteral("Base de Cálculo ICMS ST")));
        t.vST = number(p.value(s, QStringLiteral("Valor ICMS Substituição")));
        // Page version "2.00" names the product and discount totals differently; the label is
        // chosen by an exact match of the version text.
        const bool v200 = out.versaoPagina == u"2.00";
        t.vProd = number(p.value(s, v200 ? QStringLiteral("Valor Total dos Produtos") : QStringLiteral("Valor dos Produtos")));
        t.vFrete = number(p.value(s, QStringLiteral("Valor do Frete")));
        t.vSeg = number(p.value(s, QStringLiteral("Valor do Seguro")));
        t.vOutro = number(p.value(s, QStringLiteral("Outras Despesas Acessórias")));
        t.vIPI = number(p.value(s, QStringLiteral("Valor Total do IPI")));
        if (const QString v = p.value(s, QStringLiteral("Valor Total da NFe")); !v.isEmpty())
            t.vNF = number(v);
        t.vTotTrib = number(p.value(s, QStringLiteral("Valor Aproximado dos Tributos")));
        t.vDesc = number(p.value(s, v200 ? QStringLiteral("Valor Total dos Descontos") : QStringLiteral("Valor dos Descontos")));
        t.vII = number(p.value(s, QStringLiteral("Valor do II")));
        t.vPIS = number(p.value(s, QStringLiteral("Valor do PIS")));
        t.vCOFINS = number(p.value(s, QStringLiteral("Valor da COFINS")));
    }

    // This section, which ends at the products heading, holds transport, billing and additional
    // data.
    s = p.cut(QStringLiteral("Dados dos Produtos e Serviços"));
    readTransportBillingExtra(p, s, doc);

    // The products run from their heading to "Receita Federal"; when that marker is missing the
    // section is empty and no item is read. The first 87 characters of the section are skipped,
    // clamped to its end.
    s = p.cut(QStringLiteral("Receita Federal"));
    // Without the section's heading and the products table's header.
    if (!s.empty())
        readItems(p, Range { std::min(s.b + 87, s.e), s.e }, out);
    return out;
}

namespace {

// Writes the value at the scale given, which is 2 places for money by default and 4 for quantities
// and rates.
QString dec(const Decimal &d, int scale)
{
    return d.rescaled(scale).toString();
}

// Wraps the stream writer over the output buffer. text() leaves out empty values, money() always
// writes, and moneyIf() leaves out a zero, so required totals are present while optional fields
// stay out.
class Writer
{
public:
    explicit Writer(QByteArray *out)
        : w(out)
    {
    }

    void text(const QString &name, const QString &value)
    {
        if (!value.isEmpty())
            w.writeTextElement(name, clean(value));
    }
    void money(const QString &name, const Decimal &d, int scale = 2) { w.writeTextElement(name, dec(d, scale)); }
    void moneyIf(const QString &name, const Decimal &d, int scale = 2)
    {
        // Zero is judged on units alone, so a value of 0,00 is left out.
        if (d.units != 0)
            money(name, d, scale);
    }

    // Only characters XML 1.0 allows.
    static QString clean(const QString &s)
    {
        // Keeps tab, line feed, carriage return and every character from 0x20 up, except U+FFFE
        // and U+FFFF. A high surrogate followed by a low one is copied as a pair, and lone
        // surrogates are dropped.
        QString out;
        out.reserve(s.size());
        for (qsizetype i = 0; i < s.size(); ++i) {
            const QChar c = s[i];
            const char16_t u = c.unicode();
            if (c.isHighSurrogate() && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
                out.append(c);
                out.append(s[++i]);
            } else if (c.isSurrogate() || u == 0xFFFE || u == 0xFFFF || (u < 0x20 && u != 0x9 && u != 0xA && u != 0xD)) {
                continue;
            } else {
                out.append(c);
            }
        }
        return out;
    }

    // Public so that group writers can open and close elements themselves; it writes into the
    // QByteArray given to the constructor.
    QXmlStreamWriter w;
};

void writeParty(Writer &x, const NFeParty &p, bool issuer)
{
    // Element order is fixed, and CNPJ wins over CPF. text() omits each empty field, so a party
    // with neither document gets neither element.
    x.w.writeStartElement(issuer ? QStringLiteral("emit") : QStringLiteral("dest"));
    if (!p.CNPJ.isEmpty())
        x.text(QStringLiteral("CNPJ"), p.CNPJ);
    else
        x.text(QStringLiteral("CPF"), p.CPF);
    x.text(QStringLiteral("xNome"), p.xNome);
    if (issuer)
        x.text(QStringLiteral("xFant"), p.xFant);
    const NFeAddress &a = p.ender;
    x.w.writeStartElement(issuer ? QStringLiteral("enderEmit") : QStringLiteral("enderDest"));
    x.text(QStringLiteral("xLgr"), a.xLgr);
    x.text(QStringLiteral("nro"), a.nro);
    x.text(QStringLiteral("xCpl"), a.xCpl);
    x.text(QStringLiteral("xBairro"), a.xBairro);
    x.text(QStringLiteral("cMun"), a.cMun);
    x.text(QStringLiteral("xMun"), a.xMun);
    x.text(QStringLiteral("UF"), a.UF);
    x.text(QStringLiteral("CEP"), a.CEP);
    x.text(QStringLiteral("cPais"), a.cPais);
    x.text(QStringLiteral("xPais"), a.xPais);
    x.text(QStringLiteral("fone"), a.fone);
    x.w.writeEndElement();
    x.text(QStringLiteral("IE"), p.IE);
    x.w.writeEndElement();
}

QString icmsGroup(const QString &cst)
{
    // Example: "00" gives "ICMS00" and "41" gives "ICMS40"; an empty or unlisted code gives
    // "ICMS90".
    static const QStringList known { QStringLiteral("00"), QStringLiteral("10"), QStringLiteral("20"), QStringLiteral("30"),
                                     QStringLiteral("51"), QStringLiteral("60"), QStringLiteral("70"), QStringLiteral("90") };
    if (known.contains(cst))
        return QStringLiteral("ICMS") + cst;
    if (cst == u"40" || cst == u"41" || cst == u"50")
        return QStringLiteral("ICMS40");
    return QStringLiteral("ICMS90");
}

void writeItem(Writer &x, const NFeItem &it, const PortalItemExtra &e)
{
    x.w.writeStartElement(QStringLiteral("det"));
    x.w.writeAttribute(QStringLiteral("nItem"), QString::number(it.nItem));
    x.w.writeStartElement(QStringLiteral("prod"));
    x.text(QStringLiteral("cProd"), it.cProd);
    x.text(QStringLiteral("cEAN"), it.cEAN);
    x.text(QStringLiteral("xProd"), it.xProd);
    x.text(QStringLiteral("NCM"), it.NCM);
    x.text(QStringLiteral("CFOP"), it.CFOP);
    x.text(QStringLiteral("uCom"), it.uCom);
    // Quantities and unit values are always written with 4 decimals, even when zero. Freight,
    // discount and other costs are written only when non-zero.
    x.money(QStringLiteral("qCom"), it.qCom, 4);
    x.money(QStringLiteral("vUnCom"), it.vUnCom, 4);
    x.money(QStringLiteral("vProd"), it.vProd);
    x.text(QStringLiteral("cEANTrib"), it.cEANTrib);
    x.text(QStringLiteral("uTrib"), it.uTrib);
    x.money(QStringLiteral("qTrib"), it.qTrib, 4);
    x.money(QStringLiteral("vUnTrib"), it.vUnTrib, 4);
    x.moneyIf(QStringLiteral("vFrete"), it.vFrete);
    x.moneyIf(QStringLiteral("vDesc"), it.vDesc);
    x.moneyIf(QStringLiteral("vOutro"), it.vOutro);
    if (e.hasVehicle) {
        const PortalVehicle &v = e.vehicle;
        x.w.writeStartElement(QStringLiteral("veicProd"));
        x.text(QStringLiteral("chassi"), v.chassi);
        x.text(QStringLiteral("cCor"), v.cCor);
        x.text(QStringLiteral("xCor"), v.xCor);
        x.text(QStringLiteral("nSerie"), v.nSerie);
        x.text(QStringLiteral("tpComb"), v.tpComb);
        x.text(QStringLiteral("nMotor"), v.nMotor);
        // A year of 0, the value an unreadable year gets, is left out.
        if (v.anoMod)
            x.text(QStringLiteral("anoMod"), QString::number(v.anoMod));
        if (v.anoFab)
            x.text(QStringLiteral("anoFab"), QString::number(v.anoFab));
        x.w.writeEndElement();
    }
    x.w.writeEndElement(); // prod

    const NFeItemTaxes &t = it.imposto;
    x.w.writeStartElement(QStringLiteral("imposto"));
    x.w.writeStartElement(QStringLiteral("ICMS"));
    // The group element is named from the CST. The fields inside are the same for every group, and
    // each is left out when zero.
    x.w.writeStartElement(icmsGroup(t.icmsCst));
    x.text(QStringLiteral("orig"), t.icmsOrig);
    x.text(QStringLiteral("CST"), t.icmsCst);
    if (e.pRedBC.units)
        x.money(QStringLiteral("pRedBC"), e.pRedBC, 4);
    x.moneyIf(QStringLiteral("vBC"), t.icmsVBC);
    x.moneyIf(QStringLiteral("pICMS"), t.icmsPICMS, 4);
    x.moneyIf(QStringLiteral("vICMS"), t.icmsVICMS);
    x.moneyIf(QStringLiteral("pMVAST"), e.pMVAST, 4);
    x.moneyIf(QStringLiteral("pRedBCST"), e.pRedBCST, 4);
    x.moneyIf(QStringLiteral("vBCST"), t.icmsVBCST);
    x.moneyIf(QStringLiteral("pICMSST"), t.icmsPICMSST, 4);
    x.moneyIf(QStringLiteral("vICMSST"), t.icmsVICMSST);
    x.w.writeEndElement();
    x.w.writeEndElement(); // ICMS
    // Inside IPI all three values are written, zero or not, since hasIpi means the group was seen
    // on the page.
    if (e.hasIpi) {
        x.w.writeStartElement(QStringLiteral("IPI"));
        x.text(QStringLiteral("cEnq"), e.cEnq);
        x.w.writeStartElement(QStringLiteral("IPITrib"));
        x.text(QStringLiteral("CST"), t.ipiCst);
        x.money(QStringLiteral("vBC"), t.ipiVBC);
        x.money(QStringLiteral("pIPI"), t.ipiPIPI, 4);
        x.money(QStringLiteral("vIPI"), t.ipiVIPI);
        x.w.writeEndElement();
        x.w.writeEndElement();
    }
    x.w.writeEndElement(); // imposto
    x.w.writeEndElement(); // det
}

QString isoDateTime(const QDateTime &dt)
{
    // Converting to the value's own offset makes Qt write that offset in the ISO text, as in
    // "T14:31:00-03:00".
    return dt.toOffsetFromUtc(dt.offsetFromUtc()).toString(Qt::ISODate);
}

} // namespace

// Builds nfeProc with one NFe and one protNFe from the values readPortalPage filled in, with a
// fixed element order and no Signature element.
QByteArray portalNFeXml(const PortalNFe &nfe)
{
    const NFeDocument &d = nfe.doc;
    QByteArray out;
    out.reserve(4096 + qsizetype(d.items.size()) * 1500);
    Writer x(&out);
    x.w.setAutoFormatting(false);
    x.w.writeStartDocument(QStringLiteral("1.0"));
    // This XML comment is written before the root element.
    x.w.writeComment(QStringLiteral(" Refeito pelo KESTA a partir da consulta completa do portal da NF-e: sem assinatura do emitente;"
                                    " não substitui o XML original. "));
    // The default namespace is declared on the next start element, nfeProc, and everything below
    // it inherits it.
    x.w.writeDefaultNamespace(QString::fromLatin1(nfeNamespace));
    x.w.writeStartElement(QStringLiteral("nfeProc"));
    x.w.writeAttribute(QStringLiteral("versao"), d.versao);
    x.w.writeStartElement(QStringLiteral("NFe"));
    x.w.writeStartElement(QStringLiteral("infNFe"));
    // The Id is "NFe" followed by the key as read.
    x.w.writeAttribute(QStringLiteral("Id"), QStringLiteral("NFe") + d.chave);
    x.w.writeAttribute(QStringLiteral("versao"), d.versao);

    const NFeIde &ide = d.ide;
    x.w.writeStartElement(QStringLiteral("ide"));
    x.text(QStringLiteral("cUF"), ide.cUF);
    x.text(QStringLiteral("cNF"), ide.cNF);
    x.text(QStringLiteral("natOp"), ide.natOp);
    x.text(QStringLiteral("mod"), ide.mod);
    x.text(QStringLiteral("serie"), ide.serie);
    x.text(QStringLiteral("nNF"), ide.nNF);
    if (ide.dhEmi.isValid())
        x.text(QStringLiteral("dhEmi"), isoDateTime(ide.dhEmi));
    x.text(QStringLiteral("tpNF"), ide.tpNF);
    x.text(QStringLiteral("cMunFG"), ide.cMunFG);
    x.text(QStringLiteral("tpEmis"), ide.tpEmis);
    x.text(QStringLiteral("cDV"), ide.cDV);
    x.text(QStringLiteral("finNFe"), ide.finNFe);
    x.text(QStringLiteral("procEmi"), ide.procEmi);
    x.text(QStringLiteral("verProc"), ide.verProc);
    x.w.writeEndElement();

    writeParty(x, d.emitente, true);
    writeParty(x, d.destinatario, false);

    // A missing extra is replaced by a default one, so that item gets no vehicle, IPI or ST
    // percentages.
    for (qsizetype i = 0; i < d.items.size(); ++i)
        writeItem(x, d.items[i], i < nfe.extras.size() ? nfe.extras[i] : PortalItemExtra {});

    const NFeTotals &t = d.total;
    x.w.writeStartElement(QStringLiteral("total"));
    x.w.writeStartElement(QStringLiteral("ICMSTot"));
    // Every ICMSTot field except vTotTrib is written, zero or not.
    x.money(QStringLiteral("vBC"), t.vBC);
    x.money(QStringLiteral("vICMS"), t.vICMS);
    x.money(QStringLiteral("vBCST"), t.vBCST);
    x.money(QStringLiteral("vST"), t.vST);
    x.money(QStringLiteral("vProd"), t.vProd);
    x.money(QStringLiteral("vFrete"), t.vFrete);
    x.money(QStringLiteral("vSeg"), t.vSeg);
    x.money(QStringLiteral("vDesc"), t.vDesc);
    x.money(QStringLiteral("vII"), t.vII);
    x.money(QStringLiteral("vIPI"), t.vIPI);
    x.money(QStringLiteral("vPIS"), t.vPIS);
    x.money(QStringLiteral("vCOFINS"), t.vCOFINS);
    x.money(QStringLiteral("vOutro"), t.vOutro);
    x.money(QStringLiteral("vNF"), t.vNF);
    x.moneyIf(QStringLiteral("vTotTrib"), t.vTotTrib);
    x.w.writeEndElement();
    x.w.writeEndElement();

    const NFeTransport &tr = d.transp;
    x.w.writeStartElement(QStringLiteral("transp"));
    x.text(QStringLiteral("modFrete"), tr.modFrete);
    // transporta is written only when the carrier has a document or a name; the plate and volumes
    // do not depend on it.
    if (!tr.CNPJ.isEmpty() || !tr.CPF.isEmpty() || !tr.xNome.isEmpty()) {
        x.w.writeStartElement(QStringLiteral("transporta"));
        if (!tr.CNPJ.isEmpty())
            x.text(QStringLiteral("CNPJ"), tr.CNPJ);
        else
            x.text(QStringLiteral("CPF"), tr.CPF);
        x.text(QStringLiteral("xNome"), tr.xNome);
        x.text(QStringLiteral("IE"), tr.IE);
        x.text(QStringLiteral("xEnder"), tr.xEnder);
        x.text(QStringLiteral("xMun"), tr.xMun);
        x.text(QStringLiteral("UF"), tr.UF);
        x.w.writeEndElement();
    }
    if (!tr.placa.isEmpty()) {
        x.w.writeStartElement(QStringLiteral("veicTransp"));
        x.text(QStringLiteral("placa"), tr.placa);
        x.text(QStringLiteral("UF"), tr.placaUF);
        x.w.writeEndElement();
    }
    for (const NFeVolume &v : tr.vol) {
        x.w.writeStartElement(QStringLiteral("vol"));
        x.text(QStringLiteral("qVol"), v.qVol);
        x.text(QStringLiteral("esp"), v.esp);
        x.text(QStringLiteral("marca"), v.marca);
        x.text(QStringLiteral("nVol"), v.nVol);
        x.money(QStringLiteral("pesoL"), v.pesoL, 3);
        x.money(QStringLiteral("pesoB"), v.pesoB, 3);
        x.w.writeEndElement();
    }
    x.w.writeEndElement(); // transp

    const NFeBilling &c = d.cobr;
    // cobr is written when there is an invoice field or an instalment; fat is written only when
    // the invoice number or one of its amounts is set.
    if (!c.nFat.isEmpty() || c.vOrig.units || c.vLiq.units || !c.dup.isEmpty()) {
        x.w.writeStartElement(QStringLiteral("cobr"));
        if (!c.nFat.isEmpty() || c.vOrig.units || c.vLiq.units) {
            x.w.writeStartElement(QStringLiteral("fat"));
            x.text(QStringLiteral("nFat"), c.nFat);
            x.money(QStringLiteral("vOrig"), c.vOrig);
            x.money(QStringLiteral("vDesc"), c.vDesc);
            x.money(QStringLiteral("vLiq"), c.vLiq);
            x.w.writeEndElement();
        }
        for (const NFeDuplicata &dup : c.dup) {
            x.w.writeStartElement(QStringLiteral("dup"));
            x.text(QStringLiteral("nDup"), dup.nDup);
            // Due dates are written as yyyy-MM-dd.
            x.text(QStringLiteral("dVenc"), dup.dVenc.toString(Qt::ISODate));
            x.money(QStringLiteral("vDup"), dup.vDup);
            x.w.writeEndElement();
        }
        x.w.writeEndElement();
    }
    if (!ide.indPag.isEmpty()) {
        // The payment form of the older layouts, where the page names it.
        x.w.writeStartElement(QStringLiteral("pag"));
        x.w.writeStartElement(QStringLiteral("detPag"));
        x.text(QStringLiteral("indPag"), ide.indPag);
        x.w.writeEndElement();
        x.w.writeEndElement();
    }
    if (!d.infAdFisco.isEmpty() || !d.infCpl.isEmpty()) {
        x.w.writeStartElement(QStringLiteral("infAdic"));
        x.text(QStringLiteral("infAdFisco"), d.infAdFisco);
        x.text(QStringLiteral("infCpl"), d.infCpl);
        x.w.writeEndElement();
    }
    x.w.writeEndElement(); // infNFe
    x.w.writeEndElement(); // NFe

    const NFeProtocol &p = d.protocol;
    // protNFe is always written, even when the page showed no protocol; its empty fields are left
    // out.
    x.w.writeStartElement(QStringLiteral("protNFe"));
    x.w.writeAttribute(QStringLiteral("versao"), d.versao);
    x.w.writeStartElement(QStringLiteral("infProt"));
    x.text(QStringLiteral("chNFe"), p.chNFe);
    if (p.dhRecbto.isValid())
        x.text(QStringLiteral("dhRecbto"), isoDateTime(p.dhRecbto));
    x.text(QStringLiteral("nProt"), p.nProt);
    x.text(QStringLiteral("digVal"), p.digVal);
    x.text(QStringLiteral("cStat"), p.cStat);
    x.w.writeEndElement();
    x.w.writeEndElement();

    x.w.writeEndElement(); // nfeProc
    x.w.writeEndDocument();
    return out;
}

// Reads the page, builds the XML and writes it to targetFile. When targetFile is empty it writes
// to "<key>-nfe.xml" in defaultFolder instead, and it returns the path written or the error.
Result<QString> convertPortalPage(const QString &pageText, const QString &targetFile, const QString &defaultFolder)
{
    // An oversized page is refused before any parsing, with its character count as the detail.
    if (pageText.size() > maxPortalPageChars)
        return makeError(QString::fromLatin1(portalerror::TooLarge), QStringLiteral("A página da consulta é grande demais para ser lida."),
                         QStringLiteral("%1 caracteres").arg(pageText.size()));
    const PortalNFe nfe = readPortalPage(pageText);
    QString path = targetFile;
    if (path.isEmpty()) {
        // The last 44 characters of the key name the file. With neither a key nor a target there
        // is no name, and Io is returned.
        const QString key = nfe.doc.chave.right(44);
        if (key.isEmpty())
            return makeError(QString::fromLatin1(portalerror::Io), QStringLiteral("A página não mostra a chave de acesso da NF-e."));
        path = QDir(defaultFolder).filePath(key + QStringLiteral("-nfe.xml"));
    }
    // Surrounding whitespace is trimmed and exactly one newline is added at the end.
    QByteArray xml = portalNFeXml(nfe).trimmed();
    xml.append('\n');
    // writeXmlFile's error is passed on unchanged.
    if (Status st = writeXmlFile(path, xml); !st)
        return st.error();
    return path;
}

} // namespace kesta::documents
