/*
 * Checks the shape and the module-11 check digit of 44-character access keys. hasValidCheckDigit
 * joins hasKeyShape to checkDigit over the first 43 characters, and plain reuses the CPF/CNPJ
 * character filter.
 */
#include "common/accesskey.h"

#include "common/cpfcnpj.h"

namespace kesta::accesskey {

bool hasKeyShape(QStringView key)
{
    if (key.size() != 44)
        return false;
    for (qsizetype i = 0; i < 44; ++i) {
        const QChar c = key[i];
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool letter = c >= QLatin1Char('A') && c <= QLatin1Char('Z');
        // Letters are accepted only at indexes 6 through 17.
        if (!digit && !(letter && i >= 6 && i < 18))
            return false;
    }
    return true;
}

int checkDigit(QStringView first43)
{
    int sum = 0;
    int weight = 2;
    for (qsizetype i = first43.size() - 1; i >= 0; --i) {
        sum += (first43[i].unicode() - '0') * weight;
        // The weights cycle 2, 3, …, 9, then back to 2, starting from the rightmost character.
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int r = sum % 11;
    return r < 2 ? 0 : 11 - r;
}

bool hasValidCheckDigit(QStringView key)
{
    return hasKeyShape(key) && checkDigit(key.first(43)) == key[43].unicode() - '0';
}

QString plain(QStringView typed)
{
    return cpfcnpj::plain(typed);
}

} // namespace kesta::accesskey
