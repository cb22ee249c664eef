/*
 * Builds the about box and checks its fixed size and texts. It then runs the box as a splash,
 * which with KESTA_SPLASH_MS at 300 must return Accepted after about that time. A timer samples
 * the progress bar while the modal loop runs. The box deletes itself on close.
 */
#include "ui/appstyle.h"
#include "ui/startwindow.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

using kesta::ui::TKESTACON_SOBRE;

class TestStartWindow : public QObject
{
    Q_OBJECT
private slots:
    void splashRunsAndClosesWithOk();
};

void TestStartWindow::splashRunsAndClosesWithOk()
{
    qputenv("KESTA_SPLASH_MS", "300");
    auto *w = new TKESTACON_SOBRE;
    w->setAttribute(Qt::WA_DeleteOnClose);
    QCOMPARE(w->size(), QSize(496, 250));
    QCOMPARE(w->windowTitle(), QStringLiteral("Informações sobre o sistema"));
    QCOMPARE(w->lbSistema->text(), QStringLiteral("KESTA - Visualizador de NF-e"));
    QCOMPARE(w->lbVersao->text(), QStringLiteral("1.0.0.1"));
    QCOMPARE(w->progressBar->maximum(), 1000);
    w->setSplash(true);
    QVERIFY(w->windowFlags().testFlag(Qt::FramelessWindowHint));

    // Goes null once the box is deleted, so the probe stops reading the freed bar.
    QPointer<TKESTACON_SOBRE> guard(w);
    QStringList seen;
    QLabel *status = w->lbStatus2;
    QProgressBar *bar = w->progressBar;
    int lastBar = 0;
    QTimer probe;
    connect(&probe, &QTimer::timeout, this, [&] {
        if (guard)
            lastBar = bar->value();
    });
    probe.start(10);
    QElapsedTimer t;
    t.start();
    const int result = w->runModal();
    const qint64 took = t.elapsed();
    QCOMPARE(result, int(QDialog::Accepted));
    // 250 leaves room below the 300 ms splash.
    QVERIFY2(took >= 250 && took < 5000, qPrintable(QString::number(took)));
    QVERIFY(lastBar > 0);
    Q_UNUSED(seen);
    Q_UNUSED(status);
    // Deletion from WA_DeleteOnClose waits in the event queue, so this runs it now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(guard.isNull()); // frees itself
    qunsetenv("KESTA_SPLASH_MS");
}

QTEST_MAIN(TestStartWindow)
#include "tst_startwindow.moc"
