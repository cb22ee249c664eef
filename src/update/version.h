#pragma once

#include <QString>

#include <array>
#include <optional>

namespace kesta::update {

// A version text: up to four decimal numbers joined by "." (major, minor, release, build); missing
// parts count as 0. Anything else (blanks inside, letters, empty parts, a number over 9 digits) is no
// version.
std::optional<std::array<quint32, 4>> parseVersion(const QString &text);

// Compares number by number: 1.0.10.0 is newer than 1.0.9.9 and older than 1.1.0.0. No value when
// either text is not a version.
std::optional<int> compareVersions(const QString &a, const QString &b);

// True when `published` is a version newer than `own`; false when it is not or either is no version.
bool isNewer(const QString &published, const QString &own);

} // namespace kesta::update
