#pragma once

#include <QString>
#include <QStringView>

// Texts that come from outside (a service's answer, a published version, a name in a certificate or
// a note, a file) printed on a terminal. A terminal takes ESC, CSI (U+009B) and the other control
// characters as commands: an answer carrying "\x1b]0;...\x07" or "\x1b[2J" would retitle the window,
// clear the screen or hide what was printed before. Printed through these, no control character
// reaches the screen.
namespace kesta::terminal {

enum class LineBreaks {
    ToBlanks, // one line: tabs, CR and LF become blanks
    Keep, // several lines (a CSV listing): tabs, CR and LF stay as they are
};

// The text without C0 controls, DEL and C1 controls (U+0080 to U+009F), and without the
// bidirectional embedding, override and isolate marks (U+202A to U+202E, U+2066 to U+2069), which make
// a terminal show characters in an order other than the one printed. Everything else is unchanged.
QString safeText(QStringView text, LineBreaks breaks = LineBreaks::ToBlanks);

} // namespace kesta::terminal
