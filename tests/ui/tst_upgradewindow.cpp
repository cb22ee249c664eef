/*
 * Drives the database upgrade window against databases built at a given version. The window gets a
 * connector plus restart and quit callbacks. Here these only record into Ending, so nothing really
 * restarts or exits. MessageBox runs in test mode and records every box in asked(), which is
 * emptied after each test. In automatic mode the upgrade starts when the window is shown. In
 * manual mode it waits for the "Atualizar" button.
 */
#include "support/dbfixture.h"
#include "database/schema.h"

#include "common/clock.h"
#include "database/upgrader.h"
#include "ui/messagebox.h"
#include "ui/upgradewindow.h"

#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using kesta::ui::MessageBox;
using kesta::ui::TfrmAtualizaBD;
namespace db = kesta::db;

namespace {

// What ended the window's run.
struct Ending
{
    // restarts counts restart calls, and quits keeps each exit code passed, in order.
    int restarts = 0;
    QList<int> quits;
    // True once either callback has fired; the QTRY waits poll this.
    bool done() const { return restarts > 0 || !quits.isEmpty(); }
};

void watch(TfrmAtualizaBD &w, Ending &e)
{
    // Both callbacks hold e by reference, so e must outlive any call from w.
    w.setRestart([&e] { ++e.restarts; });
    w.setQuit([&e](int code) { e.quits << code; });
}

TfrmAtualizaBD::Connector connectorFor(const db::ConnectionParams &params)
{
    // Copies params into the lambda, so the connector stays valid after the caller's value is
    // gone.
    return [params] { return db::Upgrader::connect(params); };
}

int storedVersion(const db::ConnectionParams &params)
{
    auto c = db::Connection::open(params);
    if (!c)
        return -1;
    auto v = c.value()->scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'DB_VERSION'"));
    return v ? v->toString().trimmed().toInt() : -1;
}

} // namespace

class TestUpgradeWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void texts();
    void automaticFrom1000RestartsWithoutMessage();
    void manualModeAnnouncesRestart();
    void lotePresentWritesErrorFileAndEnds();
    void currentDatabaseClosesAtOnce();
    void noConnectionShowsMessage();
};

void TestUpgradeWindow::initTestCase()
{
    // Boxes are recorded instead of waiting for a user, so the tests never block.
    MessageBox::setTestMode(true);
}

void TestUpgradeWindow::cleanup()
{
    // Runs after each test, so every test's asked() starts empty.
    MessageBox::clearAsked();
}

void TestUpgradeWindow::texts()
{
    kesta::test::DbFixture fx(1008);
    KESTA_REQUIRE_DB(fx);
    TfrmAtualizaBD w(connectorFor(fx.params()));
    Ending e;
    watch(w, e);
    QVERIFY(w.isConnected());
    QCOMPARE(w.windowTitle(), QStringLiteral("Atualizador de Bancos de Dados "));
    QVERIFY(w.findChild<QLabel *>(QStringLiteral("lbStatusConversao")));
    QCOMPARE(w.findChild<QLabel *>(QStringLiteral("lbStatusConversao"))->text(), QStringLiteral("Status da Conversão:"));
    QCOMPARE(w.btnAtualizar->text(), QStringLiteral("Atualizar"));
    QVERIFY(w.Status->isReadOnly());
    QVERIFY(QFontInfo(w.Status->font()).fixedPitch());
    // Manual by default.
    QVERIFY(!w.Automatic);
    w.show();
    QCOMPARE(w.iVersaoDados, 1008);
    QCOMPARE(w.lbConversao->text(), QStringLiteral("Convertendo sua versão (1008) para a versão atual (%1)").arg(kesta::db::kCurrentVersion));
    // On a database server the shown path need not end with the file name.
    QVERIFY(w.lbBanco->text().endsWith(QStringLiteral("KESTA.fdb")) || fx.onServer());
    QTest::qWait(20);
    // After a short wait nothing has ended, since only the button starts a manual upgrade.
    QVERIFY(!e.done()); // not automatic: waits for "Atualizar"
    QVERIFY(w.Status->toPlainText().isEmpty());
}

void TestUpgradeWindow::automaticFrom1000RestartsWithoutMessage()
{
    kesta::test::DbFixture fx(1000);
    KESTA_REQUIRE_DB(fx);
    fx.closeDataModule();
    TfrmAtualizaBD w(connectorFor(fx.params()));
    Ending e;
    watch(w, e);
    // The data folder also receives any error file, which the last check requires to be absent.
    w.setErrorFolder(fx.env().dataDir());
    w.Automatic = true;
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(e.done(), 60000);
    QCOMPARE(e.restarts, 1);
    QVERIFY(e.quits.isEmpty());
    QVERIFY(MessageBox::asked().isEmpty()); // no success message in automatic mode

    const QStringList lines = w.Status->toPlainText().split(QLatin1Char('\n'));
    // One "Versão" line per step. For example, were kCurrentVersion 1010, starting at 1000 gives
    // ten steps, 1001 through 1010.
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^Versão\\.\\.\\.\\.: \\d{4}$"))).size(), kesta::db::kCurrentVersion - 1000);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^  Início\\.\\.: \\d\\d:\\d\\d:\\d\\d$"))).size(), kesta::db::kCurrentVersion - 1000);
    QCOMPARE(lines.filter(QRegularExpression(QStringLiteral("^  Término\\.: \\d\\d:\\d\\d:\\d\\d \\(Ok!\\)$"))).size(), kesta::db::kCurrentVersion - 1000);
    // The first step run is one above the stored version.
    QCOMPARE(lines.first(), QStringLiteral("Versão....: 1001"));
    QVERIFY(lines.contains(QStringLiteral("Versão....: %1").arg(kesta::db::kCurrentVersion)));
    QCOMPARE(storedVersion(fx.params()), kesta::db::kCurrentVersion);
    QVERIFY(QDir(fx.env().dataDir()).entryList({QStringLiteral("*-ERROS-ATUALIZACAO.TXT")}).isEmpty());
}

void TestUpgradeWindow::manualModeAnnouncesRestart()
{
    kesta::test::DbFixture fx(1008);
    KESTA_REQUIRE_DB(fx);
    TfrmAtualizaBD w(connectorFor(fx.params()));
    Ending e;
    watch(w, e);
    w.show();
    w.btnAtualizar->click();
    // The click runs the whole upgrade before returning, so the restart is already recorded.
    QCOMPARE(e.restarts, 1);
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().text, QStringLiteral("As atualizações foram feitas com sucesso, a aplicação será reiniciada."));
    QCOMPARE(storedVersion(fx.params()), kesta::db::kCurrentVersion);
}

void TestUpgradeWindow::lotePresentWritesErrorFileAndEnds()
{
    kesta::test::DbFixture fx(1008);
    KESTA_REQUIRE_DB(fx);
    // Adding LOTE ahead of time makes the upgrade's own step fail; the error file names version
    // 1009.
    QVERIFY(fx.conn().execute(QStringLiteral("ALTER TABLE NOTA ADD LOTE INTEGER")).ok());
    fx.closeDataModule();

    kesta::FixedClock clock(QDateTime(QDate(2024, 3, 7), QTime(10, 11, 12)));
    kesta::ScopedClock scoped(&clock);
    const QString errDir = fx.env().path(QStringLiteral("erros"));
    QDir().mkpath(errDir);

    TfrmAtualizaBD w(connectorFor(fx.params()));
    Ending e;
    watch(w, e);
    w.setErrorFolder(errDir);
    w.Automatic = true;
    w.show();
    QTRY_VERIFY_WITH_TIMEOUT(e.done(), 30000);
    QCOMPARE(e.restarts, 0);
    QCOMPARE(e.quits.size(), 1);

    // Every step's Término line, kCurrentVersion - 1008 of them, reads COM ERROS.
    QCOMPARE(w.Status->toPlainText().split(QLatin1Char('\n')).filter(QStringLiteral("Término")),
             QStringList(kesta::db::kCurrentVersion - 1008, QStringLiteral("  Término.: 10:11:12 (COM ERROS)")));

    QFile f(QDir(errDir).filePath(QStringLiteral("20240307-ERROS-ATUALIZACAO.TXT")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    QCOMPARE(lines.value(0), QStringLiteral("VERSAO: 1009"));
    QVERIFY2(lines.value(1).startsWith(QStringLiteral("   SQL: (0) ALTER TABLE NOTA ADD LOTE INTEGER")), qPrintable(lines.value(1)));
    QVERIFY(lines.value(2).startsWith(QStringLiteral(" ERROR: ")));
    // mid(8) skips the " ERROR: " prefix; some error text must follow.
    QVERIFY(!lines.value(2).mid(8).trimmed().isEmpty());

    // One critical box, and the run ended through quit rather than restart.
    QCOMPARE(MessageBox::asked().size(), 1);
    const MessageBox::Asked &box = MessageBox::asked().first();
    QCOMPARE(box.kind, MessageBox::Kind::Critical);
    QCOMPARE(box.title, QStringLiteral("ERROS DURANTE A CONVERSÃO"));
    QCOMPARE(box.text, QStringLiteral("Ocorreram alguns erros durante a conversão que não puderam ser corrigidos \n"
                                      "automaticamente. Retorne os backups do programa e do arquivo para voltar a \n"
                                      "utilização normal do KESTA.\n\n"
                                      "Por favor envie o arquivo AAAAMMDD-ERROS-ATUALIZAÇÃO.TXT para o \n"
                                      "email suporte@kesta.app.br.  Em breve a PELIM entrará em contato."));
    // The failed version is still stamped: the next start opens the main window.
    QCOMPARE(storedVersion(fx.params()), kesta::db::kCurrentVersion);
}

void TestUpgradeWindow::currentDatabaseClosesAtOnce()
{
    kesta::test::DbFixture fx(kesta::db::kCurrentVersion);
    KESTA_REQUIRE_DB(fx);
    TfrmAtualizaBD w(connectorFor(fx.params()));
    Ending e;
    watch(w, e);
    w.Automatic = true;
    w.show();
    // Showing a current database quits with 0 at once, before show returns, with no restart.
    QCOMPARE(e.quits, QList<int>{0});
    QCOMPARE(e.restarts, 0);
    QTest::qWait(20);
    QVERIFY(w.Status->toPlainText().isEmpty());
    QVERIFY(!w.isVisible());
}

void TestUpgradeWindow::noConnectionShowsMessage()
{
    kesta::test::TestEnv env;
    // The file is never created, so the connection fails.
    const db::ConnectionParams missing{QDir(env.dataDir()).filePath(QStringLiteral("nao-existe.fdb")), QStringLiteral("SYSDBA"), QString()};
    TfrmAtualizaBD w(connectorFor(missing));
    QVERIFY(!w.isConnected());
    // The box comes from the constructor, before the window is shown.
    QCOMPARE(MessageBox::asked().size(), 1);
    QCOMPARE(MessageBox::asked().first().kind, MessageBox::Kind::Critical);
    QCOMPARE(MessageBox::asked().first().text, QStringLiteral("Não consegui me conectar ao banco de dados.\n\nPossíveis causas:\n\n"
                                                               ". O FirebirdSQL Server não foi instalado corretamente."));
    Ending e;
    watch(w, e);
    w.show();
    // A window without a connection quits with 1 as soon as it is shown.
    QCOMPARE(e.quits, QList<int>{1});
}

// A full application object, since the tests build widgets.
QTEST_MAIN(TestUpgradeWindow)
#include "tst_upgradewindow.moc"
