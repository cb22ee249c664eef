/*
 * Tests DANFE printing and the XML viewer from the notes and conciliation windows, using a
 * throwaway database. seed creates one recipient and three notes from the same issuer. Only the
 * full note (41 items) gets its generated NF-e XML stored at the path xmlstore expects, while the
 * other two have no file. whileModal opens a modal dialog through a callback and polls for it, so
 * the assertions run while the dialog's own event loop keeps the triggering call blocked.
 * Screenshots go to danfe-pages under the build directory. init turns on MessageBox test mode and
 * clears its recorded messages.
 */
#include "ui/appcontext.h"
#include "ui/conciliacaowindow.h"
#include "ui/mainwindow.h"
#include "ui/mainwiring.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/notestablemodel.h"
#include "ui/statusload.h"
#include "ui/viewxml.h"

#include "common/xmlstorepath.h"
#include "documents/xmlstore.h"

#include "../browsing/notedata.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPrintPreviewDialog>
#include <QPrintPreviewWidget>
#include <QScopeGuard>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include <functional>

using namespace kesta;
using namespace kesta::test;
using namespace kesta::ui;

namespace {

// The recipient every seeded note is inserted under.
constexpr qint64 kCliente = 11444777000161LL;
// The issuer of all three notes. Its name and number also form the folder where the stored XML
// lives.
constexpr qint64 kEmit = 11222333000181LL;
const QString kEmitName = QStringLiteral("FORNECEDOR EXEMPLO LTDA");

// Creates danfe-pages under buildDir on each call and returns the file path inside it.
QString shotPath(const QString &name)
{
    const QString dir = QDir(buildDir()).filePath(QStringLiteral("danfe-pages"));
    QDir().mkpath(dir);
    return QDir(dir).filePath(name);
}

// Runs `act` (which opens a modal window) and calls `inside` with the first modal widget of type T
// that shows up; `inside` must close it.
template <typename T> bool whileModal(const std::function<void()> &act, const std::function<void(T *)> &inside)
{
    // seen makes inside run only once. inside may start nested event loops (QTRY, qWait) in which
    // the poll timer keeps firing.
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (seen)
            return;
        // qobject_cast returns null for any other widget type, so another modal dialog is ignored
        // until one of type T shows.
        if (auto *w = qobject_cast<T *>(QApplication::activeModalWidget())) {
            seen = true;
            inside(w);
        }
    });
    poll.start(20);
    // After 60 s whatever modal widget is active gets closed, so act returns and the test fails
    // instead of hanging.
    QTimer::singleShot(60000, [&] {
        if (QWidget *w = QApplication::activeModalWidget())
            w->close();
    });
    // act blocks inside the modal dialog's event loop. The poll timer fires within that loop and
    // calls inside.
    act();
    poll.stop();
    // false when no modal widget of type T ever appeared.
    return seen;
}

// Linear search through the model's rows by access key. Returns -1 when no row has the key.
int rowOfKey(TKESTA_NOTAS &w, const QString &key)
{
    for (int r = 0; r < w.model()->rowCount(); ++r) {
        if (w.model()->rowAt(r).chave == key)
            return r;
    }
    return -1;
}

} // namespace

class TestDanfePrint : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        MessageBox::setTestMode(true);
        MessageBox::clearAsked();
    }
    void printsMarkedNotesInOnePreview();
    void skipsFileWithoutNFeAndStopsOnUnreadable();
    void viewerShowsTheXml();

private:
    // Members are destroyed in reverse order: the main window goes first, then the context, then
    // the database fixture they use.
    struct World
    {
        std::unique_ptr<DbFixture> fx;
        std::unique_ptr<AppContext> context;
        std::unique_ptr<TKESTA_PRINCIPAL> main;
        QString fullKey;
        QStringList summaryKeys;
        int fullPages = 0;
    };
    void seed(World &w);
};

void TestDanfePrint::seed(World &w)
{
    w.fx = std::make_unique<DbFixture>();
    QVERIFY2(w.fx->ok(), qPrintable(w.fx->error()));
    QVERIFY(DbFixture::addRecipient(w.fx->conn(), kCliente, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
    NFeRecipe full;
    // Number 900 with 41 items, which the preview renders on two sheets.
    full.nNF = 900;
    full.items = 41;
    w.fullKey = nfeKey(full);
    // The two summary notes use numbers 901 and 902 from the same issuer. No XML is written for
    // them.
    w.summaryKeys = { noteKey(kEmit, 901), noteKey(kEmit, 902) };
    const QVariantMap cols { { QStringLiteral("RAZAO_SOCIAL"), kEmitName },
                             { QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(kEmit)) } };
    QVERIFY(insertNote(w.fx->conn(), kCliente, w.fullKey, cols).ok());
    for (const QString &k : std::as_const(w.summaryKeys))
        QVERIFY(insertNote(w.fx->conn(), kCliente, k, cols).ok());
    // Only the full note's XML is written, at the path formataDirFileNFE builds from issuer name,
    // number and key.
    QVERIFY(documents::writeXmlFile(xmlstore::formataDirFileNFE(kEmitName, QString::number(kEmit), w.fullKey, true), nfeFile(full)).ok());
    w.context = std::make_unique<AppContext>(w.fx->dm(), std::make_shared<companies::SessionPasswordSource>());
    w.main = std::make_unique<TKESTA_PRINCIPAL>();
    wireMainWindow(*w.main, *w.context);
}

// Three marked notes, one with its XML and two without: one preview, the full DANFE and two
// partial ones; the progress window stays up meanwhile; afterwards the current row is current and
// marked again.
void TestDanfePrint::printsMarkedNotesInOnePreview()
{
    World world;
    seed(world);
    TKESTA_NOTAS notes(world.fx->dm());
    notes.resize(1280, 800);
    notes.show();
    // Waits until the window has run its filter at least once, so the model holds the three rows.
    QTRY_VERIFY(notes.filterPasses() > 0);
    QCOMPARE(notes.model()->rowCount(), 3);
    QTableView *grid = notes.grid();
    QItemSelectionModel *sm = grid->selectionModel();
    // The second summary note is made current, so the test can check it is current again after
    // printing.
    const int current = rowOfKey(notes, world.summaryKeys[1]);
    for (int r = 0; r < 3; ++r)
        sm->select(notes.model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // NoUpdate moves the current index without changing the three selected rows.
    sm->setCurrentIndex(notes.model()->index(current, 3), QItemSelectionModel::NoUpdate);
    QCOMPARE(notes.markedCount(), 3);

    int previewPages = -1;
    QString statusText;
    const bool shown = whileModal<QPrintPreviewDialog>(
        [&] { notes.findChild<QToolButton *>(QStringLiteral("btnImprimir"))->click(); },
        [&](QPrintPreviewDialog *preview) {
            // The progress window is read while the preview is up. Its caption counts only if it
            // is visible then.
            if (auto *status = notes.findChild<TfrmStatusLoad *>())
                statusText = status->isVisible() ? status->caption() : QString();
            auto *widget = preview->findChild<QPrintPreviewWidget *>();
            // Pages are generated after the dialog appears, so the count is polled.
            QTRY_VERIFY(widget && widget->pageCount() > 0);
            previewPages = widget->pageCount();
            // The preview's toolbar must contain the button named btnSalvarPdf.
            QVERIFY(preview->findChild<QToolBar *>()->findChild<QWidget *>(QStringLiteral("btnSalvarPdf")));
            preview->resize(1280, 800);
            widget->setZoomMode(QPrintPreviewWidget::FitInView);
            widget->setViewMode(QPrintPreviewWidget::FacingPagesView);
            QTest::qWait(100);
            QVERIFY(preview->grab().save(shotPath(QStringLiteral("preview-1280x800.png"))));
            preview->reject();
        });
    QVERIFY(shown);
    QCOMPARE(statusText, QStringLiteral("Carregando Notas para impressão\nAguarde.."));
    QVERIFY(MessageBox::asked().isEmpty());
    // 41 items need two sheets; each summary one.
    QCOMPARE(previewPages, 2 + 1 + 1);
    // Once the preview closes, the progress window no longer exists.
    QVERIFY(!notes.findChild<TfrmStatusLoad *>());
    // The current row before printing is current again and still selected.
    QCOMPARE(grid->currentIndex().row(), current);
    QVERIFY(sm->isRowSelected(current, QModelIndex()));

    // One mark is no mark: the current row alone.
    sm->clearSelection();
    // Only row 0 is marked and the current row is the full note. A single mark counts as none, so
    // only the current row prints: two sheets.
    sm->select(notes.model()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const int fullRow = rowOfKey(notes, world.fullKey);
    sm->setCurrentIndex(notes.model()->index(fullRow, 3), QItemSelectionModel::NoUpdate);
    const bool again = whileModal<QPrintPreviewDialog>([&] { notes.findChild<QToolButton *>(QStringLiteral("btnImprimir"))->click(); },
                                                       [&](QPrintPreviewDialog *preview) {
                                                           auto *widget = preview->findChild<QPrintPreviewWidget *>();
                                                           QTRY_VERIFY(widget->pageCount() > 0);
                                                           previewPages = widget->pageCount();
                                                           preview->reject();
                                                       });
    QVERIFY(again);
    QCOMPARE(previewPages, 2);

    // The conciliation grids print through the same job.
    TKESTA_CONCILIACAO conc(world.fx->dm());
    // Mode 0 puts the three notes in the dbgNaoConciliadas grid, where a double-click prints.
    conc.setModo(0);
    conc.show();
    QTest::qWait(50);
    auto *naoConciliadas = conc.findChild<QTableView *>(QStringLiteral("dbgNaoConciliadas"));
    QTRY_COMPARE(naoConciliadas->model()->rowCount(), 3);
    naoConciliadas->setCurrentIndex(naoConciliadas->model()->index(0, 2));
    const bool fromConciliation = whileModal<QPrintPreviewDialog>(
        [&] {
            // A click then a double-click on column 2 of the first row must open a preview through
            // the same print job.
            const QRect r = naoConciliadas->visualRect(naoConciliadas->model()->index(0, 2));
            QTest::mouseClick(naoConciliadas->viewport(), Qt::LeftButton, {}, r.center());
            QTest::mouseDClick(naoConciliadas->viewport(), Qt::LeftButton, {}, r.center());
        },
        [&](QPrintPreviewDialog *preview) { preview->reject(); });
    QVERIFY(fromConciliation);
}

// A stored file without an NF-e is left out and named; a broken one stops the job before any preview.
void TestDanfePrint::skipsFileWithoutNFeAndStopsOnUnreadable()
{
    World world;
    seed(world);
    // The path where the first summary note's XML would live. A valid XML without an NF-e is
    // written there.
    const QString junkPath = xmlstore::formataDirFileNFE(kEmitName, QString::number(kEmit), world.summaryKeys[0], true);
    QVERIFY(documents::writeXmlFile(junkPath, "<?xml version=\"1.0\"?><planilha/>").ok());
    TKESTA_NOTAS notes(world.fx->dm());
    notes.show();
    QTRY_VERIFY(notes.filterPasses() > 0);
    // Marks all three rows.
    notes.grid()->selectionModel()->select(QItemSelection(notes.model()->index(0, 0), notes.model()->index(2, 0)),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    int pages = -1;
    QVERIFY(whileModal<QPrintPreviewDialog>([&] { notes.findChild<QToolButton *>(QStringLiteral("btnImprimir"))->click(); },
                                            [&](QPrintPreviewDialog *preview) {
                                                auto *widget = preview->findChild<QPrintPreviewWidget *>();
                                                QTRY_VERIFY(widget->pageCount() > 0);
                                                pages = widget->pageCount();
                                                preview->reject();
                                            }));
    // Two sheets for the full note plus one for the other summary. The note backed by the junk
    // file is left out, and a warning names its path.
    QCOMPARE(pages, 2 + 1);
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Warning);
    QVERIFY(MessageBox::asked().first().text.contains(junkPath));

    MessageBox::clearAsked();
    // The first 700 bytes of a generated NF-e followed by "</NFe>" cannot be read. The job stops
    // with a Critical message, shows no preview, and leaves no progress window behind.
    QVERIFY(documents::writeXmlFile(junkPath, nfeFile(NFeRecipe()).left(700) + "</NFe>").ok());
    const bool previewed = whileModal<QPrintPreviewDialog>([&] { notes.findChild<QToolButton *>(QStringLiteral("btnImprimir"))->click(); },
                                                           [&](QPrintPreviewDialog *preview) { preview->reject(); });
    QVERIFY(!previewed);
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Critical);
    QVERIFY(MessageBox::asked().first().text.contains(junkPath));
    QVERIFY(!notes.findChild<TfrmStatusLoad *>());
}

// "ver XML" (and the double-click in "Nota"): the XML indented and coloured, 851 by 625, no caption,
// Esc closes; nothing for a note without XML.
void TestDanfePrint::viewerShowsTheXml()
{
    World world;
    seed(world);
    TKESTA_NOTAS notes(world.fx->dm());
    notes.resize(1280, 800);
    notes.show();
    QTRY_VERIFY(notes.filterPasses() > 0);
    const int fullRow = rowOfKey(notes, world.fullKey);
    // Column 1 is "Nota", where the double-click opens the viewer.
    notes.grid()->selectionModel()->setCurrentIndex(notes.model()->index(fullRow, 1), QItemSelectionModel::NoUpdate);

    QString text;
    const bool shown = whileModal<TKESVA_VIEW_XML>(
        [&] {
            const QRect r = notes.grid()->visualRect(notes.model()->index(fullRow, 1));
            QTest::mouseClick(notes.grid()->viewport(), Qt::LeftButton, {}, r.center());
            QTest::mouseDClick(notes.grid()->viewport(), Qt::LeftButton, {}, r.center());
        },
        [&](TKESVA_VIEW_XML *viewer) {
            // The viewer is exactly 851 by 625, its title names the .xml file, and it is a
            // Qt::Tool window.
            QCOMPARE(viewer->size(), QSize(851, 625));
            QVERIFY2(viewer->windowTitle().startsWith(QStringLiteral("XML da NF-e - ")) && viewer->windowTitle().endsWith(QStringLiteral(".xml")),
                     qPrintable(viewer->windowTitle()));
            QVERIFY(viewer->windowFlags() & Qt::Tool);
            text = viewer->view()->toPlainText();
            // The screen as a person sees it: the notes window with the viewer over it.
            QImage screen = notes.grab().toImage();
            QPainter p(&screen);
            // The viewer's grab is drawn centred over the notes window's grab.
            p.drawImage((screen.width() - viewer->width()) / 2, (screen.height() - viewer->height()) / 2, viewer->grab().toImage());
            p.end();
            QVERIFY(screen.save(shotPath(QStringLiteral("viewer-1280x800.png"))));
            // Esc on the text view closes the viewer, which ends the blocked act.
            QTest::keyClick(viewer->view(), Qt::Key_Escape);
        });
    QVERIFY(shown);
    // The text is indented two spaces per level, so cUF, four levels down, has eight spaces before
    // it.
    QVERIFY2(text.startsWith(QStringLiteral(
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\">\n"
                 "  <NFe xmlns=\"http://www.portalfiscal.inf.br/nfe\">\n    <infNFe versao=\"4.00\" Id=\"NFe")),
             qPrintable(text.left(300)));
    QVERIFY(text.contains(QStringLiteral("\n        <cUF>35</cUF>\n")));
    QVERIFY(text.contains(QStringLiteral("<xProd>PRODUTO DE TESTE 41</xProd>")));
    // The 41 items spread the indented text over more than 400 lines.
    QVERIFY(text.count(QLatin1Char('\n')) > 400);

    // A note without its XML file: the button is off and the double-click opens nothing.
    const int summaryRow = rowOfKey(notes, world.summaryKeys[0]);
    // A summary note has no XML file, so btnXML is disabled and a double-click opens nothing.
    notes.grid()->selectionModel()->setCurrentIndex(notes.model()->index(summaryRow, 1), QItemSelectionModel::NoUpdate);
    QVERIFY(!notes.findChild<QToolButton *>(QStringLiteral("btnXML"))->isEnabled());
    const bool opened = whileModal<TKESVA_VIEW_XML>(
        [&] {
            const QRect r = notes.grid()->visualRect(notes.model()->index(summaryRow, 1));
            QTest::mouseClick(notes.grid()->viewport(), Qt::LeftButton, {}, r.center());
            QTest::mouseDClick(notes.grid()->viewport(), Qt::LeftButton, {}, r.center());
            // No modal window opens here to block act, so the wait gives a viewer the chance to
            // appear before polling stops.
            QTest::qWait(100);
        },
        [&](TKESVA_VIEW_XML *viewer) { viewer->reject(); });
    QVERIFY(!opened);

    // Text that is not XML, or declares a DTD, is shown as it is.
    QCOMPARE(TKESVA_VIEW_XML::indented("<a><b>x</a>"), QStringLiteral("<a><b>x</a>"));
    // Text that declares a DTD is returned as given, with its entity left unexpanded.
    const QByteArray dtd = "<!DOCTYPE a [<!ENTITY e \"xx\">]><a>&e;</a>";
    QCOMPARE(TKESVA_VIEW_XML::indented(dtd), QString::fromUtf8(dtd));
}

// Creates the QApplication the widgets need and runs the three test slots.
QTEST_MAIN(TestDanfePrint)
#include "tst_danfeprint.moc"
