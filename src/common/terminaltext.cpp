/*
 * Filters outside text for printing on a terminal, dropping control and bidirectional characters
 * and either keeping or blanking tabs and line breaks.
 */
#include "common/terminaltext.h"

namespace kesta::terminal {

namespace {

bool isLineBreak(char16_t c)
{
    return c == u'\t' || c == u'\n' || c == u'\r';
}

bool isDropped(char16_t c)
{
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString safeText(QStringView text, LineBreaks breaks)
{
    QString out;
    out.reserve(text.size());
    for (const QChar qc : text) {
        const char16_t c = qc.unicode();
        // Tested before isDropped, which would otherwise remove these characters as C0 controls.
        if (isLineBreak(c))
            out.append(breaks == LineBreaks::Keep ? qc : QChar(u' '));
        else if (!isDropped(c))
            out.append(qc);
    }
    return out;
}

} // namespace kesta::terminal
