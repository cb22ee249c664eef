#include "common/cpfcnpj.h"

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

int digit(QStringView s, qsizetype i)
{
    return s[i].unicode() - '0';
}

// Module-11 check digit over s[0..n) with the given weights.
int mod11(QStringView s, qsizetype n, const int *weights)
{
    int sum = 0;
    for (qsizetype i = 0; i < n; ++i)
        sum += digit(s, i) * weights[i];
    const int r = sum % 11;
    return r < 2 ? 0 : 11 - r;
}

QString stripped(QStringView digits)
{
    QString s = digits.trimmed().toString();
    qsizetype i = 0;
    while (i < s.size() - 1 && s[i] == QLatin1Char('0'))
        ++i;
    return s.mid(i);
}

} // namespace

bool validCpf(QStringView s)
{
    if (s.size() != 11 || !allDigits(s) || allSame(s))
        return false;
    static const int w1[] = {10, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int w2[] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2};
    return mod11(s, 9, w1) == digit(s, 9) && mod11(s, 10, w2) == digit(s, 10);
}

bool validCnpj(QStringView s)
{
    if (s.size() != 14 || !allDigits(s) || allSame(s))
        return false;
    static const int w1[] = {5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    static const int w2[] = {6, 5, 4, 3, 2, 9, 8, 7, 6, 5, 4, 3, 2};
    return mod11(s, 12, w1) == digit(s, 12) && mod11(s, 13, w2) == digit(s, 13);
}

bool isCpf(QStringView digits)
{
    const QString s = stripped(digits);
    const bool cpf = s.size() <= 11 && validCpf(s.rightJustified(11, QLatin1Char('0')));
    const bool cnpj = s.size() <= 14 && validCnpj(s.rightJustified(14, QLatin1Char('0')));
    if (cpf != cnpj)
        return cpf;
    return digits.trimmed().size() < 12;
}

bool isCpf(qint64 number)
{
    return isCpf(QString::number(number));
}

QString padded(QStringView digits)
{
    const QStringView t = digits.trimmed();
    if (t.isEmpty())
        return {};
    const int width = isCpf(t) ? 11 : 14;
    const QString s = stripped(t);
    return s.size() >= width ? s : QString(width - s.size(), QLatin1Char('0')) + s;
}

QString padded(qint64 number)
{
    return padded(QString::number(number));
}

QString formatted(QStringView digits)
{
    const QString p = padded(digits);
    if (p.size() == 11)
        return p.left(3) + QLatin1Char('.') + p.mid(3, 3) + QLatin1Char('.') + p.mid(6, 3) + QLatin1Char('-') + p.mid(9, 2);
    if (p.size() == 14)
        return p.left(2) + QLatin1Char('.') + p.mid(2, 3) + QLatin1Char('.') + p.mid(5, 3) + QLatin1Char('/') + p.mid(8, 4)
            + QLatin1Char('-') + p.mid(12, 2);
    return p;
}

QString formatted(qint64 number)
{
    return formatted(QString::number(number));
}

QString digitsOnly(QStringView text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            out += c;
    }
    return out;
}

bool allDigits(QStringView s)
{
    for (QChar c : s) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace kesta::cpfcnpj
