#pragma once

#include "common/decimal.h"

#include <QDate>
#include <QDateTime>
#include <QString>

// The display formats of the lists (Brazilian conventions: '.' groups thousands, ',' separates decimals).
namespace kesta::formats {

QString integer(qint64 value);                 // "###,###,##0"  -> 1.234.567
QString decimal(const Decimal &value);         // "###,###,###,##0.00" -> 1.234,56
QString date(const QDate &d);                  // dd/mm/yyyy
QString dateTime(const QDateTime &dt);         // DD/MM/YYYY HH:MM
QString time(const QTime &t);                  // HH:MM

// A date typed into the mask "!99/99/9999;1;_": the empty mask ("  /  /    " or blanks) is null;
// anything else must be a real date. Returns false for a half-typed or impossible date.
bool parseMaskedDate(QStringView text, QDate *out, bool *isNull);

} // namespace kesta::formats
