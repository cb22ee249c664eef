#include "common/decimal.h"

namespace kesta {

namespace {
// Computes 10^n by repeated multiplication; n of zero or less gives 1.
qint64 pow10(int n)
{
    qint64 p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}
} // namespace

std::optional<Decimal> Decimal::parse(QStringView text, int scale)
{
    QStringView t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    bool negative = false;
    if (t.front() == QLatin1Char('-') || t.front() == QLatin1Char('+')) {
        negative = t.front() == QLatin1Char('-');
        t = t.mid(1);
    }
    qint64 intPart = 0;
    qint64 frac = 0;
    int fracDigits = 0;
    bool seenSep = false;
    bool any = false;
    for (QChar c : t) {
        if (c == QLatin1Char('.') || c == QLatin1Char(',')) {
            if (seenSep)
                return std::nullopt;
            seenSep = true;
            continue;
        }
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        any = true;
        const int d = c.unicode() - '0';
        if (!seenSep) {
            // Rejects a digit that would push the integer part past qint64's maximum.
            if (intPart > (std::numeric_limits<qint64>::max() - d) / 10)
                return std::nullopt;
            intPart = intPart * 10 + d;
        } else if (fracDigits < 18) {
            frac = frac * 10 + d;
            ++fracDigits;
        }
    }
    if (!any)
        return std::nullopt;
    const qint64 scaleFactor = pow10(scale);
    if (intPart > std::numeric_limits<qint64>::max() / scaleFactor)
        return std::nullopt;
    Decimal whole{intPart * scaleFactor, scale};
    // E.g. "0.125" at scale 2: frac 125 with 3 digits rescales to 13, so the result is 0.13; "1.5"
    // gives frac 5, rescaled up to 50.
    Decimal fraction = Decimal{frac, fracDigits}.rescaled(scale);
    Decimal r{whole.units + fraction.units, scale};
    // The sign is applied after rounding, so negative text also rounds away from zero.
    if (negative)
        r.units = -r.units;
    return r;
}

Decimal Decimal::rescaled(int newScale) const
{
    if (newScale == scale)
        return *this;
    if (newScale > scale)
        return Decimal{units * pow10(newScale - scale), newScale};
    const qint64 div = pow10(scale - newScale);
    qint64 q = units / div;
    const qint64 r = units % div;
    // Rounds half away from zero: units -125 going from scale 3 to 2 gives q -12 and r -5, and
    // since 2*5 >= 10, q moves to -13.
    if (2 * (r < 0 ? -r : r) >= div)
        q += units < 0 ? -1 : 1;
    return Decimal{q, newScale};
}

double Decimal::toDouble() const
{
    return double(units) / double(pow10(scale));
}

QString Decimal::toString() const
{
    const qint64 p = pow10(scale);
    const bool negative = units < 0;
    // Negated as -(units+1)+1 in unsigned arithmetic so the most negative qint64 does not
    // overflow.
    const quint64 a = negative ? quint64(-(units + 1)) + 1 : quint64(units);
    QString s = QString::number(a / quint64(p));
    if (scale > 0)
        s += QLatin1Char('.') + QStringLiteral("%1").arg(a % quint64(p), scale, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + s : s;
}

Decimal Decimal::operator+(const Decimal &o) const
{
    const int s = qMax(scale, o.scale);
    return Decimal{rescaled(s).units + o.rescaled(s).units, s};
}

} // namespace kesta
