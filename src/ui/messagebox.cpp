/*
 * Routes every message box through MessageBox::show, which either builds a real QMessageBox or, in
 * test mode, answers without showing anything. Test mode and its queue of answers and record of
 * boxes live in one function-local static TestState, shared by all callers. A test turns the mode
 * on, queues answers in the order the boxes will be asked, runs the code, then reads asked().
 * Turning the mode off empties both lists.
 */
#include "ui/messagebox.h"

#include <QAbstractButton>

namespace kesta::ui {

namespace {

// answers is consumed front first, one per box; asked grows by one entry per box while on is set.
struct TestState
{
    bool on = false;
    QList<QMessageBox::StandardButton> answers;
    QList<MessageBox::Asked> asked;
};

TestState &testState()
{
    static TestState state;
    return state;
}

// Returns the lowest-valued standard button flag present, so for Yes | No it gives Yes; with no
// flag set it returns NoButton.
QMessageBox::StandardButton firstButton(QMessageBox::StandardButtons buttons)
{
    for (unsigned bit = QMessageBox::FirstButton; bit <= QMessageBox::LastButton; bit <<= 1) {
        if (buttons.testFlag(QMessageBox::StandardButton(bit)))
            return QMessageBox::StandardButton(bit);
    }
    return QMessageBox::NoButton;
}

} // namespace

QMessageBox::StandardButton MessageBox::show(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                             const QList<std::pair<QMessageBox::StandardButton, QString>> &captions)
{
    TestState &t = testState();
    if (t.on) {
        // In test mode the answer is the queued one if any remain; otherwise it is the default
        // button, or else the lowest button in the set. Every box is recorded with the answer it
        // got.
        QMessageBox::StandardButton answer = defaultButton != QMessageBox::NoButton ? defaultButton : firstButton(buttons);
        if (!t.answers.isEmpty())
            answer = t.answers.takeFirst();
        t.asked.append(Asked{kind, title, text, buttons, answer});
        return answer;
    }

    // The icon starts as Information, so the box still gets an icon even when kind falls outside
    // the switch.
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case Kind::Information: icon = QMessageBox::Information; break;
    case Kind::Warning: icon = QMessageBox::Warning; break;
    case Kind::Critical: icon = QMessageBox::Critical; break;
    case Kind::Question: icon = QMessageBox::Question; break;
    }
    QMessageBox box(icon, title, QString(), buttons, parent);
    // Texts come from outside too (a service's answer, a file's name): never taken as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    // A caption whose button is not part of the box is skipped.
    for (const auto &[button, caption] : captions)
        if (QAbstractButton *b = box.button(button))
            b->setText(caption);
    // exec returns the code of the standard button pressed, which is cast back to the enum.
    return QMessageBox::StandardButton(box.exec());
}

// The buttons are the union of those given, and the first pair's button is the default. For
// example, {(Yes, "Visualizar"), (No, "Fechar")} gives Yes | No with Yes as the default. An empty
// list gives no buttons and no default.
QMessageBox::StandardButton MessageBox::informationWithCaptions(QWidget *parent, const QString &title, const QString &text,
                                                                const QList<std::pair<QMessageBox::StandardButton, QString>> &buttons)
{
    QMessageBox::StandardButtons set;
    for (const auto &b : buttons)
        set |= b.first;
    return show(Kind::Information, parent, title, text, set, buttons.isEmpty() ? QMessageBox::NoButton : buttons.first().first, buttons);
}

QMessageBox::StandardButton MessageBox::information(QWidget *parent, const QString &title, const QString &text,
                                                    QMessageBox::StandardButtons buttons)
{
    return show(Kind::Information, parent, title, text, buttons, QMessageBox::NoButton);
}

QMessageBox::StandardButton MessageBox::warning(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons)
{
    return show(Kind::Warning, parent, title, text, buttons, QMessageBox::NoButton);
}

QMessageBox::StandardButton MessageBox::critical(QWidget *parent, const QString &title, const QString &text,
                                                 QMessageBox::StandardButtons buttons)
{
    return show(Kind::Critical, parent, title, text, buttons, QMessageBox::NoButton);
}

QMessageBox::StandardButton MessageBox::question(QWidget *parent, const QString &title, const QString &text,
                                                 QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    return show(Kind::Question, parent, title, text, buttons, defaultButton);
}

void MessageBox::setTestMode(bool on)
{
    testState().on = on;
    if (!on) {
        testState().answers.clear();
        testState().asked.clear();
    }
}

bool MessageBox::testMode()
{
    return testState().on;
}

void MessageBox::queueAnswer(QMessageBox::StandardButton answer)
{
    testState().answers.append(answer);
}

// This is a reference to the live record, so later boxes and clearAsked change what it shows.
const QList<MessageBox::Asked> &MessageBox::asked()
{
    return testState().asked;
}

// Clears the queued answers as well as the record, so no leftover answer can reach the next test.
void MessageBox::clearAsked()
{
    testState().asked.clear();
    testState().answers.clear();
}

} // namespace kesta::ui
