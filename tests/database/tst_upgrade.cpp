#include "support/dbfixture.h"

#include "common/clock.h"
#include "database/upgrader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

class TestUpgrade : public QObject
{
    Q_OBJECT

private:
    static QStringList runUpgrade(db::Upgrader &u, int from)
    {
        QStringList lines;
        u.run(from, [&lines](const QString &s) { lines << s; });
        return lines;
    }

private slots:
    void scriptsSplitOnTerminator()
    {
        const auto st = db::splitScript(db::upgradeText(1001));
        QCOMPARE(st.size(), 2);
        QVERIFY(st[0].sql.startsWith(QStringLiteral("CREATE TABLE EMAIL (")));
        QCOMPARE(st[0].sql.count(QLatin1Char('\n')), 7); // one statement over eight lines
        QCOMPARE(st[1].sql, QStringLiteral("UPDATE PARAMETROS SET VALOR = 1001 WHERE NOME = 'DB_VERSION'"));
        QCOMPARE(st[1].line, 9);
        // A terminator inside quotes does not end a statement.
        QCOMPARE(db::splitScript(QStringLiteral("SELECT '^' FROM X^\n\n")).size(), 1);
    }

    void everyPastVersionReachesCurrent_data()
    {
        QTest::addColumn<int>("from");
        for (int v = db::kBaseVersion; v < db::kCurrentVersion; ++v)
            QTest::newRow(qPrintable(QString::number(v))) << v;
    }

    void everyPastVersionReachesCurrent()
    {
        QFETCH(int, from);
        DbFixture f(from);
        KESTA_REQUIRE_DB(f);
        QCOMPARE(f.dm().VersaoDados(), from);
        QVERIFY(!f.dm().PodeExecutar());
        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        db::Upgrader &u = *up.value();
        QCOMPARE(u.readVersion(), from);
        QCOMPARE(db::Upgrader::conversionLine(from), QStringLiteral("Convertendo sua versão (%1) para a versão atual (1009)").arg(from));
        const QStringList lines = runUpgrade(u, from);
        QVERIFY2(u.errors().isEmpty(), qPrintable(u.errors().join(QLatin1Char('\n'))));
        QCOMPARE(lines.filter(QStringLiteral("Versão....: ")).size(), db::kCurrentVersion - from);
        QCOMPARE(lines.filter(QStringLiteral("  Início..: ")).size(), db::kCurrentVersion - from);
        QCOMPARE(lines.filter(QStringLiteral(" (Ok!)")).size(), db::kCurrentVersion - from);
        QCOMPARE(lines.first(), QStringLiteral("Versão....: %1").arg(from + 1));
        QCOMPARE(u.readVersion(), db::kCurrentVersion);
        QVERIFY(f.dm().PodeExecutar());
        // Every column the scripts add is there.
        QVERIFY(f.conn().query(QStringLiteral("SELECT TIPO_IMPORTACAO, DOWNLOAD_XML, DATA_IMPORTACAO_XML, DATA_MANIFESTACAO, TIPO_MANIFESTACAO, LOTE FROM NOTA")).ok());
        QVERIFY(f.conn().query(QStringLiteral("SELECT TIPO, UF, SERIE_CERT FROM EMITENTE_DESTINATARIO")).ok());
        QVERIFY(f.conn().query(QStringLiteral("SELECT EMAIL, NOME, HOST, USERNAME, SENHA, PORT, SETTLS FROM EMAIL")).ok());
        QVERIFY(db::Upgrader::conversionLine(db::kCurrentVersion).isEmpty());
    }

    void failedStatementIsLoggedAndVersionStillStamped()
    {
        FixedClock clock(QDateTime(QDate(2024, 5, 7), QTime(10, 0)));
        ScopedClock scoped(&clock);
        DbFixture f(db::kCurrentVersion); // LOTE already exists...
        KESTA_REQUIRE_DB(f);
        QVERIFY(f.dm().GravaParametro(QStringLiteral("DB_VERSION"), QStringLiteral("1008")).ok()); // ...but the stamp says 1008
        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        db::Upgrader &u = *up.value();
        const QStringList lines = runUpgrade(u, u.readVersion());
        QCOMPARE(u.errors().size(), 4);
        QCOMPARE(u.errors()[0], QStringLiteral("VERSAO: 1009"));
        QCOMPARE(u.errors()[1], QStringLiteral("   SQL: (0) ALTER TABLE NOTA ADD LOTE INTEGER"));
        QVERIFY(u.errors()[2].startsWith(QStringLiteral(" ERROR: ")));
        QVERIFY(!u.errors()[2].contains(QLatin1Char('\n')));
        QCOMPARE(u.errors()[3], QString());
        QVERIFY(lines.filter(QStringLiteral("  Término.: ")).first().endsWith(QStringLiteral(" (COM ERROS)")));
        QCOMPARE(u.readVersion(), 1009);

        auto file = u.writeErrorFile(f.env().dataDir());
        QVERIFY(file.ok());
        QCOMPARE(QFileInfo(file.value()).fileName(), QStringLiteral("20240507-ERROS-ATUALIZACAO.TXT"));
        QFile in(file.value());
        QVERIFY(in.open(QIODevice::ReadOnly));
        QVERIFY(in.readAll().startsWith("VERSAO: 1009\n   SQL: (0) ALTER TABLE NOTA ADD LOTE INTEGER\n ERROR: "));
    }

    // A version whose commit the database refuses is undone whole, and the run says so.
    void refusedCommitIsAnError()
    {
        DbFixture f(1008);
        KESTA_REQUIRE_DB(f);
        QVERIFY(f.conn().execute(QStringLiteral("CREATE EXCEPTION E_RECUSA 'recusado'")).ok());
        QVERIFY(f.conn()
                    .execute(QStringLiteral("CREATE TRIGGER T_RECUSA ON TRANSACTION COMMIT AS BEGIN "
                                            "IF (EXISTS (SELECT 1 FROM PARAMETROS WHERE NOME = 'DB_VERSION' AND VALOR = '1009')) "
                                            "THEN EXCEPTION E_RECUSA; END"))
                    .ok());
        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        db::Upgrader &u = *up.value();
        const QStringList lines = runUpgrade(u, 1008);
        QCOMPARE(u.errors().size(), 4);
        QCOMPARE(u.errors()[0], QStringLiteral("VERSAO: 1009"));
        QCOMPARE(u.errors()[1], QStringLiteral("   SQL: (0) COMMIT"));
        QVERIFY2(u.errors()[2].contains(QStringLiteral("recusado")), qPrintable(u.errors()[2]));
        QVERIFY(lines.filter(QStringLiteral("  Término.: ")).isEmpty());
        QCOMPARE(u.readVersion(), 1008);
    }

    // Another user's lock is recorded as the statement's error at once; the upgrade never waits on it.
    void lockConflictIsRecordedWithoutWaiting()
    {
        DbFixture f(1008);
        KESTA_REQUIRE_DB(f);
        QVERIFY(f.conn().begin().ok());
        QVERIFY(f.conn().exec(QStringLiteral("UPDATE PARAMETROS SET VALOR = VALOR WHERE NOME = 'DB_VERSION'")).ok());
        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        db::Upgrader &u = *up.value();
        QElapsedTimer timer;
        timer.start();
        runUpgrade(u, 1008);
        QVERIFY(timer.elapsed() < 20000);
        QVERIFY(f.conn().rollback().ok());
        QCOMPARE(u.errors().size(), 4);
        QCOMPARE(u.errors()[0], QStringLiteral("VERSAO: 1009"));
        QVERIFY2(u.errors()[1].contains(QStringLiteral("UPDATE PARAMETROS SET VALOR = 1009")), qPrintable(u.errors()[1]));
        QVERIFY2(u.errors()[2].contains(QStringLiteral("update conflicts with concurrent update")), qPrintable(u.errors()[2]));
        QCOMPARE(u.readVersion(), 1008);
    }

    void unreadableVersionRunsEverythingWithSharedErrors()
    {
        DbFixture f(db::kCurrentVersion);
        KESTA_REQUIRE_DB(f);
        QVERIFY(f.dm().GravaParametro(QStringLiteral("DB_VERSION"), QStringLiteral("x")).ok());
        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        QCOMPARE(up.value()->readVersion(), 1000);
        const QStringList lines = runUpgrade(*up.value(), 1000);
        const QStringList ends = lines.filter(QStringLiteral("  Término.: "));
        QCOMPARE(ends.size(), 9);
        for (const QString &l : ends)
            QVERIFY2(l.endsWith(QStringLiteral(" (COM ERROS)")), qPrintable(l));
        QCOMPARE(up.value()->readVersion(), 1009);
    }

    void noConnection()
    {
        TestEnv env;
        auto up = db::Upgrader::connect({env.path(QStringLiteral("missing.fdb")), QStringLiteral("SYSDBA"), QString()});
        QVERIFY(!up.ok());
        QCOMPARE(up.error().message, db::Upgrader::connectFailureMessage());
    }
};

QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
