/*
 * Renders integers, two-place decimals, dates and times in the lists' Brazilian format, and reads
 * dates typed into the dd/MM/yyyy mask.
 */
#include "common/formats.h"

namespace kesta::formats {

namespace {
QString grouped(quint64 v)
{
    QString digits = QString::number(v);
    QString out;
    out.reserve(digits.size() + digits.size() / 3);
    // Dots go where the count of remaining digits is a multiple of three: "1234567" has lead 1, so
    // dots come before indexes 1 and 4, giving 1.234.567; the i > 0 test keeps a dot off the front
    // when lead is 0.
    const qsizetype lead = digits.size() % 3;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (i - lead) % 3 == 0)
            out += QLatin1Char('.');
        out += digits[i];
    }
    return out;
}
} // namespace

QString integer(qint64 value)
{
    if (value < 0)
        return QLatin1Char('-') + grouped(quint64(-(value + 1)) + 1);
    return grouped(quint64(value));
}

QString decimal(const Decimal &value)
{
    // Rounds to cents first, half away from zero, before splitting the value into a grouped whole
    // part and two-digit cents.
    const Decimal d = value.rescaled(2);
    const bool negative = d.units < 0;
    const quint64 a = negative ? quint64(-(d.units + 1)) + 1 : quint64(d.units);
    QString s = grouped(a / 100) + QLatin1Char(',') + QStringLiteral("%1").arg(a % 100, 2, 10, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + s : s;
}

QString date(const QDate &d)
{
    return d.isValid() ? d.toString(QStringLiteral("dd/MM/yyyy")) : QString();
}

QString dateTime(const QDateTime &dt)
{
    return dt.isValid() ? dt.toString(QStringLiteral("dd/MM/yyyy HH:mm")) : QString();
}

QString time(const QTime &t)
{
    return t.isValid() ? t.toString(QStringLiteral("HH:mm")) : QString();
}

bool parseMaskedDate(QStringView text, QDate *out, bool *isNull)
{
    QString digits;
    bool anyDigit = false;
    for (QChar c : text) {
        if (c.isDigit()) {
            anyDigit = true;
            digits += c;
        }
    }
    // Text with no digit at all, such as the bare mask, counts as a valid null date.
    if (!anyDigit) {
        *isNull = true;
        *out = QDate();
        return true;
    }
    *isNull = false;
    if (digits.size() != 8)
        return false;
    // The eight digits are read as day, month and year; a date such as 31/02 fails isValid.
    const QDate d(digits.mid(4, 4).toInt(), digits.mid(2, 2).toInt(), digits.left(2).toInt());
    if (!d.isValid())
        return false;
    *out = d;
    return true;
}

} // namespace kesta::formats
