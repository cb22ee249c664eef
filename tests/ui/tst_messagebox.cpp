/*
 * Checks that, once the Qt translations are installed, standard message-box buttons and Qt's own
 * file dialog show Portuguese, and that MessageBox shows outside text verbatim. The boxes are
 * modal, so each test queues a zero-delay timer before opening one; the lambda runs inside the
 * box's event loop, reads its captions or label, and closes it with a chosen answer.
 */
#include "ui/messagebox.h"

#include "common/qttranslations.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QDir>

using namespace kesta::ui;

class TestMessageBox : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // What both programs do at start-up.
        QVERIFY(kesta::qttranslations::install().contains(QStringLiteral("qtbase")));
    }

    // The standard buttons of a question speak Portuguese.
    void questionButtonsInPortuguese()
    {
        QStringList captions;
        QTimer::singleShot(0, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            QVERIFY(box);
            for (QMessageBox::StandardButton b : {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel})
                captions << box->button(b)->text().remove(QLatin1Char('&'));
            box->done(QMessageBox::No);
        });
        const auto answer = MessageBox::question(nullptr, QStringLiteral("KESTA"), QStringLiteral("Confirma Desconhecimento da Operação?"),
                                                 QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(answer, QMessageBox::No);
        QCOMPARE(captions, (QStringList{QStringLiteral("Sim"), QStringLiteral("Não"), QStringLiteral("Cancelar")}));
    }

    // Qt's own file dialog (the one shown where the desktop offers none) too.
    void fileDialogInPortuguese()
    {
        QFileDialog dialog(nullptr, QStringLiteral("Importar o XML"), QDir::tempPath());
        // Forces Qt's widget dialog, since a native one has no child widgets to inspect.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFiles);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *buttons = dialog.findChild<QDialogButtonBox *>();
        QVERIFY(buttons);
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text().remove(QLatin1Char('&')), QStringLiteral("Cancelar"));
        QCOMPARE(buttons->button(QDialogButtonBox::Open)->text().remove(QLatin1Char('&')), QStringLiteral("Abrir"));
        QStringList labels;
        for (const QLabel *l : dialog.findChildren<QLabel *>())
            labels << l->text().remove(QLatin1Char('&'));
        // No English label may remain; on failure every label is printed, joined by |.
        QVERIFY2(!labels.contains(QStringLiteral("Look in:")) && !labels.contains(QStringLiteral("File name:")), qPrintable(labels.join(QLatin1Char('|'))));
        dialog.reject();
    }

    // A text from outside (a service's answer, a file name) is shown as it is, never as markup.
    void outsideTextIsPlain()
    {
        // Tags, an image and a link: with plain text format the label shows all of them literally
        // and renders none.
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
