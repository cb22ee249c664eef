#include "ui/messagebox.h"

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTimer>

using namespace kesta::ui;

class TestMessageBox : public QObject
{
    Q_OBJECT

private slots:
    // A text from outside (a service's answer, a file name) is shown as it is, never as markup.
    void outsideTextIsPlain()
    {
        const QString text = QStringLiteral("Rejeição: <b>656</b> <img src=\"file:///etc/passwd\"> <a href=\"https://x.invalid\">aqui</a>");
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            QVERIFY(label);
            shown = label->text();
            format = label->textFormat();
            box->done(QMessageBox::Ok);
        });
        MessageBox::warning(nullptr, QStringLiteral("KESTA"), text);
        QCOMPARE(shown, text);
        QCOMPARE(format, Qt::PlainText);
    }
};

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
