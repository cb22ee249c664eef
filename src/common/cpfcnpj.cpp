/*
 * Parses, validates, pads and punctuates CPF and CNPJ texts, and packs them into CpfCnpj's single
 * 64-bit code. The cpfcnpj functions work on text: plain filters characters, isCpf and padded
 * decide the stored width, and mod11 and cnpjCheckDigits compute check digits. CpfCnpj stores a
 * CPF as kCpfBase plus its number, and a CNPJ as prefixBase of its first 12 characters plus, when
 * those are digits, the stored check digits. text() inverts this through prefixOf's search, so
 * prefixBase must stay increasing in every character.
 */
#include "common/cpfcnpj.h"

#include <array>

namespace kesta::cpfcnpj {

namespace {

bool allSame(QStringView s)
{
    for (QChar c : s) {
        if (c != s.front())
            return false;
    }
    return true;
}

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

bool isUpperLetter(QChar c)
{
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
}

// Any non-digit counts here, not only letters.
bool hasLetter(QStringView s)
{
    for (QChar c : s) {
        if (!isDigit(c))
            return true;
    }
    return false;
}

// Module-11 check digit over s[0..n) with the given weights; a character counts as its code minus 48.
int mod11(QStringView s, qsizetype n, const int *weights)
{
    int sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += (s[i].unicode() - '0') * weights[i];
    const int r = sum % 11;
    // Remainders 0 and 1 give 0, so the result is always a single digit 0..9.
    return r < 2 ? 0 : 11 - r;
}

QString stripped(QStringView digits)
{
    QString s = digits.trimmed().toString();
    qsizetype i = 0;
    // Leading zeros are dropped, but the last character is always kept, so "000" becomes "0".
    while (i < s.size() - 1 && s[i] == QLatin1Char('0'))
        ++i;
    return s.mid(i);
}

} // namespace

bool validCpf(QStringView s)
{
    // All-same texts such as 11111111111 are refused even though their check digits work out.
    if (s.size() != 11 || !allDigits(s) || allSame(s))
        return false;
    static const int w1[] = {10, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int w2[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
    return mod11(s, 9, w1) == s[9].unicode() - '0' && mod11(s, 10, w2) == s[10].unicode() - '0';
}

int cnpjCheckDigits(QStringView s)
{
    if (s.size() != 12)
        return -1;
    for (QChar c : s) {
        if (!isDigit(c) && !isUpperLetter(c))
            return -1;
    }
    static const int w1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int w2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    const int d1 = mod11(s, 12, w1);
    // The second digit's sum takes the first check digit as a 13th character.
    const QString with = s.toString() + QChar(u'0' + d1);
    const int d2 = mod11(with, 13, w2);
    return d1 * 10 + d2;
}

bool validCnpj(QStringView s)
{
    // Only the last two characters are checked as digits here; cnpjCheckDigits returns -1 for any
    // other character in the first 12.
    if (s.size() != 14 || !allDigits(s.mid(12)) || allSame(s))
        return false;
    const int dv = cnpjCheckDigits(s.first(12));
    return dv >= 0 && dv == (s[12].unicode() - '0') * 10 + (s[13].unicode() - '0');
}

QString plain(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (isDigit(c) || isUpperLetter(c))
            out += c;
        else if (c >= QLatin1Char('a') && c <= QLatin1Char('z'))
            out += QChar(c.unicode() - 'a' + 'A');
    }
    return out;
}

bool isCpf(QStringView text)
{
    const QStringView t = text.trimmed();
    if (hasLetter(t))
        return false;
    const QString s = stripped(t);
    // Both readings are tried on the text without its leading zeros. For example, "191" is valid
    // both as CPF 00000000191 and as CNPJ 00000000000191, so the length rule below makes it a CPF.
    const bool cpf = s.size() <= 11 && validCpf(s.rightJustified(11, QLatin1Char('0')));
    const bool cnpj = s.size() <= 14 && validCnpj(s.rightJustified(14, QLatin1Char('0')));
    if (cpf != cnpj)
        return cpf;
    return t.size() < 12;
}

QString padded(QStringView text)
{
    const QStringView t = text.trimmed();
    if (t.isEmpty())
        return {};
    if (hasLetter(t))
        return plain(t);
    const int width = isCpf(t) ? 11 : 14;
    const QString s = stripped(t);
    // A text longer than the width is returned unchanged.
    return s.size() >= width ? s : QString(width - s.size(), QLatin1Char('0')) + s;
}

QString formatted(QStringView text)
{
    const QString p = padded(text);
    if (p.size() == 11)
        return p.left(3) + QLatin1Char('.') + p.mid(3, 3) + QLatin1Char('.') + p.mid(6, 3) + QLatin1Char('-') + p.mid(9, 2);
    if (p.size() == 14)
        return p.left(2) + QLatin1Char('.') + p.mid(2, 3) + QLatin1Char('.') + p.mid(5, 3) + QLatin1Char('/') + p.mid(8, 4)
            + QLatin1Char('-') + p.mid(12, 2);
    return p;
}

QString digitsOnly(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (isDigit(c))
            out += c;
    }
    return out;
}

bool allDigits(QStringView s)
{
    for (QChar c : s) {
        if (!isDigit(c))
            return false;
    }
    return true;
}

} // namespace kesta::cpfcnpj

namespace kesta {

namespace {

// A CNPJ's code: 1 + the first 12 characters read in base 36 ('0'..'9' then 'A'..'Z', the order of their
// codes) + 99 for every all-digit prefix ordered before them + the check digits when the prefix is all
// digits. An all-digit prefix thus has 100 codes (any check digits, as numeric CNPJs were kept whatever
// they held), an alphanumeric one a single code (its check digits follow from it), and codes order as the
// texts do.
using Prefix = std::array<int, 12>; // each character's value 0..35

constexpr quint64 kPow10[] = {1ull,           10ull,           100ull,           1000ull,          10000ull,
                              100000ull,      1000000ull,      10000000ull,      100000000ull,     1000000000ull,
                              10000000000ull, 100000000000ull, 1000000000000ull};

quint64 prefixBase(const Prefix &p)
{
    quint64 base36 = 0;
    for (int v : p)
        base36 = base36 * 36 + quint64(v);
    // All-digit prefixes ordered before p: those under p's leading digits, and every one sharing them when
    // p goes on with a letter (a letter orders after every digit).
    int firstLetter = 12;
    quint64 leading = 0;
    for (int i = 0; i < 12; ++i) {
        if (p[i] >= 10) {
            firstLetter = i;
            break;
        }
        leading = leading * 10 + quint64(p[i]);
    }
    // For an all-digit prefix, before is the prefix's own number, which leaves 100 codes per
    // prefix for check digits 00..99. For example, 000000000000 gives codes 1..100, and
    // 000000000001 gives base 1 + 1 + 99 = 101. For 00000000000A, the ten prefixes
    // 0000000000000..9 precede it, so before = 10 and its base is 1 + 10 + 990 = 1001, just after
    // 000000000009's last code 1000.
    const quint64 before = leading * kPow10[12 - firstLetter] + (firstLetter < 12 ? kPow10[12 - firstLetter] : 0);
    return 1 + base36 + 99 * before;
}

bool allDigitsPrefix(const Prefix &p)
{
    for (int v : p) {
        if (v >= 10)
            return false;
    }
    return true;
}

QChar charOf(int v)
{
    return v < 10 ? QChar(u'0' + v) : QChar(u'A' + (v - 10));
}

Prefix prefixOf(qint64 code)
{
    // The greatest prefix whose base is not above the code, one character at a time.
    Prefix p{};
    const quint64 c = quint64(code);
    for (int i = 0; i < 12; ++i) {
        int lo = 0;
        int hi = 35;
        while (lo < hi) {
            // mid rounds up, so setting lo = mid always moves the search forward. Searching one
            // position at a time works because a larger character gives a larger base while the
            // earlier characters stay fixed.
            const int mid = (lo + hi + 1) / 2;
            Prefix q = p;
            q[i] = mid;
            if (prefixBase(q) <= c)
                lo = mid;
            else
                hi = mid - 1;
        }
        p[i] = lo;
    }
    return p;
}

} // namespace

std::optional<CpfCnpj> CpfCnpj::parse(QStringView text)
{
    const QString s = cpfcnpj::plain(text);
    if (s.isEmpty())
        return std::nullopt;
    // A text with letters is accepted only as a full, valid 14-character CNPJ. It is coded from
    // its prefix alone, because text() recomputes its check digits.
    if (!cpfcnpj::allDigits(s)) {
        if (s.size() != 14 || !cpfcnpj::validCnpj(s))
            return std::nullopt;
        Prefix p{};
        for (int i = 0; i < 12; ++i) {
            const ushort u = s[i].unicode();
            p[i] = u <= '9' ? u - '0' : u - 'A' + 10;
        }
        return CpfCnpj(qint64(prefixBase(p)));
    }
    // For digits only, padded applies the number rule and picks 11 or 14 characters; longer texts
    // stay long and are refused below.
    const QString t = cpfcnpj::padded(s);
    if (t.size() == 11)
        return CpfCnpj(kCpfBase + t.toLongLong());
    if (t.size() != 14)
        return std::nullopt;
    return cnpj(t);
}

CpfCnpj CpfCnpj::cnpj(QStringView text)
{
    const QString s = cpfcnpj::plain(text);
    if (s.isEmpty() || s.size() > 14)
        return {};
    if (!cpfcnpj::allDigits(s))
        return s.size() == 14 ? fromText(s) : CpfCnpj();
    const QString t = s.rightJustified(14, QLatin1Char('0'));
    Prefix p{};
    for (int i = 0; i < 12; ++i)
        p[i] = t[i].unicode() - '0';
    // The check digits are added as a number 0..99, whatever they are, so a numeric CNPJ with
    // wrong digits still gets a code.
    return CpfCnpj(qint64(prefixBase(p)) + t.mid(12).toInt());
}

CpfCnpj CpfCnpj::cpf(QStringView text)
{
    const QString s = cpfcnpj::plain(text);
    if (s.isEmpty() || s.size() > 11 || !cpfcnpj::allDigits(s))
        return {};
    return CpfCnpj(kCpfBase + s.toLongLong());
}

CpfCnpj CpfCnpj::fromStored(QStringView text)
{
    const QStringView t = text.trimmed();
    if (t.size() == 11)
        return cpf(t);
    if (t.size() == 14)
        return cnpj(t);
    return {};
}

CpfCnpj CpfCnpj::read(QStringView text)
{
    // plain runs first, so a punctuated stored form such as 000.000.001-91 reaches 11 characters
    // and is read by its length.
    const CpfCnpj stored = fromStored(cpfcnpj::plain(text));
    return stored.isNull() ? fromText(text) : stored;
}

CpfCnpj CpfCnpj::fromNumber(qint64 number)
{
    if (number <= 0)
        return {};
    return fromText(QString::number(number));
}

bool CpfCnpj::isAlphanumeric() const
{
    return isCnpj() && !allDigitsPrefix(prefixOf(m_code));
}

bool CpfCnpj::isValid() const
{
    if (isNull())
        return false;
    const QString t = text();
    return isCpf() ? cpfcnpj::validCpf(t) : cpfcnpj::validCnpj(t);
}

QString CpfCnpj::text() const
{
    if (isNull())
        return {};
    if (isCpf())
        return QString::number(m_code - kCpfBase).rightJustified(11, QLatin1Char('0'));
    const Prefix p = prefixOf(m_code);
    QString out;
    out.reserve(14);
    for (int v : p)
        out += charOf(v);
    if (allDigitsPrefix(p)) {
        // For a numeric CNPJ, the code's excess over its prefix base is the stored pair of check
        // digits.
        const int dv = int(quint64(m_code) - prefixBase(p));
        out += QString::number(dv).rightJustified(2, QLatin1Char('0'));
    } else {
        // An alphanumeric code holds no check digits, so they are recomputed from the 12
        // characters.
        out += QString::number(cpfcnpj::cnpjCheckDigits(out)).rightJustified(2, QLatin1Char('0'));
    }
    return out;
}

QString CpfCnpj::formatted() const
{
    return cpfcnpj::formatted(text());
}

std::strong_ordering operator<=>(CpfCnpj a, CpfCnpj b)
{
    // Codes of the same kind order as their texts do. A CPF against a CNPJ compares texts, because
    // every CPF code lies above every CNPJ code.
    if (a.isNull() || b.isNull() || a.isCpf() == b.isCpf())
        return a.m_code <=> b.m_code;
    const int c = a.text().compare(b.text());
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

} // namespace kesta
