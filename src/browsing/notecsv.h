#pragma once

#include "browsing/noterow.h"

#include <QString>

// The notes list as CSV (`kesta-cli notas --csv`, the export's notas.csv): ';' between fields, CRLF
// after each line, fields quoted as RFC 4180 asks when they hold ';', a quote or a line break; money
// with a decimal comma and no thousands separator, dates as the list shows them. A text field (a name,
// a number or key as the note gave it) that a spreadsheet would take for a formula, one beginning with
// '=', '+', '-', '@', a tab or a carriage return, is written with a leading '\'', which the spreadsheet
// shows as text; the value and the dates are written as they are.
namespace kesta::browsing {

// The header line, CRLF included.
QString notesCsvHeader();
// One note's line, CRLF included.
QString notesCsvLine(const NoteRow &r);
// One field as it goes into a line.
QString csvField(const QString &s);
// A text field from outside as it goes into a line: never a formula, then csvField.
QString csvTextField(const QString &s);

} // namespace kesta::browsing
