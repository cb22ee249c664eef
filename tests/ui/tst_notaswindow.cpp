/*
 * Exercises the notes window, its edit dialog, the conciliation window and the main window's
 * import against a test database, plus the notes table model fed batch by batch without any
 * window. Most tests build a DbFixture, call seed, open a window and act through real mouse and
 * key events on children found by object name. Modal dialogs are driven from zero-delay timers
 * that fire inside their event loops, and MessageBox in test mode records what would be shown;
 * init clears it before each test. Results are read back through the model's rows, the totals
 * fields and the database.
 */
#include "ui/appcontext.h"
#include "ui/cadnotasdialog.h"
#include "ui/danfeprint.h"
#include "ui/conciliacaowindow.h"
#include "ui/exportaction.h"
#include "ui/mainwindow.h"
#include "ui/mainwiring.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"

#include "database/dmnota.h"
#include "database/signaturemarks.h"
#include "browsing/noterow.h"
#include "common/formats.h"
#include "common/paths.h"

#include "../browsing/notedata.h"
#include "support/dbfixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTimer>

#include <numeric>

using namespace kesta;
using namespace kesta::ui;

namespace {

constexpr qint64 kCliente = 12345678000195LL;
constexpr qint64 kAlfa = 11222333000181LL;
constexpr qint64 kBeta = 22333444000155LL;

// Finds a descendant of type T by object name. When none matches it logs the name and returns
// null.
template <typename T>
T *child(QWidget *w, const char *name)
{
    T *c = w->findChild<T *>(QLatin1String(name));
    if (!c)
        qWarning("no child %s", name);
    return c;
}

// Clicks the radio button with that caption inside the group. The click lands 4 pixels from the
// left at half height, on the indicator, so it toggles the button. QFAIL returns from this helper
// only.
void clickRadio(QWidget *w, const char *group, const QString &item)
{
    auto *g = child<QGroupBox>(w, group);
    for (QRadioButton *b : g->findChildren<QRadioButton *>()) {
        if (b->text() == item) {
            QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
            return;
        }
    }
    QFAIL(qPrintable(QStringLiteral("no item ") + item));
}

// Clicks the centre of the row's column-2 cell in the viewport; Qt::ControlModifier adds the row
// to those already marked instead of replacing them.
void clickRow(QTableView *grid, int row, Qt::KeyboardModifiers mods = {})
{
    const QRect r = grid->visualRect(grid->model()->index(row, 2));
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, mods, r.center());
}

// Notes of two issuers, one with CPFCNPJ 0; batches 1 and 2.
void seed(db::Connection &c)
{
    // Amounts in cents are 1000, 2050, 30000, 70001 and 99. The four listed notes therefore total
    // 103051 cents, shown as 1.030,51. Newest first, the order is notes 3, 4, 2, 1.
    QVERIFY(test::DbFixture::addRecipient(c, kCliente, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    // extra is taken by value; the four keys written here overwrite any of the same name given by
    // the caller.
    const auto note = [&](qint64 issuer, int n, const QString &name, QDateTime emissao, qint64 cents, QVariantMap extra) {
        extra.insert(QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(issuer)));
        extra.insert(QStringLiteral("RAZAO_SOCIAL"), name);
        extra.insert(QStringLiteral("DATA_EMISSAO"), emissao);
        extra.insert(QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(cents)));
        QVERIFY(test::insertNote(c, kCliente, test::noteKey(issuer, n), extra).ok());
    };
    note(kAlfa, 1, QStringLiteral("ALFA COMERCIO LTDA"), QDateTime(QDate(2023, 1, 31), QTime(23, 59, 59)), 1000, {{QStringLiteral("LOTE"), 1}});
    note(kAlfa, 2, QStringLiteral("ALFA COMERCIO LTDA"), QDateTime(QDate(2023, 2, 1), QTime(0, 0)), 2050,
         {{QStringLiteral("LOTE"), 2}, {QStringLiteral("TIPO_MANIFESTACAO"), 0}});
    note(kAlfa, 3, QStringLiteral("ALFA COMERCIO LTDA"), QDateTime(QDate(2023, 3, 10), QTime(9, 0)), 30000,
         {{QStringLiteral("LOTE"), 2}, {QStringLiteral("TIPO_MANIFESTACAO"), 1}, {QStringLiteral("DATA_MANIFESTACAO"), QDate(2023, 3, 11)}});
    note(kBeta, 4, QStringLiteral("BETA INDUSTRIA SA"), QDateTime(QDate(2023, 2, 15), QTime(8, 0)), 70001, {{QStringLiteral("LOTE"), 1}});
    note(0, 5, QStringLiteral("SEM EMITENTE"), QDateTime(QDate(2023, 2, 20), QTime(8, 0)), 99, {{QStringLiteral("LOTE"), 2}});
}

// Lists the last character of each listed note's number, sorted, so the list's own order does not
// matter. This only works while note numbers have one digit, for example "1,2,3,4".
QString listed(NotesTableModel *m)
{
    QStringList out;
    for (int r = 0; r < m->rowCount(); ++r)
        out << m->rowAt(r).nrNota.right(1);
    std::sort(out.begin(), out.end());
    return out.join(QLatin1Char(','));
}

} // namespace

class TestNotasWindow : public QObject
{
    Q_OBJECT
private slots:
    void longListReadBehindTheFirstScreen();
    void listFillsInKeepingCurrentNoteMarksFilterAndSort();
    void init()
    {
        MessageBox::setTestMode(true);
        MessageBox::clearAsked();
    }
    void zeroIssuerNeverListedAndDateTyping();
    void notManifestedWithIssuer();
    void batchPassThenRadioListsAll();
    void totalsOfOneAndTwoMarkedRows();
    void titleSortKeepsPositionAndArrow();
    void exibirTodasRunsOnePass();
    void editDialogSavesAndDiscards();
    void conciliateThreeNotesAndUndo();
    void deadlineColumnFilterAndCancelled();
    void exportarTakesTheListOrTheMarkedNotes();
    void doubtfulDatesAreAskedAbout();
    void importErrorsWarn();
    void salvarPdfSaysWhere();
    void signatureMarksShownWhenOpened();
};

// "Salvar PDF" ends by saying where the file went.
void TestNotasWindow::salvarPdfSaysWhere()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("danfe"));
    // The chooser returns a path without an extension; the file and the message both carry the
    // added .pdf. The chooser is reset right after use.
    setPdfPathChooser([&](QWidget *, const QString &) { return target; });
    MessageBox::clearAsked();
    savePdfOfRows(&w, fx.dm(), {w.model()->rowAt(0)});
    setPdfPathChooser({});
    QVERIFY(QFile::exists(target + QStringLiteral(".pdf")));
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Information);
    QCOMPARE(MessageBox::asked().first().text, QStringLiteral("PDF gravado em ") + target + QStringLiteral(".pdf"));
}

// A delivery date before the note's emission, or one still to come, is asked about before it is
// saved; "Não" keeps the dialog open with nothing written, "Sim" saves it. The conciliation's date too.
void TestNotasWindow::doubtfulDatesAreAskedAbout()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QString key = w.model()->rowAt(0).chave; // note 3, emitted 10/03/2023
    // Three days ahead is typed as ddMMyyyy into the mask and shown as dd/MM/yyyy in the question.
    const QString future = QDate::currentDate().addDays(3).toString(QStringLiteral("ddMMyyyy"));
    struct Case
    {
        QString typed;
        QMessageBox::StandardButton answer;
        QString asked; // empty: nothing asked
        QString stored; // DATA_ENTREGA afterwards, empty for none
    };
    // Note 3 was emitted on 10/03/2023. 01/03 is before it and gets asked about, so does the
    // future date, and 15/03 is saved with no question. stored is the ISO text ValidaNotaByChave
    // returns, empty when nothing was written.
    const QList<Case> cases = {
        {QStringLiteral("01032023"), QMessageBox::No, QStringLiteral("A data de entrega (01/03/2023) é anterior à emissão da nota (10/03/2023)."), QString()},
        {future, QMessageBox::No, QStringLiteral("A data de entrega (%1) ainda não chegou").arg(QDate::currentDate().addDays(3).toString(QStringLiteral("dd/MM/yyyy"))),
         QString()},
        {QStringLiteral("01032023"), QMessageBox::Yes, QStringLiteral("é anterior à emissão"), QDate(2023, 3, 1).toString(Qt::ISODate)},
        {QStringLiteral("15032023"), QMessageBox::NoButton, QString(), QDate(2023, 3, 15).toString(Qt::ISODate)},
    };
    for (const Case &c : cases) {
        MessageBox::clearAsked();
        // NoButton stands for a case where no question is expected, so no answer is queued.
        if (c.answer != QMessageBox::NoButton)
            MessageBox::queueAnswer(c.answer);
        bool stillOpen = false;
        // A new timer for each case, since every click on btnEdit opens the modal dialog again. F5
        // saves; if the dialog survived (answer No), Esc closes it without saving.
        QTimer::singleShot(0, [&] {
            auto *d = qobject_cast<TKESTA_CAD_NOTAS *>(QApplication::activeModalWidget());
            QVERIFY(d);
            d->edDataEntrega()->clear();
            d->edDataEntrega()->setFocus();
            d->edDataEntrega()->setCursorPosition(0);
            QTest::keyClicks(d->edDataEntrega(), c.typed);
            QTest::keyClick(d, Qt::Key_F5);
            stillOpen = d->isVisible();
            if (stillOpen)
                QTest::keyClick(d, Qt::Key_Escape);
        });
        // The current row is set again by key each time, because reading the list after a save can
        // move the note.
        w.grid()->setCurrentIndex(w.model()->index(w.model()->rowOfKey(key), 1));
        QTest::mouseClick(child<QWidget>(&w, "btnEdit"), Qt::LeftButton);
        if (c.asked.isEmpty()) {
            QVERIFY(MessageBox::asked().isEmpty());
        } else {
            QCOMPARE(MessageBox::asked().size(), 1);
            QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Question);
            QVERIFY2(MessageBox::asked().first().text.contains(c.asked), qPrintable(MessageBox::asked().first().text));
        }
        // The dialog only stays open when the question was answered No.
        QCOMPARE(stillOpen, c.answer == QMessageBox::No);
        QCOMPARE(fx.dm().ValidaNotaByChave(QStringLiteral("DATA_ENTREGA"), key), c.stored);
    }

    // The conciliation: a date before one marked note's emission is asked about; "Não" writes nothing.
    TKESTA_CONCILIACAO conc(fx.dm());
    conc.show();
    QVERIFY(QTest::qWaitForWindowExposed(&conc));
    QTRY_VERIFY(!conc.loading());
    // All four unreconciled notes are marked; notes 3 and 4, emitted after 05/02/2023, trigger a
    // single question.
    selectAllRows(conc.dbgNaoConciliadas);
    auto *date = child<MaskedDateEdit>(&conc, "edData");
    date->setFocus();
    date->setCursorPosition(0);
    QTest::keyClicks(date, QStringLiteral("05022023"));
    const int before = conc.dsNaoConciliadas->rowCount();
    MessageBox::clearAsked();
    MessageBox::queueAnswer(QMessageBox::No);
    QTest::mouseClick(child<QPushButton>(&conc, "btnConciliar"), Qt::LeftButton);
    QCOMPARE(MessageBox::asked().size(), 1);
    QVERIFY2(MessageBox::asked().first().text.contains(QStringLiteral("anterior à emissão de")), qPrintable(MessageBox::asked().first().text));
    // Answering No leaves the list's row count unchanged.
    QCOMPARE(conc.dsNaoConciliadas->rowCount(), before);
}

// The main window's import: a file that is no NF-e is reported with the warning icon.
void TestNotasWindow::importErrorsWarn()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    QTemporaryDir dir;
    // A truncated nfeProc document that is not a valid NF-e.
    const QString bad = dir.filePath(QStringLiteral("quebrado.xml"));
    QFile f(bad);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<nfeProc><NFe>");
    f.close();
    AppContext context(fx.dm());
    TKESTA_PRINCIPAL window;
    // wireMainWindow connects btnImportarXML to the import with the file dialog that the timer
    // below answers.
    wireMainWindow(window, context);
    MessageBox::clearAsked();
    QTimer::singleShot(0, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->selectFile(bad);
        // accept is called through the meta-object; the import then runs and its warning is the
        // last box recorded.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    window.findChild<QAbstractButton *>(QStringLiteral("btnImportarXML"))->click();
    QVERIFY(!MessageBox::asked().isEmpty());
    QCOMPARE(MessageBox::asked().last().kind, MessageBox::Kind::Warning);
    QVERIFY2(MessageBox::asked().last().text.contains(QStringLiteral("quebrado.xml")), qPrintable(MessageBox::asked().last().text));
}

void TestNotasWindow::zeroIssuerNeverListedAndDateTyping()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Notas Emitidas"));
    // Note 5 has issuer 0 and is never listed.
    QCOMPARE(listed(w.model()), QStringLiteral("1,2,3,4"));

    auto *de = child<MaskedDateEdit>(&w, "edFEmissao");
    de->setFocus();
    de->setCursorPosition(0);
    // A lone 0 leaves the date incomplete. An incomplete date is met by no note, so the list is
    // empty.
    QTest::keyClick(de, Qt::Key_0);
    QCOMPARE(w.model()->rowCount(), 0); // half typed: no date meets it
    // The rest completes 01/02/2023. Notes 2, 3 and 4 remain, and 2050 + 30000 + 70001 = 102051
    // cents, shown as 1.020,51.
    QTest::keyClicks(de, QStringLiteral("1022023"));
    QCOMPARE(de->maskedText(), QStringLiteral("01/02/2023"));
    QCOMPARE(listed(w.model()), QStringLiteral("2,3,4")); // from 01/02/2023 00:00:00
    QCOMPARE(child<QLineEdit>(&w, "edQuantidade")->text(), QStringLiteral("3"));
    QCOMPARE(child<QLineEdit>(&w, "edTotal")->text(), QStringLiteral("1.020,51"));

    // Typing from the grid goes into the current column's filter box; a date column has none.
    QTableView *grid = w.grid();
    grid->setFocus();
    grid->setCurrentIndex(w.model()->index(0, w.model()->columnOf(browsing::NoteField::DATA_EMISSAO)));
    // filterPasses counts filtering runs; a key typed in a date column must not start one.
    const int passes = w.filterPasses();
    QTest::keyClick(grid, Qt::Key_B);
    QCOMPARE(w.filterPasses(), passes);
    grid->setCurrentIndex(w.model()->index(0, w.model()->columnOf(browsing::NoteField::RAZAO_SOCIAL)));
    // In the issuer column the keys go into edFRAZAO_SOCIAL, and "bet" leaves only note 4.
    QTest::keyClicks(grid, QStringLiteral("bet"));
    QCOMPARE(child<QComboBox>(&w, "edFRAZAO_SOCIAL")->currentText(), QStringLiteral("bet"));
    QCOMPARE(listed(w.model()), QStringLiteral("4"));
}

void TestNotasWindow::notManifestedWithIssuer()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *issuer = child<QComboBox>(&w, "edFRAZAO_SOCIAL");
    QCOMPARE(issuer->itemText(0), QStringLiteral("<<Todos>>"));
    // Notes 1 and 4 have no manifestation and note 2 has type 0; note 3 has type 1 and drops out.
    clickRadio(&w, "rgTipoManifestacao", QStringLiteral("5. Não Manifestada"));
    QCOMPARE(listed(w.model()), QStringLiteral("1,2,4"));
    const int alfa = issuer->findText(QStringLiteral("ALFA COMERCIO LTDA"));
    QVERIFY(alfa > 0);
    issuer->setCurrentIndex(alfa);
    // setCurrentIndex does not emit activated, so the signal the window listens for is sent by
    // hand.
    emit issuer->activated(alfa);
    QCOMPARE(listed(w.model()), QStringLiteral("1,2"));
    // "<<Todos>>" empties the box and drops the issuer condition.
    issuer->setCurrentIndex(0);
    emit issuer->activated(0);
    QCOMPARE(issuer->currentText(), QString());
    QCOMPARE(listed(w.model()), QStringLiteral("1,2,4"));
}

void TestNotasWindow::batchPassThenRadioListsAll()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    // The Lote property with showNotasAgora makes the first listing show batch 2 only: notes 2 and
    // 3, since note 5 has issuer 0.
    w.setProperty("Lote", 2);
    w.showNotasAgora();
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(listed(w.model()), QStringLiteral("2,3"));
    // The batch is used for that one listing; lote() is back to 0 afterwards.
    QCOMPARE(w.lote(), 0);
    clickRadio(&w, "rgXML", QStringLiteral("Todos"));
    QCOMPARE(listed(w.model()), QStringLiteral("1,2,3,4"));
    QVERIFY(child<QLabel>(&w, "lbNotasAgora")->isVisible());
}

void TestNotasWindow::totalsOfOneAndTwoMarkedRows()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *qtd = child<QLineEdit>(&w, "edQuantidade");
    auto *total = child<QLineEdit>(&w, "edTotal");
    QCOMPARE(qtd->text(), QStringLiteral("4"));
    QCOMPARE(total->text(), QStringLiteral("1.030,51"));
    // Rows in the list's order: newest first (3, 4, 2, 1).
    clickRow(w.grid(), 0);
    // One clicked row counts as marked, but the totals keep covering the whole list until a second
    // row is marked.
    QCOMPARE(w.markedCount(), 1);
    QCOMPARE(qtd->text(), QStringLiteral("4"));
    QCOMPARE(total->text(), QStringLiteral("1.030,51"));
    clickRow(w.grid(), 1, Qt::ControlModifier);
    QCOMPARE(w.markedCount(), 2);
    QCOMPARE(qtd->text(), QStringLiteral("2"));
    // Rows 0 and 1 are notes 3 and 4: 30000 + 70001 = 100001 cents, shown as 1.000,01.
    QCOMPARE(total->text(), QStringLiteral("1.000,01"));
    QCOMPARE(child<QLabel>(&w, "lbNotasSelecionadas")->text(), QStringLiteral("2 Notas Selecionadas"));
    // Two marked rows: editing and the folder are off, printing stays on.
    QVERIFY(!child<QWidget>(&w, "btnEdit")->isEnabled());
    QVERIFY(!child<QWidget>(&w, "btnFolder")->isEnabled());
    QVERIFY(child<QWidget>(&w, "btnImprimir")->isEnabled());

    // Sorting by a title keeps the marks; the title turns bold; a second click reverses.
    const int col = w.model()->columnOf(browsing::NoteField::VALOR);
    // The first sort by VALOR puts note 1 (1000 cents) on top and the second puts note 4 (70001)
    // on top, so the order is ascending and then descending.
    OrdenaPorColuna(w.grid(), col);
    QCOMPARE(w.model()->rowAt(0).nrNota.right(1), QStringLiteral("1"));
    QVERIFY(w.model()->headerData(col, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
    QCOMPARE(w.markedCount(), 2);
    OrdenaPorColuna(w.grid(), col);
    QCOMPARE(w.model()->rowAt(0).nrNota.right(1), QStringLiteral("4"));
    // FiltraNotas(true) reads the list again, and the sort, the bold title and the arrow must all
    // survive it.
    w.FiltraNotas(true); // read again (after an action): the sort stays, bold title and arrow
    QCOMPARE(w.model()->rowAt(0).nrNota.right(1), QStringLiteral("4"));
    QVERIFY(w.model()->headerData(col, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
    QVERIFY(w.grid()->horizontalHeader()->isSortIndicatorShown());
    QCOMPARE(w.grid()->horizontalHeader()->sortIndicatorSection(), col);

    // "Limpa todas as seleções" leaves nothing marked.
    clickRow(w.grid(), 0);
    clickRow(w.grid(), 1, Qt::ControlModifier);
    QCOMPARE(w.markedCount(), 2);
    // After btnLimpaSelecao nothing is marked, the label is empty and the quantity covers the list
    // again.
    QTest::mouseClick(child<QPushButton>(&w, "btnLimpaSelecao"), Qt::LeftButton);
    QCOMPARE(w.markedCount(), 0);
    QCOMPARE(child<QLabel>(&w, "lbNotasSelecionadas")->text(), QString());
    QCOMPARE(qtd->text(), QStringLiteral("4"));
}

// A title click scrolled to the right sorts without moving the grid back to its first column and
// shows the sort's arrow; a second click turns the arrow; the list read again after an action
// (refreshAndMark) keeps the sort, the arrow and the position.
void TestNotasWindow::titleSortKeepsPositionAndArrow()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    // 700 pixels is narrower than the columns, so there is a horizontal scroll range to keep.
    w.resize(700, 500); // narrower than the columns: the grid scrolls sideways
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Waits for the first filtering pass to finish loading before anything is measured.
    QTRY_VERIFY(w.filterPasses() > 0 && !w.loading());
    QTableView *grid = w.grid();
    QHeaderView *header = grid->horizontalHeader();
    QScrollBar *bar = grid->horizontalScrollBar();
    QVERIFY(bar->maximum() > 0);
    grid->setCurrentIndex(w.model()->index(0, w.model()->columnOf(browsing::NoteField::NR_NOTA)));
    // Scrolled fully right; every later check compares against this position.
    bar->setValue(bar->maximum());
    const int position = bar->value();
    QVERIFY(position > 0);
    // Clicks the centre of a section's title. The section must be visible in the viewport, and the
    // short wait lets deferred work run.
    const auto clickTitle = [&](int section) {
        const int x = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
        QVERIFY(x > 0 && x < header->viewport()->width());
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
        QTest::qWait(20);
    };
    const int sorted = w.model()->columnOf(browsing::NoteField::DATA_MANIFESTACAO);
    clickTitle(sorted);
    QCOMPARE(bar->value(), position);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), sorted);
    const Qt::SortOrder first = header->sortIndicatorOrder();
    clickTitle(sorted);
    QCOMPARE(bar->value(), position);
    QCOMPARE(header->sortIndicatorSection(), sorted);
    QVERIFY(header->sortIndicatorOrder() != first);
    QStringList order;
    for (int r = 0; r < w.model()->rowCount(); ++r)
        order << w.model()->rowAt(r).chave;

    // Reads the list again and marks the note that was second. QTRY because the reading finishes
    // later; the order, the arrow and the scroll position must all come back.
    w.refreshAndMark(order.at(1));
    QTRY_COMPARE(bar->value(), position);
    QStringList after;
    for (int r = 0; r < w.model()->rowCount(); ++r)
        after << w.model()->rowAt(r).chave;
    QCOMPARE(after, order);
    QVERIFY(header->isSortIndicatorShown());
    QCOMPARE(header->sortIndicatorSection(), sorted);
    QCOMPARE(w.markedCount(), 1);
    QCOMPARE(w.currentNote()->chave, order.at(1));
}

void TestNotasWindow::exibirTodasRunsOnePass()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // These two filters narrow the list to note 4 alone.
    QTest::keyClicks(child<QLineEdit>(&w, "edFCpfCnpj"), QStringLiteral("2233"));
    clickRadio(&w, "rgManifestado", QStringLiteral("Não"));
    QCOMPARE(listed(w.model()), QStringLiteral("4"));
    const int before = w.filterPasses();
    QTest::mouseClick(child<QPushButton>(&w, "btnLimparFiltros"), Qt::LeftButton);
    // btnLimparFiltros must clear every filter in exactly one pass, empty the CPF/CNPJ box, set
    // rgManifestado back to item 2 and list all four notes.
    QCOMPARE(w.filterPasses(), before + 1);
    QCOMPARE(child<QLineEdit>(&w, "edFCpfCnpj")->text(), QString());
    QCOMPARE(NoteFilterPanel::itemIndex(child<QGroupBox>(&w, "rgManifestado")), 2);
    QCOMPARE(listed(w.model()), QStringLiteral("1,2,3,4"));
    QCOMPARE(w.windowTitle(), QStringLiteral("Notas Emitidas"));
}

void TestNotasWindow::editDialogSavesAndDiscards()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Row 0 is note 3, the newest.
    const QString key = w.model()->rowAt(0).chave;
    // F5 saves the typed delivery date; the list is read again.
    QTimer::singleShot(0, [] {
        // Runs inside the edit dialog's modal loop: it checks the title and the recipient name,
        // types 20/03/2023 and saves with F5.
        auto *d = qobject_cast<TKESTA_CAD_NOTAS *>(QApplication::activeModalWidget());
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QStringLiteral("Cadastro de Nota"));
        QCOMPARE(d->findChild<QLineEdit *>(QStringLiteral("edNomeDestinatario"))->text(), QStringLiteral("EMPRESA TESTE LTDA"));
        d->edDataEntrega()->setFocus();
        d->edDataEntrega()->setCursorPosition(0);
        QTest::keyClicks(d->edDataEntrega(), QStringLiteral("20032023"));
        QTest::keyClick(d, Qt::Key_F5);
    });
    QTest::mouseClick(child<QWidget>(&w, "btnEdit"), Qt::LeftButton);
    QCOMPARE(fx.dm().ValidaNotaByChave(QStringLiteral("DATA_ENTREGA"), key), QDate(2023, 3, 20).toString(Qt::ISODate));
    // The list was read again, so the row shows the new date.
    QCOMPARE(w.model()->displayText(w.model()->rowOfKey(key), browsing::NoteField::DATA_ENTREGA), QStringLiteral("20/03/2023"));
    // Esc discards an emptied date.
    QTimer::singleShot(0, [] {
        // The emptied date is discarded by Esc, and the stored date stays 20/03/2023.
        auto *d = qobject_cast<TKESTA_CAD_NOTAS *>(QApplication::activeModalWidget());
        QVERIFY(d);
        d->edDataEntrega()->clear();
        QTest::keyClick(d, Qt::Key_Escape);
    });
    w.grid()->setCurrentIndex(w.model()->index(w.model()->rowOfKey(key), 1));
    QTest::mouseClick(child<QWidget>(&w, "btnEdit"), Qt::LeftButton);
    QCOMPARE(fx.dm().ValidaNotaByChave(QStringLiteral("DATA_ENTREGA"), key), QDate(2023, 3, 20).toString(Qt::ISODate));
}

void TestNotasWindow::conciliateThreeNotesAndUndo()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    TKESTA_CONCILIACAO w(fx.dm());
    // Mode 1 works on the accounting date, as the title checked next shows.
    w.setModo(1);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Conciliar Data de Contabilização"));
    QCOMPARE(w.dsNaoConciliadas->rowCount(), 4); // the CPFCNPJ 0 note is on neither page
    QCOMPARE(w.dsConciliadas->rowCount(), 0);
    auto *panel = w.filterPanel();
    // On the unreconciled page neither date group of the filter panel is visible.
    QVERIFY(!panel->gbEntrega->isVisible() && !panel->gbContabilizacao->isVisible());

    // Filtered by issuer, mark three, stamp 15/03/2023.
    QTest::keyClicks(panel->edFRAZAO_SOCIAL->lineEdit(), QStringLiteral("alfa"));
    // Typing "alfa" keeps issuer ALFA's three notes, emitted on 31/01, 01/02 and 10/03/2023.
    QCOMPARE(w.dsNaoConciliadas->rowCount(), 3);
    clickRow(w.dbgNaoConciliadas, 0);
    clickRow(w.dbgNaoConciliadas, 1, Qt::ControlModifier);
    clickRow(w.dbgNaoConciliadas, 2, Qt::ControlModifier);
    QCOMPARE(w.dbgNaoConciliadas->selectionModel()->selectedRows().size(), 3);
    auto *edData = child<MaskedDateEdit>(&w, "edData");
    edData->setFocus();
    edData->setCursorPosition(0);
    QTest::keyClicks(edData, QStringLiteral("15032023"));
    QTest::mouseClick(child<QPushButton>(&w, "btnConciliar"), Qt::LeftButton);
    // 15/03/2023 is after every marked note's emission, so no question is asked.
    QVERIFY(MessageBox::asked().isEmpty());
    QCOMPARE(w.dsNaoConciliadas->rowCount(), 1); // reread unfiltered
    QCOMPARE(w.dsConciliadas->rowCount(), 3);
    QCOMPARE(panel->edFRAZAO_SOCIAL->currentText(), QStringLiteral("alfa"));
    // The filter text is kept while the marks are cleared.
    QCOMPARE(w.dbgNaoConciliadas->selectionModel()->selectedRows().size(), 0);
    for (int r = 0; r < 3; ++r) {
        const browsing::NoteRow &n = w.dsConciliadas->rowAt(r);
        QCOMPARE(browsing::NoteRow::dateOf(n.contabilizacao), QDate(2023, 3, 15));
        // Only the accounting date is stamped; the delivery date keeps kNullDay.
        QCOMPARE(n.entrega, browsing::NoteRow::kNullDay); // the other date is untouched
    }

    // An invalid date writes nothing.
    edData->clear();
    clickRow(w.dbgNaoConciliadas, 0);
    QTest::mouseClick(child<QPushButton>(&w, "btnConciliar"), Qt::LeftButton);
    // With the date box empty, btnConciliar shows "Data inválida" and moves nothing.
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Data inválida"));
    QCOMPARE(w.dsNaoConciliadas->rowCount(), 1);

    // "Conciliadas": only the accounting group shows; "Desfazer" asks no date.
    MessageBox::clearAsked();
    // On the Conciliadas page only the accounting group shows. Desfazer moves one note back with
    // no question, leaving 2 notes on each page.
    child<QTabWidget>(&w, "PageControl1")->setCurrentIndex(1);
    QVERIFY(!panel->gbEntrega->isVisible());
    QVERIFY(panel->gbContabilizacao->isVisible());
    clickRow(w.dbgConciliadas, 0);
    QTest::mouseClick(child<QPushButton>(&w, "btnDesfazer"), Qt::LeftButton);
    QVERIFY(MessageBox::asked().isEmpty());
    QCOMPARE(w.dsConciliadas->rowCount(), 2);
    QCOMPARE(w.dsNaoConciliadas->rowCount(), 2);

    // Esc does not close the window.
    QTest::keyClick(&w, Qt::Key_Escape);
    // Esc leaves the window open.
    QVERIFY(w.isVisible());
}

// The deadline column shows the days left for the next manifestation; "a manifestar em até N dias"
// keeps the notes due within N days; a cancelled note shows as cancelled, in red, with nothing due.
// The notes imported with a failing signature, as the database keeps them: a warning in the XML
// column and the reason as every cell's tool tip (the deadline column keeps its own); other notes
// show none.
void TestNotasWindow::signatureMarksShownWhenOpened()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    seed(c);
    db::SignatureMarkStore marks(c);
    // ensure prepares the mark store before any mark is written.
    QVERIFY(marks.ensure().ok());
    const CpfCnpj cliente = CpfCnpj::fromText(QString::number(kCliente));
    // Note 2 is marked invalid and note 4 unsigned. The third mark belongs to another recipient's
    // row with note 1's key and must not show.
    QVERIFY(marks.mark({cliente, test::noteKey(kAlfa, 2), db::SignatureMark::kInvalid,
                        QStringLiteral("o conteúdo da NF-e não confere com a assinatura (alterado depois de assinado)"), QDateTime::currentDateTime(),
                        QStringLiteral("/tmp/nota.xml")})
                .ok());
    QVERIFY(marks.mark({cliente, test::noteKey(kBeta, 4), db::SignatureMark::kUnsigned, QStringLiteral("a NF-e não tem assinatura digital"), {}, {}})
                .ok());
    // A mark of another recipient's row of the same key is not this row's.
    QVERIFY(marks.mark({CpfCnpj::fromText(QStringLiteral("11444777000161")), test::noteKey(kAlfa, 1), db::SignatureMark::kInvalid,
                        QStringLiteral("outra"), {}, {}})
                .ok());

    TKESTA_NOTAS w(fx.dm());
    w.resize(1400, 700);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    NotesTableModel *m = w.model();
    const int xml = m->columnOf(browsing::NoteField::XML);
    const int nr = m->columnOf(browsing::NoteField::NR_NOTA);
    const int prazo = m->columnOf(browsing::NoteField::PRAZO_MANIFESTACAO);
    QVERIFY(xml >= 0 && nr >= 0 && prazo >= 0);
    QStringList seen;
    // For every row, the NR_NOTA tool tip equals the XML column's SignatureRole text. The deadline
    // column's tool tip differs from it whenever there is a mark.
    for (int r = 0; r < m->rowCount(); ++r) {
        const QString tip = m->data(m->index(r, nr), Qt::ToolTipRole).toString();
        QCOMPARE(m->data(m->index(r, xml), NotesTableModel::SignatureRole).toString(), tip);
        QVERIFY(m->data(m->index(r, prazo), Qt::ToolTipRole).toString() != tip || tip.isEmpty());
        if (!tip.isEmpty())
            seen << m->rowAt(r).nrNota.right(1) + QLatin1Char('=') + tip;
    }
    // Only notes 2 and 4 have tips, each made of the mark's kind label, a colon and the stored
    // reason.
    seen.sort();
    QCOMPARE(seen, QStringList({QStringLiteral("2=Assinatura inválida: o conteúdo da NF-e não confere com a assinatura (alterado depois de assinado)"),
                                QStringLiteral("4=Sem assinatura: a NF-e não tem assinatura digital")}));
    // The picture is only saved when KESTA_SCREENSHOT_DIR is set.
    if (const QByteArray dir = qgetenv("KESTA_SCREENSHOT_DIR"); !dir.isEmpty())
        QVERIFY(w.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/notas-assinatura.png")));
}

void TestNotasWindow::deadlineColumnFilterAndCancelled()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, kCliente, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    const QDate today = QDate::currentDate();
    // number -> (age in days, TIPO_MANIFESTACAO, SITUACAO)
    const struct
    {
        // shown is the deadline text expected for each note. Notes 1 and 2 show 10 minus their
        // age, notes 3 and 4 show 180 minus their age, and notes 5 to 7 show nothing.
        int n, age;
        QVariant kind;
        const char *situacao;
        const char *shown;
    } notes[] = {{1, 2, QVariant(), "1", "8"}, {2, 9, QVariant(), "1", "1"}, {3, 30, QVariant(), "1", "150"}, {4, 175, 1, "1", "5"},
                 {5, 4, QVariant(), "3", ""},  {6, 5, 2, "1", ""},           {7, 200, QVariant(), "1", ""}};
    for (const auto &k : notes) {
        // Emission and receipt are both set to 10:00 on the day age days before today.
        const QDateTime at(today.addDays(-k.age), QTime(10, 0));
        QVERIFY(test::insertNote(c, kCliente, test::noteKey(kAlfa, k.n),
                                 {{QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("ALFA COMERCIO LTDA")},
                                  {QStringLiteral("DATA_EMISSAO"), at},
                                  {QStringLiteral("DATA_RECEBIMENTO"), at},
                                  {QStringLiteral("TIPO_MANIFESTACAO"), k.kind},
                                  {QStringLiteral("SITUACAO"), QString::fromLatin1(k.situacao)}})
                    .ok());
    }
    TKESTA_NOTAS w(fx.dm());
    w.resize(1400, 700);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    NotesTableModel *m = w.model();
    const int prazo = m->columnOf(browsing::NoteField::PRAZO_MANIFESTACAO);
    const int situacao = m->columnOf(browsing::NoteField::SITUACAO);
    QVERIFY(prazo >= 0 && situacao >= 0);
    QCOMPARE(m->rowCount(), int(std::size(notes)));
    for (int r = 0; r < m->rowCount(); ++r) {
        const int n = m->rowAt(r).nrNota.toInt();
        // Rows are matched to the table by note number, since the list's order is not the table's.
        const auto &k = notes[n - 1];
        QCOMPARE(m->data(m->index(r, prazo)).toString(), QString::fromLatin1(k.shown));
        if (n == 5) {
            QCOMPARE(m->data(m->index(r, situacao)).toString(), QStringLiteral("3 - Cancelada"));
            // The cancelled note (situation 3) shows "3 - Cancelada", and column 0 is painted red;
            // no other row has a foreground colour.
            QCOMPARE(m->data(m->index(r, 0), Qt::ForegroundRole).value<QColor>(), QColor(Qt::red));
        } else {
            QVERIFY(!m->data(m->index(r, 0), Qt::ForegroundRole).isValid());
        }
    }
    w.grid()->scrollTo(m->index(0, prazo));
    if (const QByteArray dir = qgetenv("KESTA_SCREENSHOT_DIR"); !dir.isEmpty())
        QVERIFY(w.grab().save(QString::fromLocal8Bit(dir) + QStringLiteral("/notas-prazo.png")));

    auto *check = child<QCheckBox>(&w, "cbPrazo");
    auto *days = child<QSpinBox>(&w, "edPrazo");
    // cbPrazo with edPrazo at its default of 10 keeps notes 1 (8), 2 (1) and 4 (5) and drops note
    // 3 (150).
    QCOMPARE(days->value(), 10);
    check->setChecked(true);
    QCOMPARE(listed(m), QStringLiteral("1,2,4"));
    // With 4 days only note 2 (1 day left) remains; unchecking the box lists all seven again.
    days->setValue(4);
    QCOMPARE(listed(m), QStringLiteral("2"));
    check->setChecked(false);
    QCOMPARE(m->rowCount(), int(std::size(notes)));
}

void TestNotasWindow::listFillsInKeepingCurrentNoteMarksFilterAndSort()
{
    using browsing::NoteBatch;
    using browsing::NoteField;
    using browsing::NoteRow;
    // A reading's batches made the way the reader makes them: one table's lists, cut as it goes.
    browsing::NoteTable reader;
    // Every entry is 1; the array is handed to takeBatch with each batch.
    std::array<int, 6> marks;
    marks.fill(1);
    // Each note is keyed K<hour>, worth hour × 100 cents and emitted on 01/01/2024 at that hour.
    // The reader's records are sorted like the notes list and then cut into a batch marked as
    // ordered.
    const auto batch = [&](const QVector<QPair<int, const char *>> &notes) {
        for (const auto &[hour, issuer] : notes) {
            NoteRow r;
            r.chave = QStringLiteral("K%1").arg(hour);
            r.razaoSocial = QString::fromLatin1(issuer);
            r.cpfcnpj = CpfCnpj::fromNumber(100 + hour);
            r.cpfcnpjNull = false;
            r.valorCents = hour * 100;
            r.valorNull = false;
            r.emissao = NoteRow::stampOf(QDateTime(QDate(2024, 1, 1), QTime(hour, 0)));
            reader.append(r);
        }
        browsing::sortLikeNotas(reader.records);
        NoteBatch b = reader.takeBatch(marks);
        b.ordered = true;
        return b;
    };
    // A model with two columns, key and issuer, fed by hand with no window or database.
    NotesTableModel model({{NoteField::CHAVE, QStringLiteral("Chave")}, {NoteField::RAZAO_SOCIAL, QStringLiteral("Emitente")}});
    QItemSelectionModel selection(&model);
    const auto keys = [&model] {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i)
            out << model.displayText(i, NoteField::CHAVE);
        return out.join(QLatin1Char(','));
    };
    model.startLoading();
    browsing::NoteFilter filter;
    filter.setText(browsing::NoteFilter::Text::RazaoSocial, QStringLiteral("alfa"));
    // The issuer filter "alfa" also keeps "GAMA ALFA" and "ZETA ALFA"; every BETA note is left
    // out.
    model.applyFilter(filter);
    // The first screen: the newest notes.
    model.appendBatch(batch({{23, "ALFA"}, {22, "BETA"}, {21, "ALFA"}}));
    QCOMPARE(keys(), QStringLiteral("K23,K21"));
    // Batches in the reading's order, their notes landing among the ones listed.
    model.appendBatch(batch({{10, "ALFA"}, {5, "ALFA"}, {12, "BETA"}}));
    QCOMPARE(keys(), QStringLiteral("K23,K21,K10,K5"));
    // K10 is made current and K5 selected; both must follow their notes when later rows are
    // inserted around them.
    selection.setCurrentIndex(model.index(2, 0), QItemSelectionModel::NoUpdate); // K10
    selection.select(model.index(3, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows); // K5
    model.appendBatch(batch({{11, "ALFA"}, {7, "GAMA ALFA"}, {3, "ALFA"}, {20, "BETA"}}));
    // K11, K7 and K3 land in emission order among the rows already listed, and K20 (BETA) is left
    // out.
    QCOMPARE(keys(), QStringLiteral("K23,K21,K11,K10,K7,K5,K3"));
    QCOMPARE(model.displayText(selection.currentIndex().row(), NoteField::CHAVE), QStringLiteral("K10"));
    QCOMPARE(selection.selectedRows().size(), 1);
    QCOMPARE(model.displayText(selection.selectedRows().first().row(), NoteField::CHAVE), QStringLiteral("K5"));
    QCOMPARE(model.listedTotals().quantidade, 7);
    // The hours sum to 80, so the total is 8000 cents.
    QCOMPARE(model.listedTotals().totalCents, qint64(23 + 21 + 11 + 10 + 7 + 5 + 3) * 100);

    // A title sort while reading: what is there is sorted, what comes waits after it, and the end
    // of the reading sorts everything; the list's own order comes back with ties in it.
    model.applyGridSort(1, Qt::DescendingOrder);
    // Issuer descending puts "GAMA ALFA" first, and the ALFA ties keep the list's order.
    QCOMPARE(keys(), QStringLiteral("K7,K23,K21,K11,K10,K5,K3"));
    // Notes that arrive while the title sort is on are appended after the sorted part.
    model.appendBatch(batch({{9, "ALFA"}, {8, "ZETA ALFA"}}));
    QCOMPARE(keys(), QStringLiteral("K7,K23,K21,K11,K10,K5,K3,K9,K8"));
    QVERIFY(model.loading());
    model.finishLoading();
    QVERIFY(!model.loading());
    // finishLoading sorts everything: ZETA ALFA, then GAMA ALFA, then the ALFA notes newest first.
    QCOMPARE(keys(), QStringLiteral("K8,K7,K23,K21,K11,K10,K9,K5,K3"));
    model.applyDefaultOrder();
    // applyDefaultOrder goes back to emission order, newest first.
    QCOMPARE(keys(), QStringLiteral("K23,K21,K11,K10,K9,K8,K7,K5,K3"));
}

void TestNotasWindow::longListReadBehindTheFirstScreen()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    // Enough notes that the list keeps loading after the first screen; 40 issuers, as the combo
    // count below confirms.
    QVERIFY(test::generateNotes(fx.conn(), 1500, 3, 40, paths::notesDir()).ok());
    // The whole list, read directly, serves as the reference for the filtered result.
    auto whole = browsing::loadNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir());
    QVERIFY(whole.ok());
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Typed while the rest may still come: it holds for every note, whenever it came.
    auto *issuer = child<QComboBox>(&w, "edFRAZAO_SOCIAL");
    // Typed while the list may still be loading; the filter must hold for notes that arrive later
    // too.
    w.filterPanel()->typeInto(issuer, QStringLiteral("a"));
    QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 20000);
    browsing::NoteFilter filter;
    filter.setText(browsing::NoteFilter::Text::RazaoSocial, QStringLiteral("a"));
    QVector<int> all(whole->size());
    std::iota(all.begin(), all.end(), 0);
    browsing::Totals expected;
    // The reference is filtered with the same filter over every row index, and the expected totals
    // are collected along the way.
    const QVector<int> passing = browsing::filterRows(*whole, all, filter, &expected);
    QCOMPARE(w.model()->rowCount(), int(passing.size()));
    // Every 97th row is compared by key against the reference.
    for (int i = 0; i < passing.size(); i += 97)
        QCOMPARE(w.model()->rowAt(i).chave, whole->row(passing[i]).chave);
    QCOMPARE(child<QLineEdit>(&w, "edQuantidade")->text(), formats::integer(expected.quantidade));
    QVERIFY(!child<QLabel>(&w, "lbCarregando")->isVisible());
    QCOMPARE(issuer->count(), 41); // "Todos" and the 40 issuers, from every note

    // After an action the list is read again and the remembered note, far down, is current and
    // marked once its row comes.
    const QString far = whole->row(passing[passing.size() - 3]).chave;
    // The third-last passing note lies far down the list. It must become current and the only
    // marked row once its row arrives.
    w.refreshAndMark(far);
    QTRY_VERIFY_WITH_TIMEOUT(!w.loading(), 20000);
    QCOMPARE(w.currentNote()->chave, far);
    QCOMPARE(w.markedCount(), 1);
}

// "Exportar": with one note current the whole filtered list goes into the ZIP, with two or more marked
// only those; the notes here are summaries, so each is listed as still without XML.
void TestNotasWindow::exportarTakesTheListOrTheMarkedNotes()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    seed(fx.conn());
    QTemporaryDir out;
    // Suggestions ending in .zip go to "contador" in the temporary directory, and the ZIP is found
    // as contador.zip. Any other suggestion gets an empty path.
    setExportFileChooser([&out](QWidget *, const QString &suggested) {
        return suggested.endsWith(QLatin1String(".zip")) ? out.filePath(QStringLiteral("contador")) : QString();
    });
    // The static Exportar action exports whatever notesToExport returns for the window.
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Exportar, [](TKESTA_NOTAS &n, int) { exportarNotas(&n, n.notesToExport()); });
    TKESTA_NOTAS w(fx.dm());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // One current row, so all four listed notes are exported; the summary counts them, and all
    // four are still without XML.
    clickRow(w.grid(), 0);
    QTest::mouseClick(child<QToolButton>(&w, "btnExportar"), Qt::LeftButton);
    QVERIFY(QFile::exists(out.filePath(QStringLiteral("contador.zip"))));
    QVERIFY(!MessageBox::asked().isEmpty());
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Question); // the DANFEs: no, by default
    QVERIFY2(MessageBox::asked().last().text.startsWith(QStringLiteral("4 notas exportadas")), qPrintable(MessageBox::asked().last().text));
    QVERIFY(MessageBox::asked().last().text.contains(QStringLiteral("4 notas ainda sem XML")));

    clickRow(w.grid(), 1, Qt::ControlModifier);
    QCOMPARE(w.markedCount(), 2);
    // With two rows marked only those are taken, in the list's order.
    const QVector<browsing::NoteRow> marked = w.notesToExport();
    QCOMPARE(marked.size(), 2);
    QCOMPARE(marked[0].chave, w.model()->rowAt(0).chave);
    QCOMPARE(marked[1].chave, w.model()->rowAt(1).chave);
    // The chooser is reset after use.
    setExportFileChooser({});
}

// Creates the application and runs every private slot; the moc include serves the Q_OBJECT class
// defined in this file.
QTEST_MAIN(TestNotasWindow)
#include "tst_notaswindow.moc"
