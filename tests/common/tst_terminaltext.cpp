// Outside texts printed on a terminal: no control character survives, everything else does.

#include "common/terminaltext.h"

#include <QTest>

using namespace kesta;

class TestTerminalText : public QObject
{
    Q_OBJECT

private slots:
    void safeText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("oneLine");
        QTest::addColumn<QString>("lines");
        // The first expectation is the default single-line form; the second keeps line breaks.
        QTest::newRow("plain pt-BR text unchanged")
            << QStringLiteral("Autorização de uso: ação €") << QStringLiteral("Autorização de uso: ação €")
            << QStringLiteral("Autorização de uso: ação €");
        // Only the ESC character goes, and the rest of each sequence stays as visible text:
        // "\x1b[31m" shows as "[31m".
        QTest::newRow("colour and clear screen") << QStringLiteral("EMPRESA \x1b[31mX\x1b[0m\x1b[2J")
                                                 << QStringLiteral("EMPRESA [31mX[0m[2J") << QStringLiteral("EMPRESA [31mX[0m[2J");
        // Both the ESC and the BEL that ends the title sequence are removed.
        QTest::newRow("window title (OSC ... BEL)")
            << QStringLiteral("a\x1b]0;titulo\x07z") << QStringLiteral("a]0;tituloz") << QStringLiteral("a]0;tituloz");
        // The C1 controls U+009B and U+0085 are removed, as the ASCII ones are.
        QTest::newRow("C1 CSI and NEL") << QStringLiteral("a\u009b2Jb\u0085c") << QStringLiteral("a2Jbc") << QStringLiteral("a2Jbc");
        QTest::newRow("backspace, NUL and DEL")
            << QStringLiteral("ab\x08\x08xy") + QChar(0) + QStringLiteral("\x7f!") << QStringLiteral("abxy!") << QStringLiteral("abxy!");
        // The direction override and isolate characters (U+202E, U+2066, U+2069) are dropped, so
        // the text reads in its stored order.
        QTest::newRow("bidirectional override")
            << QStringLiteral("nota\u202efdp.exe\u2066x\u2069") << QStringLiteral("notafdp.exex") << QStringLiteral("notafdp.exex");
        // On one line a tab becomes one space, and CR and LF each become a space, which gives two
        // spaces. With LineBreaks::Keep all three stay.
        QTest::newRow("line breaks and tabs") << QStringLiteral("a\tb\r\nc") << QStringLiteral("a b  c") << QStringLiteral("a\tb\r\nc");
    }
    void safeText()
    {
        QFETCH(QString, text);
        QFETCH(QString, oneLine);
        QFETCH(QString, lines);
        QCOMPARE(terminal::safeText(text), oneLine);
        QCOMPARE(terminal::safeText(text, terminal::LineBreaks::Keep), lines);
    }
};

QTEST_GUILESS_MAIN(TestTerminalText)
#include "tst_terminaltext.moc"
