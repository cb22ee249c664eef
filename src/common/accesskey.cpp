#include "common/accesskey.h"

#include "common/xmlstorepath.h"

namespace kesta::accesskey {

int checkDigit(QStringView first43)
{
    int sum = 0;
    int weight = 2;
    for (qsizetype i = first43.size() - 1; i >= 0; --i) {
        sum += (first43[i].unicode() - '0') * weight;
        weight = weight == 9 ? 2 : weight + 1;
    }
    const int r = sum % 11;
    return r < 2 ? 0 : 11 - r;
}

bool hasValidCheckDigit(QStringView key)
{
    return xmlstore::isAccessKey(key) && checkDigit(key.first(43)) == key[43].unicode() - '0';
}

} // namespace kesta::accesskey
