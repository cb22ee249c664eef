/*
 * Qt Test GUI checks for the recipients window, its edit dialog, the UF prompt, and the functions
 * that choose, store, load and import certificates. Most tests build a World (database fixture,
 * fixed clock, certificate store, password source and AppContext), seed recipients or
 * certificates, drive the widgets with QTest clicks and keys, and then check both what the widgets
 * show and what was written to the database or store. Calls that open a modal dialog block inside
 * exec(), so the matching whenModal handler must be registered before that call. MessageBox runs
 * in test mode and its record of messages is cleared before each test function.
 */
#include "ui/appcontext.h"
#include "ui/certificadoprincipal.h"
#include "ui/destinatarioswindow.h"
#include "ui/messagebox.h"
#include "ui/selecionacertificado.h"

#include "common/clock.h"
#include "companies/certificatestore.h"
#include "database/dfecontrol.h"
#include "database/dmnota.h"

#include "../browsing/notedata.h"
#include "support/dbfixture.h"
#include "support/testcerts.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace kesta;
using namespace kesta::ui;

namespace {

// Fixed day the World clock starts on; every seeded expiry is an offset in days from it.
const QDate kToday(2024, 6, 15);

// Looks up a named descendant of the given type. When none exists it logs a warning and returns
// null, so a wrong object name shows up in the log.
template <typename T> T *child(QObject *w, const QString &name)
{
    T *c = w->findChild<T *>(name);
    if (!c)
        qWarning("no child %s", qPrintable(name));
    return c;
}

// Runs `act` on the next modal dialog of type T once it is shown (the code under test is inside
// exec()). Gives up, closing whatever is modal, after a few seconds.
template <typename T> void whenModal(std::function<void(T *)> act)
{
    // Both counters live in shared pointers so every rescheduled copy of the lambda sees the same
    // try count and the same function.
    auto tries = std::make_shared<int>(0);
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [=] {
        // The dialog is matched by type only, so a different modal widget on top is left alone and
        // polling goes on.
        if (auto *d = qobject_cast<T *>(QApplication::activeModalWidget())) {
            // QPointer becomes null if the dialog is deleted after act() returns, so the delayed
            // reject below never touches a freed widget.
            QPointer<T> guard(d);
            if (!QTest::qWaitForWindowExposed(d))
                qWarning("the dialog was never exposed");
            act(d);
            // A failed check inside act() leaves the dialog open: close it so the test ends.
            QTimer::singleShot(2000, [guard] {
                if (guard && guard->isVisible())
                    guard->reject();
            });
            return;
        }
        // Rescheduled every 10 ms, the poll gives up after 200 tries (at least two seconds) and
        // rejects any modal QDialog so the blocked exec() returns.
        if (++*tries > 200) {
            qWarning("the expected dialog never showed");
            if (auto *any = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
                any->reject();
            return;
        }
        // Schedules a copy of the polling function; it reaches the same shared state through its
        // captured pointers.
        QTimer::singleShot(10, *poll);
    };
    // A zero-delay timer fires only once the event loop runs, which is the nested loop inside the
    // exec() the caller enters next.
    QTimer::singleShot(0, *poll);
}

void key(QWidget *w, Qt::Key k)
{
    QTest::keyClick(w, k);
}

// Texts of every message box recorded since the last MessageBox::clearAsked(), oldest first.
QStringList lastTexts()
{
    QStringList out;
    for (const MessageBox::Asked &a : MessageBox::asked())
        out << a.text;
    return out;
}

// The names the grid lists, in grid order.
QStringList listed(TKESTA_DESTINATARIOS &w)
{
    QStringList out;
    for (int r = 0; r < w.model()->rowCount(); ++r)
        out << w.model()->rowAt(r).NOME;
    return out;
}

// Returns -1 when no row has that NOME, so cell() yields an invalid QVariant rather than reading a
// bad index.
int rowOf(TKESTA_DESTINATARIOS &w, const QString &name)
{
    for (int r = 0; r < w.model()->rowCount(); ++r) {
        if (w.model()->rowAt(r).NOME == name)
            return r;
    }
    return -1;
}

// Reads one cell of the named recipient for the given role; DisplayRole by default, ForegroundRole
// for the row colours.
QVariant cell(TKESTA_DESTINATARIOS &w, const QString &name, int column, int role = Qt::DisplayRole)
{
    const int r = rowOf(w, name);
    return r < 0 ? QVariant() : w.model()->data(w.model()->index(r, column), role);
}

void clickRadio(QWidget *w, const QString &name)
{
    // QVERIFY returns from this void helper on failure, so the click is skipped and the test is
    // marked failed.
    auto *b = child<QRadioButton>(w, name);
    QVERIFY(b);
    // Clicks four pixels from the left edge at half height, not at the widget centre.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(4, b->height() / 2));
}

void saveScreenshot(QWidget *w, const QString &file)
{
    // Falls back to the system temporary folder when no build folder is configured.
    const QString dir = test::buildDir().isEmpty() ? QDir::tempPath() : test::buildDir();
    QVERIFY(w->grab().save(dir + QLatin1Char('/') + file));
}

// A world with a database, a certificate store in the test's data folder and passwords answered by
// `password` (changeable by the test).
struct World
{
    // Members start in declaration order: the fixture first, then the clock, then the ScopedClock
    // that takes its address, and ctx last.
    World()
        : clock(QDateTime(kToday, QTime(10, 0)))
        , scoped(&clock)
    {
        // The source reads `password` on every request, not once, so a test can change
        // world.password before an import and that new value is the answer.
        passwords = std::make_shared<companies::SessionPasswordSource>(
            [this](const companies::PasswordRequest &) -> std::optional<QString> { return password; });
        // ctx is created only when the fixture opened its database; tests call KESTA_REQUIRE_DB
        // before they touch world.ctx.
        if (fx.ok())
            ctx = std::make_unique<AppContext>(fx.dm(), passwords);
    }
    // Imports a test certificate file with the shared test password. On failure it logs the error
    // text and returns a default CertificateInfo, which callers detect with isNull().
    companies::CertificateInfo import(const QString &name)
    {
        auto r = ctx->store().importPkcs12(test::testCert(name), QLatin1String(test::kTestCertPassword));
        if (!r)
            qWarning("import %s: %s", qPrintable(name), qPrintable(r.error().fullText()));
        return r ? *r : companies::CertificateInfo {};
    }

    test::DbFixture fx;
    FixedClock clock;
    ScopedClock scoped;
    QString password = QString::fromLatin1(test::kTestCertPassword);
    std::shared_ptr<companies::SessionPasswordSource> passwords;
    std::unique_ptr<AppContext> ctx;
};

// CPFCNPJ of the recipient seeded to expire on kToday, and the recipient of both seeded notes.
constexpr qint64 kHoje = 11111111000191LL;

// Recipients around kToday: expiring today, at +30 and +31 days, expired yesterday, inactive,
// expired and inactive, and one with CPFCNPJ 0.
void seedRecipients(db::Connection &c)
{
    // The fourth argument is "AB" plus the last three digits of the number, e.g. kHoje gives
    // "AB191" and 0 gives "AB0". Rows are inserted active and then set to ATIVO = 'N' when `ativo`
    // is false.
    const auto add = [&](qint64 n, const QString &name, int days, bool ativo) {
        QVERIFY(test::DbFixture::addRecipient(c, n, name, QStringLiteral("AB") + QString::number(n % 1000), kToday.addDays(days)).ok());
        if (!ativo)
            QVERIFY(c.exec(QStringLiteral("UPDATE EMITENTE_DESTINATARIO SET ATIVO = 'N' WHERE CPFCNPJ = ?"), { n }).ok());
    };
    add(kHoje, QStringLiteral("HOJE"), 0, true);
    add(22222222000191LL, QStringLiteral("MAIS30"), 30, true);
    add(33333333000191LL, QStringLiteral("MAIS31"), 31, true);
    add(44444444000191LL, QStringLiteral("ONTEM"), -1, true);
    add(11144477735LL, QStringLiteral("INATIVO"), 100, false);
    add(66666666000191LL, QStringLiteral("VENCIDO INATIVO"), -10, false);
    // This row is never expected in any filter result, including the unfiltered one, so the grid
    // leaves out the CPFCNPJ 0 row.
    add(0, QStringLiteral("ZERO"), 100, true);
    // Two notes of two issuers for HOJE.
    QVERIFY(test::insertNote(c, kHoje, test::noteKey(11222333000181LL, 1),
                             { { QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(123456)) } })
                .ok());
    // The second note overrides CPFCNPJ with a second issuer. The grid then counts two notes and
    // two issuers for HOJE, and a total of 123456 + 100 = 123556 cents, shown as "1.235,56".
    QVERIFY(test::insertNote(c, kHoje, test::noteKey(22333444000155LL, 2),
                             { { QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(22333444000155LL)) },
                               { QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(100)) } })
                .ok());
}

} // namespace

class TestDestinatarios : public QObject
{
    Q_OBJECT
private slots:
    // Runs before each test function; every check of MessageBox::asked() therefore sees only
    // messages from the current test.
    void init()
    {
        MessageBox::setTestMode(true);
        MessageBox::clearAsked();
    }
    void filters_data();
    void filters();
    void coloursCountsAndSort();
    void editWindow();
    void informaUF_data();
    void informaUF();
    void dialogListsValidCertificates();
    void dialogExpiryDayAndPosition();
    void mainCertificateChoice();
    void carregaCertificadoPrincipal();
    void searchAndImportFromRegistry_data();
    void searchAndImportFromRegistry();
    void screenshots();
};

// Each row gives the certificate radio button, the situation radio button, and the names the grid
// must list. rgCertificado2 and rgSituacao2 are the defaults, which filters() asserts.
void TestDestinatarios::filters_data()
{
    QTest::addColumn<QString>("certificado");
    QTest::addColumn<QString>("situacao");
    QTest::addColumn<QStringList>("expected");

    const QStringList all = { QStringLiteral("HOJE"),  QStringLiteral("MAIS30"),  QStringLiteral("MAIS31"),
                              QStringLiteral("ONTEM"), QStringLiteral("INATIVO"), QStringLiteral("VENCIDO INATIVO") };
    // Defaults list every seeded recipient except ZERO.
    QTest::newRow("todos") << "rgCertificado2"
                           << "rgSituacao2" << all;
    // ONTEM (-1 day) and VENCIDO INATIVO (-10 days) are before kToday; HOJE (0 days) is not
    // counted as expired.
    QTest::newRow("vencido: not today's") << "rgCertificado0"
                                          << "rgSituacao2" << QStringList { QStringLiteral("ONTEM"), QStringLiteral("VENCIDO INATIVO") };
    // The window includes both ends: 0 and +30 days are listed, +31 is not, and expired rows are
    // excluded.
    QTest::newRow("a vencer: today to +30") << "rgCertificado1"
                                            << "rgSituacao2" << QStringList { QStringLiteral("HOJE"), QStringLiteral("MAIS30") };
    QTest::newRow("ativos") << "rgCertificado2"
                            << "rgSituacao0"
                            << QStringList { QStringLiteral("HOJE"), QStringLiteral("MAIS30"), QStringLiteral("MAIS31"),
                                             QStringLiteral("ONTEM") };
    QTest::newRow("inativos") << "rgCertificado2"
                              << "rgSituacao1" << QStringList { QStringLiteral("INATIVO"), QStringLiteral("VENCIDO INATIVO") };
    // The two filters combine as an intersection: expired rows that are also inactive.
    QTest::newRow("vencido e inativo") << "rgCertificado0"
                                       << "rgSituacao1" << QStringList { QStringLiteral("VENCIDO INATIVO") };
}

void TestDestinatarios::filters()
{
    QFETCH(QString, certificado);
    QFETCH(QString, situacao);
    QFETCH(QStringList, expected);
    // A fresh World per data row, so each row seeds its own database.
    World world;
    KESTA_REQUIRE_DB(world.fx);
    seedRecipients(world.fx.conn());

    TKESTA_DESTINATARIOS w(*world.ctx);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(child<QRadioButton>(&w, QStringLiteral("rgCertificado2"))->isChecked());
    QVERIFY(child<QRadioButton>(&w, QStringLiteral("rgSituacao2"))->isChecked());
    // Clicks in a fixed order, certificate filter first, then situation; the radio groups are
    // independent.
    clickRadio(&w, certificado);
    clickRadio(&w, situacao);
    QStringList got = listed(w);
    // Both lists are sorted so the check ignores the grid's row order.
    got.sort();
    expected.sort();
    QCOMPARE(got, expected);
    // The filter survives a refresh of the list.
    w.AtualizaLista();
    got = listed(w);
    got.sort();
    QCOMPARE(got, expected);
}

void TestDestinatarios::coloursCountsAndSort()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    seedRecipients(world.fx.conn());
    TKESTA_DESTINATARIOS w(*world.ctx);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.windowTitle(), QStringLiteral("Destinatários"));

    const QColor grey(128, 128, 128), red(255, 0, 0);
    // An active recipient that has not expired gets no foreground role at all (invalid QVariant),
    // not an explicit colour.
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColNome, Qt::ForegroundRole), QVariant());
    QCOMPARE(cell(w, QStringLiteral("ONTEM"), DestinatariosModel::ColNome, Qt::ForegroundRole).value<QColor>(), red);
    QCOMPARE(cell(w, QStringLiteral("INATIVO"), DestinatariosModel::ColUF, Qt::ForegroundRole).value<QColor>(), grey);
    // Red wins over grey: a recipient that is both expired and inactive is shown red.
    QCOMPARE(cell(w, QStringLiteral("VENCIDO INATIVO"), DestinatariosModel::ColCpfCnpj, Qt::ForegroundRole).value<QColor>(), red);

    // The mask follows the digit count: the 14-digit number gets the CNPJ mask, the 11-digit one
    // below gets the CPF mask.
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColCpfCnpj).toString(), QStringLiteral("11.111.111/0001-91"));
    QCOMPARE(cell(w, QStringLiteral("INATIVO"), DestinatariosModel::ColCpfCnpj).toString(), QStringLiteral("111.444.777-35"));
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColValidade).toString(), kToday.toString(QStringLiteral("dd/MM/yyyy")));
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColQtd).toString(), QStringLiteral("2"));
    // Cent total 123456 + 100 = 123556, shown with '.' for thousands and ',' for decimals.
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColTotal).toString(), QStringLiteral("1.235,56"));
    QCOMPARE(cell(w, QStringLiteral("HOJE"), DestinatariosModel::ColEmit).toString(), QStringLiteral("2"));
    QCOMPARE(cell(w, QStringLiteral("MAIS30"), DestinatariosModel::ColQtd).toString(), QStringLiteral("0"));
    QCOMPARE(cell(w, QStringLiteral("MAIS30"), DestinatariosModel::ColEmit).toString(), QStringLiteral("0"));
    // With no notes the count columns show "0" but the total column stays empty.
    QCOMPARE(cell(w, QStringLiteral("MAIS30"), DestinatariosModel::ColTotal).toString(), QString());

    // Title clicks: ascending, then descending, on the expiry date.
    auto *grid = child<QTableView>(&w, QStringLiteral("dbgDestinatarios"));
    auto *header = grid->horizontalHeader();
    // Clicks five pixels into the column's header section, at half the header height.
    const auto clickTitle = [&](int column) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                          QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
    };
    clickTitle(DestinatariosModel::ColValidade);
    // Ascending by expiry: VENCIDO INATIVO (-10 days) comes first and INATIVO (+100 days) last.
    QCOMPARE(listed(w).first(), QStringLiteral("VENCIDO INATIVO"));
    QCOMPARE(listed(w).last(), QStringLiteral("INATIVO"));
    // The sorted column's header is marked with a bold font.
    QVERIFY(w.model()->headerData(DestinatariosModel::ColValidade, Qt::Horizontal, Qt::FontRole).value<QFont>().bold());
    // A second click on the same title reverses the order, so the +100 day row comes first.
    clickTitle(DestinatariosModel::ColValidade);
    QCOMPARE(listed(w).first(), QStringLiteral("INATIVO"));

    // Esc closes the window.
    key(grid, Qt::Key_Escape);
    QVERIFY(!w.isVisible());
}

void TestDestinatarios::editWindow()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    seedRecipients(world.fx.conn());
    TKESTA_DESTINATARIOS w(*world.ctx);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *grid = child<QTableView>(&w, QStringLiteral("dbgDestinatarios"));
    const int row = rowOf(w, QStringLiteral("MAIS30"));
    QVERIFY(row >= 0);
    // Column 1 holds the name cell; the double click below and "Editar" both act on the current
    // row.
    grid->setCurrentIndex(w.model()->index(row, 1));

    // Save with no UF: "Informe a UF", the window stays; then "EX", inactive, F5.
    bool checked = false;
    // Registered before the double click, because the click opens the dialog with exec() and does
    // not return until it closes.
    whenModal<TKESTA_CAD_EMITENTES_DESTINATARIOS>([&](TKESTA_CAD_EMITENTES_DESTINATARIOS *d) {
        QCOMPARE(d->windowTitle(), QStringLiteral("Cadastro de Destinatários"));
        // The edit field shows the number masked as a CNPJ.
        QCOMPARE(child<QLineEdit>(d, QStringLiteral("edtCpfCnpj"))->text(), QStringLiteral("22.222.222/0001-91"));
        QVERIFY(child<QLineEdit>(d, QStringLiteral("edtNome"))->isReadOnly());
        auto *uf = child<QComboBox>(d, QStringLiteral("cbUF"));
        // The edit dialog lists 28 UFs, including "EX". The UF prompt in informaUF lists 27 and
        // has no "EX".
        QCOMPARE(uf->count(), 28);
        QCOMPARE(uf->currentText(), QStringLiteral("SP"));
        QVERIFY(child<QCheckBox>(d, QStringLiteral("chkAtivo"))->isChecked());
        // Index -1 leaves no UF chosen; saving must then show "Informe a UF" and keep the dialog
        // open.
        uf->setCurrentIndex(-1);
        QTest::mouseClick(child<QPushButton>(d, QStringLiteral("btnSalvar")), Qt::LeftButton);
        QCOMPARE(lastTexts(), QStringList { QStringLiteral("Informe a UF") });
        QVERIFY(d->isVisible());
        uf->setCurrentText(QStringLiteral("EX"));
        child<QCheckBox>(d, QStringLiteral("chkAtivo"))->setChecked(false);
        auto *ciencia = child<QCheckBox>(d, QStringLiteral("chkCienciaAutomatica"));
        // Automatic ciência starts enabled and unchecked for this recipient; checking it must be
        // stored through DfeControlStore.
        QVERIFY(ciencia->isEnabled() && !ciencia->isChecked());
        ciencia->setChecked(true);
        // F5 saves; the database checks after the dialog closes confirm that.
        key(d, Qt::Key_F5);
        checked = true;
    });
    // A real double click: press and release, then the double-click event.
    const QPoint at = grid->visualRect(w.model()->index(row, 1)).center();
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, at);
    QVERIFY(checked);
    // Reads the row straight from the table, so the check does not depend on the window's model.
    auto stored = world.fx.conn().query(QStringLiteral("SELECT UF, ATIVO FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = '22222222000191'"));
    QVERIFY(stored.ok());
    // Values are trimmed, so padding on fixed-width columns does not affect the comparison.
    QCOMPARE(stored->value(0, QStringLiteral("UF")).toString().trimmed(), QStringLiteral("EX"));
    QCOMPARE(stored->value(0, QStringLiteral("ATIVO")).toString().trimmed(), QStringLiteral("N"));
    QCOMPARE(db::DfeControlStore(world.fx.conn()).autoCiencia(test::doc(22222222000191)).value(), true);
    // The list was read again: the row is now grey.
    QCOMPARE(cell(w, QStringLiteral("MAIS30"), DestinatariosModel::ColUF).toString(), QStringLiteral("EX"));
    // Now inactive and 30 days from expiry, the row takes the grey used for inactive recipients.
    QCOMPARE(cell(w, QStringLiteral("MAIS30"), DestinatariosModel::ColNome, Qt::ForegroundRole).value<QColor>(), QColor(128, 128, 128));

    // "Editar", change things, Esc: nothing is stored.
    grid->setCurrentIndex(w.model()->index(rowOf(w, QStringLiteral("MAIS30")), 1));
    checked = false;
    // The dialog must open with the values saved above, including the ciência flag, before they
    // are changed and dropped with Esc.
    whenModal<TKESTA_CAD_EMITENTES_DESTINATARIOS>([&](TKESTA_CAD_EMITENTES_DESTINATARIOS *d) {
        QCOMPARE(child<QComboBox>(d, QStringLiteral("cbUF"))->currentText(), QStringLiteral("EX"));
        child<QComboBox>(d, QStringLiteral("cbUF"))->setCurrentText(QStringLiteral("RJ"));
        child<QCheckBox>(d, QStringLiteral("chkAtivo"))->setChecked(true);
        QVERIFY(child<QCheckBox>(d, QStringLiteral("chkCienciaAutomatica"))->isChecked());
        child<QCheckBox>(d, QStringLiteral("chkCienciaAutomatica"))->setChecked(false);
        key(d, Qt::Key_Escape);
        checked = true;
    });
    // The "Editar" button opens the same dialog for the current row.
    QTest::mouseClick(w.btnEditar, Qt::LeftButton);
    QVERIFY(checked);
    stored = world.fx.conn().query(QStringLiteral("SELECT UF, ATIVO FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = '22222222000191'"));
    QCOMPARE(stored->value(0, QStringLiteral("UF")).toString().trimmed(), QStringLiteral("EX"));
    QCOMPARE(stored->value(0, QStringLiteral("ATIVO")).toString().trimmed(), QStringLiteral("N"));
    // After Esc the shared dataset is back in Browse state, so no edit is left pending.
    QCOMPARE(world.fx.dm().cdsEMIT_DEST.state(), db::DataSet::State::Browse);
    // Esc leaves the stored automatic ciência flag as it was too.
    QCOMPARE(db::DfeControlStore(world.fx.conn()).autoCiencia(test::doc(22222222000191)).value(), true);
}

void TestDestinatarios::informaUF_data()
{
    QTest::addColumn<QString>("choose");
    // The way the dialog is closed is chosen per row: 0 presses Enter, 1 presses Esc, 2 clicks OK.
    QTest::addColumn<int>("how"); // 0 Enter, 1 Esc, 2 click OK
    QTest::addColumn<QString>("expected");
    QTest::newRow("enter") << "MG" << 0 << "MG";
    QTest::newRow("ok button") << "TO" << 2 << "TO";
    // Esc still yields a value, the empty string, not std::nullopt.
    QTest::newRow("esc") << "MG" << 1 << "";
    // OK with no UF chosen also yields an empty string.
    QTest::newRow("ok with nothing chosen") << "" << 2 << "";
}

// Needs no World: InformaUF works only from the two strings it is given.
void TestDestinatarios::informaUF()
{
    QFETCH(QString, choose);
    QFETCH(int, how);
    QFETCH(QString, expected);
    bool seen = false;
    whenModal<TForm1>([&](TForm1 *d) {
        QCOMPARE(d->windowTitle(), QStringLiteral("UF Destinatário"));
        QCOMPARE(child<QLabel>(d, QStringLiteral("lbCpfCnpj"))->text(), QStringLiteral("11.222.333/0001-81"));
        QVERIFY(child<QLabel>(d, QStringLiteral("lbRazaoSocial"))->font().bold());
        auto *uf = child<QComboBox>(d, QStringLiteral("cbUF"));
        QCOMPARE(uf->count(), 27);
        QCOMPARE(uf->findText(QStringLiteral("EX")), -1);
        // The prompt opens with nothing chosen, so accepting it straight away gives "".
        QCOMPARE(uf->currentIndex(), -1);
        if (!choose.isEmpty())
            uf->setCurrentText(choose);
        if (how == 0)
            key(uf, Qt::Key_Return);
        else if (how == 1)
            key(uf, Qt::Key_Escape);
        else
            QTest::mouseClick(child<QPushButton>(d, QStringLiteral("btnOK")), Qt::LeftButton);
        seen = true;
    });
    // Called with a null parent; the modal handler above answers the dialog while this call
    // blocks.
    const std::optional<QString> answer = InformaUF(nullptr, QStringLiteral("11.222.333/0001-81"), QStringLiteral("EMPRESA TESTE LTDA"));
    QVERIFY(seen);
    // Every data row expects a value; cancelling shows up as an empty string.
    QVERIFY(answer.has_value());
    QCOMPARE(*answer, expected);
}

void TestDestinatarios::dialogListsValidCertificates()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    const auto ecnpj = world.import(QStringLiteral("ecnpj.pfx"));
    const auto ecpf = world.import(QStringLiteral("ecpf.pfx"));
    const auto bank = world.import(QStringLiteral("bank.pfx"));
    const auto expired = world.import(QStringLiteral("ecnpj-expired.pfx"));
    QVERIFY(!ecnpj.isNull() && !ecpf.isNull() && !bank.isNull() && !expired.isNull());
    // Moves the clock from kToday to the real current time, so "only valid" judges the imported
    // test certificates against now.
    world.clock.set(QDateTime::currentDateTime());

    // Opened with serial "0": no certificate is active, so the first row is selected.
    TKESTA_SELECIONA_CERTIFICADO d(world.ctx->store(), QStringLiteral("0"));
    QCOMPARE(d.windowTitle(), QStringLiteral("Certificado Digital"));
    QVERIFY(d.chkApenasValidos->isChecked());
    QStringList serials;
    for (const CertificadoRow &r : d.rows())
        serials << r.SERIE;
    // With "only valid" checked, the bank certificate and the expired one are left out; the
    // remaining rows come in serial order.
    QCOMPARE(serials, (QStringList { ecnpj.serial, ecpf.serial })); // serial order; no bank, no expired
    QCOMPARE(d.selectedSerial(), ecnpj.serial); // no active one: the first row
    const CertificadoRow &first = d.rows().first();
    QCOMPARE(first.NOME, QStringLiteral("EMPRESA TESTE LTDA"));
    // ME shows the document type and the masked number; the CPF certificate at index 1 gets the
    // CPF mask.
    QCOMPARE(first.ME, QStringLiteral("CNPJ: 11.222.333/0001-81"));
    QCOMPARE(first.UF, QStringLiteral("UF: SP"));
    QCOMPARE(first.VALIDADE, QStringLiteral("Válido até: ") + ecnpj.notAfter.date().toString(QStringLiteral("dd/MM/yyyy")));
    QCOMPARE(d.rows()[1].ME, QStringLiteral("CPF: 111.444.777-35"));
    QCOMPARE(d.lbSerie->text(), QStringLiteral("Série: ") + ecnpj.serial);
    QCOMPARE(d.lbSubject->text(), ecnpj.subject);

    // Cleared: every certificate, the bank's with no number.
    d.chkApenasValidos->click();
    QCOMPARE(d.rows().size(), 4);
    bool bankSeen = false;
    for (const CertificadoRow &r : d.rows()) {
        if (r.SERIE == bank.serial) {
            bankSeen = true;
            // The bank certificate carries no CPF or CNPJ, so its ME is a CPF mask filled with
            // zeros.
            QCOMPARE(r.ME, QStringLiteral("000.000.000-00"));
        }
    }
    QVERIFY(bankSeen);
    // The visible list and rows() must agree in count.
    QCOMPARE(d.lstCertificados->count(), 4);
}

void TestDestinatarios::dialogExpiryDayAndPosition()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    const auto ecnpj = world.import(QStringLiteral("ecnpj.pfx"));
    const auto ecpf = world.import(QStringLiteral("ecpf.pfx"));
    QVERIFY(!ecnpj.isNull() && !ecpf.isNull());

    // On the day it expires (late in the day) it is still listed; the day after it is not.
    world.clock.set(QDateTime(ecnpj.notAfter.date(), QTime(23, 59)));
    {
        // An empty active serial makes the dialog start without a preselected certificate.
        TKESTA_SELECIONA_CERTIFICADO d(world.ctx->store(), QString());
        QVERIFY(d.locateSerial(ecnpj.serial));
    }
    world.clock.set(QDateTime(ecnpj.notAfter.date().addDays(1), QTime(0, 1)));
    {
        TKESTA_SELECIONA_CERTIFICADO d(world.ctx->store(), QString());
        QVERIFY(!d.locateSerial(ecnpj.serial));
    }

    // Opens on the active certificate, also after the box is toggled.
    world.clock.set(QDateTime::currentDateTime());
    // The active serial is stored in lower case; the dialog must still find it and report the
    // serial as the store lists it.
    world.ctx->certificates().setSerial(ecpf.serial.toLower());
    bool seen = false;
    whenModal<TKESTA_SELECIONA_CERTIFICADO>([&](TKESTA_SELECIONA_CERTIFICADO *d) {
        QCOMPARE(d->selectedSerial(), ecpf.serial);
        // Toggling the box reloads the rows but keeps the active certificate selected.
        d->chkApenasValidos->click();
        QCOMPARE(d->selectedSerial(), ecpf.serial);
        key(d->lstCertificados, Qt::Key_Escape);
        seen = true;
    });
    // With false, the dialog opens on the current active serial; Esc gives std::nullopt and that
    // serial stays unchanged.
    QCOMPARE(SelecionaCertificado(nullptr, *world.ctx, false), std::nullopt);
    QVERIFY(seen);
    // Cancelled: the active serial is what it was; with Clear it becomes "0" first.
    QCOMPARE(world.ctx->certificates().serial(), ecpf.serial);
    whenModal<TKESTA_SELECIONA_CERTIFICADO>([&](TKESTA_SELECIONA_CERTIFICADO *d) {
        QCOMPARE(d->selectedSerial(), ecnpj.serial); // nothing active: first row
        QTest::mouseClick(d->btnCancelar, Qt::LeftButton);
    });
    // With true, the active serial is set to "0" before the dialog opens, so it starts on the
    // first row. Cancelling then leaves "0" in place.
    QCOMPARE(SelecionaCertificado(nullptr, *world.ctx, true), std::nullopt);
    QCOMPARE(world.ctx->certificates().serial(), QStringLiteral("0"));
}

void TestDestinatarios::mainCertificateChoice()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    const auto ecnpj = world.import(QStringLiteral("ecnpj.pfx"));
    const auto bank = world.import(QStringLiteral("bank.pfx"));
    QVERIFY(!ecnpj.isNull() && !bank.isNull());
    world.clock.set(QDateTime::currentDateTime());

    // The bank certificate names nobody: the dialog closes as cancelled, nothing is stored, but its
    // serial stays active.
    whenModal<TKESTA_SELECIONA_CERTIFICADO>([&](TKESTA_SELECIONA_CERTIFICADO *d) {
        // The bank certificate appears only once the box is unchecked.
        d->chkApenasValidos->click();
        QVERIFY(d->locateSerial(bank.serial));
        key(d->lstCertificados, Qt::Key_Return);
    });
    // Choosing a certificate with no CPF or CNPJ returns std::nullopt and writes no "CERT"
    // parameter, yet the active serial is switched to it.
    QCOMPARE(CertificadoDigital(nullptr, *world.ctx), std::nullopt);
    QVERIFY(world.fx.dm().LeParametro(QStringLiteral("CERT")).isEmpty());
    QCOMPARE(world.ctx->certificates().serial(), bank.serial);

    // The company certificate, by double click: stored in "CERT", active, and the label's four lines.
    whenModal<TKESTA_SELECIONA_CERTIFICADO>([&](TKESTA_SELECIONA_CERTIFICADO *d) {
        QVERIFY(d->locateSerial(ecnpj.serial));
        QListWidget *list = d->lstCertificados;
        // Uses the current item's rectangle, which locateSerial just set, as the double-click
        // point.
        const QPoint at = list->visualItemRect(list->currentItem()).center();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
    });
    // A successful choice stores the serial in "CERT", makes it active, loads it, and returns the
    // four-line label.
    const std::optional<QString> label = CertificadoDigital(nullptr, *world.ctx);
    QVERIFY(label.has_value());
    QCOMPARE(world.fx.dm().LeParametro(QStringLiteral("CERT")), ecnpj.serial);
    QCOMPARE(world.ctx->certificates().serial(), ecnpj.serial);
    QVERIFY(world.ctx->certificates().isLoaded());
    const QStringList lines = label->split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA"));
    QCOMPARE(lines[1], QStringLiteral("    Cpf/Cnpj: 11.222.333/0001-81"));
    QCOMPARE(lines[3], QStringLiteral("    UF: SP"));
}

void TestDestinatarios::carregaCertificadoPrincipal()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    const auto ecnpj = world.import(QStringLiteral("ecnpj.pfx"));
    QVERIFY(!ecnpj.isNull());
    db::DmNota &dm = world.fx.dm();

    // No row: serial "0", empty label.
    world.ctx->certificates().setSerial(ecnpj.serial);
    // With no stored parameter the result is an empty string, not std::nullopt.
    QCOMPARE(CarregaCertificadoPrincipal(nullptr, *world.ctx), std::optional<QString>(QString()));
    QCOMPARE(world.ctx->certificates().serial(), QStringLiteral("0"));
    // Blanks: the same.
    QVERIFY(dm.GravaParametro(QStringLiteral("CERT"), QStringLiteral("   ")).ok());
    QCOMPARE(CarregaCertificadoPrincipal(nullptr, *world.ctx), std::optional<QString>(QString()));
    QCOMPARE(world.ctx->certificates().serial(), QStringLiteral("0"));
    // A certificate no longer installed: silent, the label keeps its text.
    QVERIFY(dm.GravaParametro(QStringLiteral("CERT"), QStringLiteral("DEADBEEF01")).ok());
    // An unknown serial returns std::nullopt, which leaves the caller's label text unchanged, and
    // shows no message box.
    QCOMPARE(CarregaCertificadoPrincipal(nullptr, *world.ctx), std::nullopt);
    QVERIFY(MessageBox::asked().isEmpty());
    // The stored one loads and gives the label.
    QVERIFY(dm.GravaParametro(QStringLiteral("CERT"), ecnpj.serial).ok());
    // A stored, installed serial loads the certificate and returns the label, its first line
    // naming the certificate owner.
    const auto label = CarregaCertificadoPrincipal(nullptr, *world.ctx);
    QVERIFY(label.has_value());
    QVERIFY(label->startsWith(QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA\n")));
    QVERIFY(world.ctx->certificates().isLoaded());
}

void TestDestinatarios::searchAndImportFromRegistry_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    // Substring the critical message must contain when the import fails; an empty value means the
    // import must succeed.
    QTest::addColumn<QString>("error"); // a part of the message; empty when the import works
    QTest::newRow("modern") << "ecnpj.pfx"
                            << "1234"
                            << "";
    QTest::newRow("legacy") << "ecnpj-legacy.pfx"
                            << "1234"
                            << "";
    QTest::newRow("wrong password") << "ecnpj.pfx"
                                    << "4321"
                                    << "enha";
    // A file that is not PKCS#12 must fail with a message that names the format.
    QTest::newRow("not pkcs12") << "not-pkcs12.pfx"
                                << "1234"
                                << "PKCS#12";
    QTest::newRow("no key") << "nokey.pfx"
                            << "1234"
                            << "chave privada";
}

void TestDestinatarios::searchAndImportFromRegistry()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, error);
    World world;
    KESTA_REQUIRE_DB(world.fx);
    // Already in the store: an expired and a renewed certificate of one company, and a person's.
    const auto renewed = world.import(QStringLiteral("ecnpj-renewed.pfx"));
    QVERIFY(!world.import(QStringLiteral("ecnpj-expired.pfx")).isNull());
    QVERIFY(!world.import(QStringLiteral("ecpf.pfx")).isNull());

    TKESTA_DESTINATARIOS w(*world.ctx);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // No recipients are seeded, so the grid starts empty.
    QCOMPARE(w.model()->rowCount(), 0);
    QTest::mouseClick(w.btnProcuraCertificados, Qt::LeftButton);
    // The first search adds two rows: the company once, though two of its certificates are stored,
    // and the person.
    QCOMPARE(w.statusText(), QStringLiteral("2 Certificado(s) incluído(s)"));
    QCOMPARE(w.model()->rowCount(), 2);
    // For the company, the row takes the expiry of the renewed certificate, the later of its two.
    QCOMPARE(cell(w, QStringLiteral("EMPRESA TESTE LTDA"), DestinatariosModel::ColValidade).toString(),
             renewed.notAfter.date().toString(QStringLiteral("dd/MM/yyyy")));
    QTest::mouseClick(w.btnProcuraCertificados, Qt::LeftButton);
    // A second search adds nothing, so existing recipients are not added again.
    QCOMPARE(w.statusText(), QStringLiteral("0 Certificado(s) incluído(s)"));

    // Import from the registry (the file dialog answered by the test).
    const auto before = world.ctx->store().list();
    QVERIFY(before.ok());
    // The password source now answers with this row's password.
    world.password = password;
    // The file chooser hook is replaced, so no file dialog opens and the row's test file is used.
    w.chooseCertificateFile = [&](QWidget *) { return test::testCert(file); };
    MessageBox::clearAsked();
    QTest::mouseClick(w.btnImportarCertificado, Qt::LeftButton);
    const auto after = world.ctx->store().list();
    QVERIFY(after.ok());
    // Exactly one message box per import, whether it succeeds or fails.
    QCOMPARE(MessageBox::asked().size(), 1);
    const QString text = MessageBox::asked().first().text;
    if (error.isEmpty()) {
        QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Information);
        QVERIFY2(text.startsWith(QStringLiteral("Certificado importado: EMPRESA TESTE LTDA")), qPrintable(text));
        QCOMPARE(after->size(), before->size() + 1);
        // The registry ran the search: the company keeps the certificate that expires last.
        QCOMPARE(w.statusText(), QStringLiteral("0 Certificado(s) incluído(s)"));
        QCOMPARE(w.model()->rowCount(), 2);
    } else {
        QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Critical);
        QVERIFY2(text.contains(error), qPrintable(text));
        QCOMPARE(after->size(), before->size());
        QCOMPARE(w.model()->rowCount(), 2);
        // The failure message must not contain the password that was used.
        QVERIFY(!text.contains(password)); // no secret in what the user is shown
    }
}

void TestDestinatarios::screenshots()
{
    World world;
    KESTA_REQUIRE_DB(world.fx);
    seedRecipients(world.fx.conn());
    QVERIFY(!world.import(QStringLiteral("ecnpj.pfx")).isNull());
    QVERIFY(!world.import(QStringLiteral("ecpf.pfx")).isNull());
    QVERIFY(!world.import(QStringLiteral("bank.pfx")).isNull());
    TKESTA_DESTINATARIOS w(*world.ctx);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    saveScreenshot(&w, QStringLiteral("destinatarios.png"));

    // The clock moves to the current time before the certificate dialog is built, as in the other
    // dialog tests.
    world.clock.set(QDateTime::currentDateTime());
    TKESTA_SELECIONA_CERTIFICADO d(world.ctx->store(), QStringLiteral("0"));
    d.chkApenasValidos->click();
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    saveScreenshot(&d, QStringLiteral("seleciona_certificado.png"));
    // With the box unchecked, all three imported certificates are listed, the bank one included.
    QVERIFY(d.lstCertificados->count() == 3);
}

// Creates the QApplication and runs every private slot of TestDestinatarios, calling init() before
// each one.
QTEST_MAIN(TestDestinatarios)
#include "tst_destinatarios.moc"
