#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <limits>

#include <optional>

namespace kesta {

// An exact fixed-point number: units / 10^scale. Money (NUMERIC(18,2)) travels as this, never as double.
struct Decimal
{
    qint64 units = 0;
    int scale = 2;

    static Decimal fromCents(qint64 cents) { return Decimal{cents, 2}; }
    // Parses "1234.56", "-0,5", "1.234,56" is NOT accepted (only one separator, '.' or ','); nullopt on bad text.
    static std::optional<Decimal> parse(QStringView text, int scale = 2);

    Decimal rescaled(int newScale) const; // rounds half away from zero when shrinking
    qint64 cents() const { return rescaled(2).units; }
    double toDouble() const;

    // Plain text with '.' as separator: "1234567890123456.78".
    QString toString() const;

    friend bool operator==(const Decimal &a, const Decimal &b) { return a.rescaled(4).units == b.rescaled(4).units; }
    Decimal operator+(const Decimal &o) const;
};

} // namespace kesta

Q_DECLARE_METATYPE(kesta::Decimal)
