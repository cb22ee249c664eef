/*
 * Parses dotted version texts into four numbers and compares them number by number, so that only a
 * strictly newer published version counts as newer.
 */
#include "update/version.h"

#include <QStringList>

namespace kesta::update {

std::optional<std::array<quint32, 4>> parseVersion(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.isEmpty() || parts.size() > 4)
        return std::nullopt;
    std::array<quint32, 4> numbers { 0, 0, 0, 0 };
    for (int i = 0; i < parts.size(); ++i) {
        const QString &p = parts[i];
        // Nine digits at most means the largest is 999999999, which toUInt always fits in a
        // quint32.
        if (p.isEmpty() || p.size() > 9)
            return std::nullopt;
        for (const QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        }
        numbers[size_t(i)] = p.toUInt();
    }
    return numbers;
}

std::optional<int> compareVersions(const QString &a, const QString &b)
{
    const auto va = parseVersion(a);
    const auto vb = parseVersion(b);
    if (!va || !vb)
        return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        if ((*va)[i] != (*vb)[i])
            return (*va)[i] < (*vb)[i] ? -1 : 1;
    }
    return 0;
}

bool isNewer(const QString &published, const QString &own)
{
    const auto c = compareVersions(published, own);
    // A text that is no version gives no value here, and isNewer then answers false.
    return c && *c > 0;
}

} // namespace kesta::update
