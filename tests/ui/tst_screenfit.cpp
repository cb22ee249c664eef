// The windows on a small screen: the offscreen platform is given one screen of KESTA_TEST_SCREEN
// (1366x768 unless set; CTest runs this suite again at 1024x768) before the application starts, and
// every window's controls that it is for must lie inside the screen's available area.

#include "ui/appcontext.h"
#include "ui/conciliacaowindow.h"
#include "ui/danfeprint.h"
#include "ui/destinatarioswindow.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"
#include "ui/screenfit.h"

#include "common/settings.h"
#include "danfe/danfesource.h"
#include "database/dmnota.h"

#include "../browsing/notedata.h"
#include "support/dbfixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPrintPreviewDialog>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

using namespace kesta;
using namespace kesta::ui;

namespace {

// Checks that windows and their controls fit inside one screen of a chosen size. main writes a
// one-screen JSON config sized from KESTA_TEST_SCREEN and hands it to the offscreen platform
// before QApplication exists, and initTestCase confirms that the available area took that size.
// Each window test seeds a fixture database with one recipient and sixty notes, shows the window
// and waits until it has loaded. verifyInside then collects every failure, from the window frame
// and from each named control, into a single message.
constexpr qint64 kCliente = 12345678000195LL;
constexpr qint64 kEmit = 11222333000181LL;

// Splits "WxH" on 'x', so "1024x768" gives QSize(1024, 768). A value without exactly two parts,
// such as "1024", falls back to 1366x768. A part that is not a number becomes 0.
QSize screenSize()
{
    const QStringList wh = qEnvironmentVariable("KESTA_TEST_SCREEN", QStringLiteral("1366x768")).split(QLatin1Char('x'));
    return wh.size() == 2 ? QSize(wh[0].toInt(), wh[1].toInt()) : QSize(1366, 768);
}

// With the single screen main configures, this is that screen's available area.
QRect available()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// Where a control is on the screen, and whether it all lies inside the available area (and is shown).
QString outside(const QWidget *w)
{
    // findChild returns null for a name no child has, so a misspelt name fails with its own text
    // instead of crashing.
    if (!w)
        return QStringLiteral("(missing control)");
    // Mapping the top-left corner to global coordinates lets nested controls be compared with the
    // screen area directly.
    const QRect r(w->mapToGlobal(QPoint(0, 0)), w->size());
    // An empty string means the control passes. A hidden control fails even when its rectangle
    // lies inside the area.
    if (w->isVisible() && available().contains(r))
        return {};
    return QStringLiteral("%1 at %2,%3 %4x%5 (visible %6) outside %7x%8")
        .arg(w->objectName())
        .arg(r.x())
        .arg(r.y())
        .arg(r.width())
        .arg(r.height())
        .arg(w->isVisible())
        .arg(available().width())
        .arg(available().height());
}

void verifyInside(QWidget *window, const QStringList &names)
{
    QStringList out;
    // frameGeometry includes the window decoration, so the title bar must fit too, not only the
    // client area.
    const QRect frame = window->frameGeometry();
    if (!available().contains(frame))
        out << QStringLiteral("window %1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
    for (const QString &name : names) {
        const QString why = outside(window->findChild<QWidget *>(name));
        if (!why.isEmpty())
            out << name + QStringLiteral(": ") + why;
    }
    // Failures are gathered first, so one run reports every misplaced control rather than stopping
    // at the first.
    QVERIFY2(out.isEmpty(), qPrintable(out.join(QStringLiteral("; "))));
}

void seed(db::Connection &c)
{
    QVERIFY(test::DbFixture::addRecipient(c, kCliente, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    // Sixty notes from the same issuer, issued one a day from 2 March 2024 (addDays(n) with n from
    // 1). Their values come from fromCents(1001) to fromCents(1060), enough rows to fill the grid.
    for (int n = 1; n <= 60; ++n) {
        QVariantMap cols{{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(kEmit))},
                         {QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("FORNECEDOR EXEMPLO LTDA")},
                         {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2024, 3, 1).addDays(n), QTime(10, 0))},
                         {QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(1000 + n))}};
        QVERIFY(test::insertNote(c, kCliente, test::noteKey(kEmit, n), cols).ok());
    }
}

} // namespace

class TestScreenFit : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // If the platform ignored the config written in main, the sizes differ here and every
        // later check would measure the wrong screen.
        QCOMPARE(available().size(), screenSize());
        MessageBox::setTestMode(true);
    }

    // The rule itself: a size that fits stays, one that does not is maximised within the area.
    void rule()
    {
        QWidget small;
        fitToScreen(&small, QSize(600, 400));
        QCOMPARE(small.size(), QSize(600, 400));
        QVERIFY(!small.isMaximized());
        // windowFrameAllowance is added so the decorated window fits, not only its 600x400 client
        // area.
        QVERIFY(available().contains(QRect(small.pos(), small.size() + windowFrameAllowance())));

        QWidget big;
        auto *wide = new QWidget(&big);
        // A 3000-pixel minimum width exceeds either screen size CTest uses, forcing the maximised
        // branch.
        wide->setMinimumSize(3000, 100); // contents that want more than the screen
        (new QHBoxLayout(&big))->addWidget(wide);
        fitToScreen(&big, QSize(1280, 800));
        // Checked before show, because fitToScreen sets the window state itself.
        QVERIFY(big.windowState() & Qt::WindowMaximized);
        big.show();
        QVERIFY(QTest::qWaitForWindowExposed(&big));
        QVERIFY(available().contains(big.frameGeometry()));
    }

    void notesWindow()
    {
        test::DbFixture fx;
        QVERIFY2(fx.ok(), qPrintable(fx.error()));
        seed(fx.conn());
        TKESTA_NOTAS w(fx.dm());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Waits for loaded rows and the end of loading, so the layout being measured is final.
        QTRY_VERIFY(w.filterPasses() > 0 && !w.loading());
        verifyInside(&w, {QStringLiteral("btnManifestar"), QStringLiteral("btnXmlManifest"), QStringLiteral("btnXML"), QStringLiteral("btnImprimir"),
                          QStringLiteral("btnSalvarPdf"), QStringLiteral("btnFolder"), QStringLiteral("btnFuncoes"), QStringLiteral("btnEdit"),
                          QStringLiteral("btnEmail"), QStringLiteral("btnExportar"), QStringLiteral("btnFiltros"), QStringLiteral("btnLimpaSelecao"),
                          QStringLiteral("edQuantidade"), QStringLiteral("edTotal"), QStringLiteral("edChave"), QStringLiteral("btnBaixaNota"),
                          QStringLiteral("btnImportarXml"), QStringLiteral("edFRAZAO_SOCIAL"), QStringLiteral("dbEmitDest")});

        // Folding the filters gives their room to the grid, and is remembered for the next window.
        const int gridHeight = w.grid()->height();
        auto *fold = w.findChild<QToolButton *>(QStringLiteral("btnFiltros"));
        // Checked means unfolded. This relies on ui/notas_filtros not being "0" on entry, which
        // the restore at the end of this test keeps true.
        QVERIFY(fold->isChecked());
        fold->click();
        QTRY_VERIFY(w.grid()->height() > gridHeight + 40);
        QVERIFY(!w.filterPanel()->isVisible());
        QCOMPARE(Settings::instance().value(QStringLiteral("ui/notas_filtros")), QStringLiteral("0"));
        verifyInside(&w, {QStringLiteral("btnFiltros"), QStringLiteral("edChave"), QStringLiteral("btnImportarXml")});
        {
            TKESTA_NOTAS again(fx.dm());
            again.show();
            QVERIFY(QTest::qWaitForWindowExposed(&again));
            QVERIFY(!again.filterPanel()->isVisible());
            // Typing into the grid types into a filter box: the panel unfolds to show it.
            QTRY_VERIFY(again.filterPasses() > 0);
            again.grid()->setFocus();
            // A current cell in column 3 lets the typed "FOR" reach the grid's key handling.
            again.grid()->setCurrentIndex(again.model()->index(0, 3));
            QTest::keyClicks(again.grid(), QStringLiteral("FOR"));
            QVERIFY(again.filterPanel()->isVisible());
            QVERIFY(again.findChild<QToolButton *>(QStringLiteral("btnFiltros"))->isChecked());
        }
        // Puts the remembered setting back to unfolded, so later windows and runs start with the
        // panel shown.
        Settings::instance().setValue(QStringLiteral("ui/notas_filtros"), QStringLiteral("1"));
    }

    void conciliationWindow()
    {
        test::DbFixture fx;
        QVERIFY2(fx.ok(), qPrintable(fx.error()));
        seed(fx.conn());
        TKESTA_CONCILIACAO w(fx.dm());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTRY_VERIFY(!w.loading());
        // Its only action: the date and "Confirme"; then "Desfazer" on the other tab.
        verifyInside(&w, {QStringLiteral("edData"), QStringLiteral("btnConciliar"), QStringLiteral("dbgNaoConciliadas")});
        // Index 1 is the tab holding the already-conciliated notes and "Desfazer".
        w.findChild<QTabWidget *>(QStringLiteral("PageControl1"))->setCurrentIndex(1);
        verifyInside(&w, {QStringLiteral("btnDesfazer"), QStringLiteral("dbgConciliadas")});
    }

    void danfePreview()
    {
        test::DbFixture fx;
        QVERIFY2(fx.ok(), qPrintable(fx.error()));
        seed(fx.conn());
        auto row = danfe::summaryRow(fx.conn(), CpfCnpj::fromNumber(kCliente), test::noteKey(kEmit, 1));
        QVERIFY2(row.ok(), row ? "" : qPrintable(row.error().fullText()));
        auto notes = danfe::notesForRow(*row);
        QVERIFY(notes.ok());
        QString why = QStringLiteral("no preview");
        // previewDanfes runs a modal dialog and blocks, so the check is queued to run once that
        // dialog's event loop starts. If no preview is active, all windows are closed to unblock
        // the call, and why keeps "no preview" so the test fails.
        QTimer::singleShot(0, [&] {
            auto *preview = qobject_cast<QPrintPreviewDialog *>(QApplication::activeModalWidget());
            if (!preview) {
                QApplication::closeAllWindows();
                return;
            }
            why.clear();
            QRect frame = preview->frameGeometry();
            if (!available().contains(frame))
                why = QStringLiteral("preview at %1,%2 %3x%4").arg(frame.x()).arg(frame.y()).arg(frame.width()).arg(frame.height());
            // outside returns an empty string for a passing control, so why ends up empty only if
            // the frame and every toolbar fit.
            for (QToolBar *bar : preview->findChildren<QToolBar *>())
                why += outside(bar);
            why += outside(preview->findChild<QWidget *>(QStringLiteral("btnSalvarPdf")));
            // Rejecting the dialog ends previewDanfes, and the result is checked after it returns.
            preview->reject();
        });
        previewDanfes(nullptr, *notes);
        QVERIFY2(why.isEmpty(), qPrintable(why));
    }

    void recipientsWindow()
    {
        test::DbFixture fx;
        QVERIFY2(fx.ok(), qPrintable(fx.error()));
        seed(fx.conn());
        AppContext context(fx.dm());
        TKESTA_DESTINATARIOS w(context);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QStringList buttons;
        // Building the list from the visible, named push buttons makes the check follow whatever
        // buttons the window actually shows.
        for (QPushButton *b : w.findChildren<QPushButton *>()) {
            if (b->isVisible() && !b->objectName().isEmpty())
                buttons << b->objectName();
        }
        // Guards against a pass that checked no controls at all.
        QVERIFY(!buttons.isEmpty());
        verifyInside(&w, buttons);
    }
};

int main(int argc, char *argv[])
{
    // One screen of the size asked, before the platform starts.
    const QSize size = screenSize();
    // The temporary directory lives until main returns, so the config file exists for the whole
    // run.
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screens.json"));
    QFile f(config);
    // Exits before any test runs if the config cannot be written.
    if (!f.open(QIODevice::WriteOnly))
        return 1;
    f.write(QStringLiteral("{\"screens\":[{\"name\":\"tela\",\"x\":0,\"y\":0,\"width\":%1,\"height\":%2,\"logicalDpi\":96,\"logicalBaseDpi\":96,\"dpr\":1}]}")
                .arg(size.width())
                .arg(size.height())
                .toUtf8());
    f.close();
    // The offscreen plugin reads configfile when QApplication starts, so this must be set before
    // the next line.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen:configfile=") + config.toUtf8());
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestScreenFit t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_screenfit.moc"
