#pragma once

#include <QList>
#include <QMessageBox>
#include <QString>

namespace kesta::ui {

// Every question, information, warning and error box of the program goes through here, so a test can
// answer the boxes in advance and see what was asked.
class MessageBox
{
public:
    enum class Kind { Information, Warning, Critical, Question };

    struct Asked
    {
        Kind kind;
        QString title;
        QString text;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton answer;
    };

    static QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text,
                                               QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Ok);
    static QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                                QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No,
                                                QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

    // An information box whose buttons carry the given captions (e.g. "Visualizar" / "Fechar");
    // returns the standard button behind the caption chosen.
    static QMessageBox::StandardButton informationWithCaptions(QWidget *parent, const QString &title, const QString &text,
                                                               const QList<std::pair<QMessageBox::StandardButton, QString>> &buttons);

    // Test hooks. In test mode no box is shown: each call takes the next queued answer, or, with none
    // queued, the default button (the first of the box's buttons when it has no default), and is
    // recorded.
    static void setTestMode(bool on);
    static bool testMode();
    static void queueAnswer(QMessageBox::StandardButton answer);
    static const QList<Asked> &asked();
    static void clearAsked();

private:
    static QMessageBox::StandardButton show(Kind kind, QWidget *parent, const QString &title, const QString &text,
                                            QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton,
                                            const QList<std::pair<QMessageBox::StandardButton, QString>> &captions = {});
};

} // namespace kesta::ui
