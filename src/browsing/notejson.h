#pragma once

#include "browsing/noterow.h"

#include <QDate>
#include <QString>
#include <QStringView>

// The notes for scripts and ERPs (`kesta-cli notas --json`): one JSON object per note, on one line
// (JSON Lines). Fields are named; an amount is a decimal string with a point ("1234.56", exact, as
// NUMERIC(18,2) holds it); a date is ISO 8601 ("2024-05-02"), a date and time too ("2024-05-02T08:30:00",
// local time, as the database keeps it, no zone); what the note does not have is null.
namespace kesta::browsing {

// A JSON string, quotes included. Besides what JSON requires, the C1 controls, DEL, the bidirectional
// marks (U+202A..U+202E, U+2066..U+2069) and the line and paragraph separators are written as \uXXXX:
// the line is safe on a terminal and reads back as the same text.
QString jsonString(QStringView text);

// A whole number of cents as a decimal string: "-1234.56".
QString jsonAmount(qint64 cents);

// ISO 8601, or null; a date and time in local time without a zone, one with an offset or in UTC with it.
QString jsonDate(const QDate &d);
QString jsonDateTime(const QDateTime &dt);

// One note as a JSON object on one line, without the line break; the deadline counted from `today`.
QString noteJson(const NoteRow &r, const QDate &today);

} // namespace kesta::browsing
