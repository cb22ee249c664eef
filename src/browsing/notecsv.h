#pragma once

#include "browsing/noterow.h"

#include <QString>

// The notes list as CSV (`kesta-cli notas --csv`, the export's notas.csv): ';' between fields, CRLF
// after each line, fields quoted as RFC 4180 asks when they hold ';', a quote or a line break; money
// with a decimal comma and no thousands separator, dates as the list shows them. A text field (a name,
// a number or key as the note gave it) that a spreadsheet would take for a formula, one beginning with
// '=', '+', '-', '@', a tab or a carriage return, is written with a leading '\'', which the spreadsheet
// shows as text; the value and the dates are written as they are. The last two columns, the note's
// situation and the days left to manifest, came after the others: spreadsheets made on the earlier
// columns keep reading them where they were.
namespace kesta::browsing {

// The note's situation in words: "Cancelada" (SITUACAO 3), "Denegada" (2), else "Autorizada" (1, and a
// note imported from its XML, which has no SITUACAO and is printed and handled as authorised).
QString situacaoText(const QString &situacao);

// The header line, CRLF included.
QString notesCsvHeader();
// One note's line, CRLF included; the days left to manifest counted from `today`.
QString notesCsvLine(const NoteRow &r, const QDate &today);
// The same, counted from the clock's today.
QString notesCsvLine(const NoteRow &r);
// One field as it goes into a line.
QString csvField(const QString &s);
// A text field from outside as it goes into a line: never a formula, then csvField.
QString csvTextField(const QString &s);

} // namespace kesta::browsing
