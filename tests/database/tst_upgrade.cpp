/*
 * Drives the database upgrader against fixture databases built at chosen versions. Each case makes
 * a DbFixture, guards it with KESTA_REQUIRE_DB, then opens a separate db::Upgrader connection with
 * the fixture's params. It calls run(from, callback) and inspects the progress lines, errors() and
 * readVersion(). Errors come in blocks of four lines: the version, the failing SQL, the one-line
 * error and a blank separator, so a count of 4 means one failure and 8 means two. Cases cover
 * script splitting, climbing from every past version, failed statements, refused commits, lock
 * conflicts, an unreadable stamp, the version-1010 CPF/CNPJ conversion and a failed connection.
 */
#include "support/dbfixture.h"

#include "common/clock.h"
#include "database/cpfcnpjcolumns.h"
#include "database/upgrader.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

// Each private slot is one test case, and each slot with a _data partner runs once per data row.
class TestUpgrade : public QObject
{
    Q_OBJECT

private:
    // Collects every progress line that run passes to its callback, in order, so cases can count
    // them by prefix; the lambda holds lines by reference, which is valid because the callback is
    // used only inside this call.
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

    // One row per version from kBaseVersion up to, but not including, kCurrentVersion, named by
    // the number itself.
    void everyPastVersionReachesCurrent_data()
    {
        QTest::addColumn<int>("from");
        for (int v = db::kBaseVersion; v < db::kCurrentVersion; ++v)
            QTest::newRow(qPrintable(QString::number(v))) << v;
    }

    // The data module refuses to run while the stamp is old and accepts once it reaches
    // kCurrentVersion. Each step from one version to the next emits exactly one heading, one start
    // line and one " (Ok!)" line. For example, a fixture one version below current yields one of
    // each, and the first line names from + 1.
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
        QCOMPARE(db::Upgrader::conversionLine(from), QStringLiteral("Convertendo sua versão (%1) para a versão atual (%2)").arg(from).arg(db::kCurrentVersion));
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
        // At the current version there is nothing to convert, so the conversion line is empty.
        QVERIFY(db::Upgrader::conversionLine(db::kCurrentVersion).isEmpty());
    }

    // The stamp is rewound below the real schema, so script 1009 re-adds an existing column and
    // fails. The run goes on and still stamps kCurrentVersion, marking the step's end line " (COM
    // ERROS)". The error text is flattened to one line, and the four-line block is what
    // writeErrorFile writes, joined by '\n'.
    void failedStatementIsLoggedAndVersionStillStamped()
    {
        // The scoped fixed clock fixes the date prefix that writeErrorFile puts in the file name.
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
        QCOMPARE(u.readVersion(), db::kCurrentVersion);

        // The file goes into the data directory, named from the clock's day as year, month and day
        // digits followed by -ERROS-ATUALIZACAO.TXT.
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
        // The commit trigger raises E_RECUSA only once the stamp reads 1009, so every statement of
        // 1009 succeeds until the commit itself. The error names COMMIT, no end line is emitted,
        // and the stamp stays 1008, so neither 1009 nor 1010 persists.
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
        // The fixture's own open transaction has updated the DB_VERSION row, so the upgrader's
        // stamp update for 1009 conflicts. The expected error is reported within 20 seconds rather
        // than after the lock clears. The run still tries 1010, whose stamp conflicts too, and
        // rolling back afterwards releases the row.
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
        QCOMPARE(u.errors().size(), 8); // the stamps of 1009 and of 1010
        QCOMPARE(u.errors()[0], QStringLiteral("VERSAO: 1009"));
        QVERIFY2(u.errors()[1].contains(QStringLiteral("UPDATE PARAMETROS SET VALOR = 1009")), qPrintable(u.errors()[1]));
        QVERIFY2(u.errors()[2].contains(QStringLiteral("update conflicts with concurrent update")), qPrintable(u.errors()[2]));
        QCOMPARE(u.readVersion(), 1008);
    }

    // A non-numeric stamp reads as 1000. Running from there reapplies every script to an already
    // current schema, so every step ends " (COM ERROS)", yet the final stamp is still
    // kCurrentVersion.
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
        QCOMPARE(ends.size(), db::kCurrentVersion - 1000);
        for (const QString &l : ends)
            QVERIFY2(l.endsWith(QStringLiteral(" (COM ERROS)")), qPrintable(l));
        QCOMPARE(up.value()->readVersion(), db::kCurrentVersion);
    }

    // Version 1010: CPF/CNPJ numbers become their texts by the program's rule, keys and indexes made
    // again, FORMATA_CPFCNPJ gives for every number what it gave before, and a run stopped between
    // steps goes on from there.
    void cpfCnpjColumnsBecomeText_data()
    {
        // With stopAfter at 1 or 2, the database is hand-built into the state a run interrupted at
        // that step would leave, before the upgrader starts.
        QTest::addColumn<int>("stopAfter"); // 0: a whole run; 1: stopped after the text column was half filled; 2: after the numbers were dropped
        QTest::newRow("whole") << 0;
        QTest::newRow("stopped while filling") << 1;
        QTest::newRow("stopped after dropping") << 2;
    }

    // Builds a 1009 database with BIGINT CPF/CNPJ columns in NOTA, EMITENTE_DESTINATARIO and an
    // extra table. It records FORMATA_CPFCNPJ's numeric outputs, optionally fakes an interrupted
    // conversion, and upgrades to 1010. It then checks the texts, NULLs, column positions, rebuilt
    // keys, the index and unchanged procedure results.
    void cpfCnpjColumnsBecomeText()
    {
        QFETCH(int, stopAfter);
        DbFixture f(1009);
        KESTA_REQUIRE_DB(f);
        db::Connection &c = f.conn();
        // An older program's own tables, numbers in them.
        QVERIFY(c.execute(QStringLiteral("CREATE TABLE KESTA_DFE_EVENTO (CPFCNPJ BIGINT NOT NULL, CHAVE CHAR(44) NOT NULL, TP_EVENTO INTEGER NOT NULL,"
                                         " N_SEQ_EVENTO INTEGER NOT NULL, DH_EVENTO TIMESTAMP, X_EVENTO VARCHAR(100), PROTOCOLO VARCHAR(20), NSU BIGINT,"
                                         " CPFCNPJ_AUTOR BIGINT, ARQUIVO VARCHAR(1000),"
                                         " CONSTRAINT PK_KESTA_DFE_EVENTO PRIMARY KEY (CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO))"))
                    .ok());
        // Each note's key is the first 43 characters plus its row index i, so ORDER BY CHAVE
        // returns the notes in the order of issuers.
        const QString key = QStringLiteral("35240511222333000181550010000000011000000015");
        const qint64 recipient = 11222333000181;
        QVERIFY(DbFixture::addRecipient(c, recipient, QStringLiteral("DESTINATARIO")).ok());
        QVERIFY(DbFixture::addRecipient(c, 11144477735, QStringLiteral("PESSOA")).ok());
        // Issuers: a CNPJ with three leading zeros, a CPF, a number both readings take (a CPF by its
        // length), a CNPJ with wrong check digits, zero and none.
        const QList<QVariant> issuers = {qint64(12345000165), qint64(11144477735), qint64(191), qint64(12345678901234), qint64(0), QVariant()};
        // Expected texts: 12345000165 pads to 14 digits, 191 pads to 11, the bad-check-digit CNPJ
        // keeps 14 digits, 0 becomes eleven zeros and NULL stays NULL.
        const QStringList texts = {"00012345000165", "11144477735", "00000000191", "12345678901234", "00000000000", QString()};
        for (int i = 0; i < issuers.size(); ++i) {
            QVERIFY(c.exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, CPFCNPJ, RAZAO_SOCIAL, VALOR) VALUES (?, ?, ?, ?, 12.34)"),
                           QVariantList{recipient, QString(key.left(43) + QString::number(i)), issuers[i], QStringLiteral("EMITENTE %1").arg(i)})
                        .ok());
        }
        // CPFCNPJ_AUTOR 0 should come out as NULL after conversion.
        QVERIFY(c.exec(QStringLiteral("INSERT INTO KESTA_DFE_EVENTO (CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO, CPFCNPJ_AUTOR) VALUES (?, ?, 110111, 1, 0)"),
                       {recipient, key})
                    .ok());
        // What the numeric procedure gave.
        const QList<qint64> numbers = {1, 191, 1234567890, 11144477735, 12345000165, 11222333000181, 12345678901234, 99999999999999};
        QStringList before;
        for (qint64 n : numbers) {
            for (const QVariant &flag : {QVariant(), QVariant(QStringLiteral("N"))}) {
                auto r = c.scalar(QStringLiteral("SELECT RESULTADO FROM FORMATA_CPFCNPJ(?, ?)"), {n, flag});
                QVERIFY(r.ok());
                before << r->toString();
            }
        }

        // The 'XXX' fill is deliberately wrong; the row for 191 must still come out as
        // 00000000191, so the upgrade refills the text column instead of trusting it.
        if (stopAfter >= 1) {
            QVERIFY(c.execute(QStringLiteral("ALTER TABLE NOTA ADD CPFCNPJ_TXT VARCHAR(14)")).ok());
            QVERIFY(c.exec(QStringLiteral("UPDATE NOTA SET CPFCNPJ_TXT = 'XXX' WHERE CPFCNPJ = 191")).ok()); // a half-done fill, even wrong
        }
        // After this block, both text columns are filled and the numeric columns, PK_NOTA and
        // IDX_NOTA_EMITENTE are gone, so the upgrade must finish from the dropped state.
        if (stopAfter >= 2) {
            QVERIFY(c.execute(QStringLiteral("ALTER TABLE NOTA ADD CPFCNPJ_CLIENTE_TXT VARCHAR(14)")).ok());
            QVERIFY(c.exec(QStringLiteral("UPDATE NOTA SET CPFCNPJ_CLIENTE_TXT = '11222333000181'")).ok());
            QVERIFY(c.exec(QStringLiteral("UPDATE NOTA SET CPFCNPJ_TXT = TRIM(CASE WHEN CPFCNPJ = 12345000165 THEN '00012345000165' WHEN CPFCNPJ = 11144477735"
                                          " THEN '11144477735' WHEN CPFCNPJ = 191 THEN '00000000191' WHEN CPFCNPJ = 0 THEN '00000000000'"
                                          " WHEN CPFCNPJ IS NOT NULL THEN '12345678901234' END)"))
                        .ok());
            c.forgetStatements();
            QVERIFY(c.execute(QStringLiteral("ALTER TABLE NOTA DROP CONSTRAINT PK_NOTA")).ok());
            QVERIFY(c.execute(QStringLiteral("DROP INDEX IDX_NOTA_EMITENTE")).ok());
            QVERIFY(c.execute(QStringLiteral("ALTER TABLE NOTA DROP CPFCNPJ, DROP CPFCNPJ_CLIENTE")).ok());
        }
        f.closeDataModule();

        auto up = db::Upgrader::connect(f.params());
        QVERIFY(up.ok());
        db::Upgrader &u = *up.value();
        runUpgrade(u, 1009);
        QVERIFY2(u.errors().isEmpty(), qPrintable(u.errors().join(QLatin1Char('\n'))));
        QCOMPARE(u.readVersion(), 1010);
        db::Connection &d = u.connection();

        // Every note keeps the recipient as text, and each issuer matches texts[i], including
        // nullness.
        auto rows = d.query(QStringLiteral("SELECT CPFCNPJ_CLIENTE, CPFCNPJ FROM NOTA ORDER BY CHAVE"));
        QVERIFY(rows.ok());
        QCOMPARE(rows->size(), issuers.size());
        for (int i = 0; i < rows->size(); ++i) {
            QCOMPARE(rows->rows[i][0].toString(), QStringLiteral("11222333000181"));
            QCOMPARE(rows->rows[i][1].isNull(), texts[i].isNull());
            QCOMPARE(rows->rows[i][1].toString(), texts[i]);
        }
        auto people = d.query(QStringLiteral("SELECT CPFCNPJ FROM EMITENTE_DESTINATARIO ORDER BY CPFCNPJ"));
        QVERIFY(people.ok());
        QCOMPARE(people->rows[0][0].toString(), QStringLiteral("11144477735"));
        QCOMPARE(people->rows[1][0].toString(), QStringLiteral("11222333000181"));
        auto event = d.query(QStringLiteral("SELECT CPFCNPJ, CPFCNPJ_AUTOR FROM KESTA_DFE_EVENTO"));
        QVERIFY(event.ok());
        QCOMPARE(event->rows[0][0].toString(), QStringLiteral("11222333000181"));
        QVERIFY(event->rows[0][1].isNull()); // 0 meant "no author"

        // The columns where they were, the keys and the index made again, NOT NULL kept.
        auto position = d.scalar(QStringLiteral("SELECT RDB$FIELD_POSITION FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'NOTA'"
                                                " AND RDB$FIELD_NAME = 'CPFCNPJ_CLIENTE'"));
        QCOMPARE(position->toInt(), 0);
        // Reusing row 0's client and key must be rejected, so NOTA's key was rebuilt.
        QVERIFY(!d.exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE) VALUES ('11222333000181', ?)"), QVariantList{QString(key.left(43) + QStringLiteral("0"))}).ok());
        // An insert without CPFCNPJ_CLIENTE fails, so NOT NULL was kept.
        QVERIFY(!d.exec(QStringLiteral("INSERT INTO NOTA (CHAVE) VALUES ('X')")).ok());
        // An existing CPF inserted again is rejected, so EMITENTE_DESTINATARIO's key was rebuilt
        // too.
        QVERIFY(!d.exec(QStringLiteral("INSERT INTO EMITENTE_DESTINATARIO (CPFCNPJ) VALUES ('11144477735')")).ok());
        auto index = d.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$INDICES WHERE RDB$INDEX_NAME = 'IDX_NOTA_EMITENTE'"));
        QCOMPARE(index->toInt(), 1);
        // No column anywhere still ends in _TXT; the escape makes the underscore literal instead
        // of a wildcard.
        auto temp = d.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$FIELD_NAME LIKE '%\\_TXT' ESCAPE '\\'"));
        QCOMPARE(temp->toInt(), 0);

        // FORMATA_CPFCNPJ: the same for every number; stored texts and letters punctuated.
        QStringList after;
        for (qint64 n : numbers) {
            for (const QVariant &flag : {QVariant(), QVariant(QStringLiteral("N"))}) {
                auto r = d.scalar(QStringLiteral("SELECT RESULTADO FROM FORMATA_CPFCNPJ(?, ?)"), {n, flag});
                QVERIFY(r.ok());
                after << r->toString();
            }
        }
        // Numeric input formats exactly as before the change.
        QCOMPARE(after, before);
        const auto formata = [&d](const QString &t, const QVariant &flag) {
            auto r = d.scalar(QStringLiteral("SELECT RESULTADO FROM FORMATA_CPFCNPJ(?, ?)"), {t, flag});
            return r ? r->toString() : QStringLiteral("erro");
        };
        // A 14-character text is punctuated as 2.3.3/4-2 even with letters in it, 'N' leaves it
        // bare, and an 11-character text is punctuated as 3.3.3-2.
        QCOMPARE(formata(QStringLiteral("12ABC34501DE35"), QVariant()), QStringLiteral("12.ABC.345/01DE-35"));
        QCOMPARE(formata(QStringLiteral("12ABC34501DE35"), QStringLiteral("N")), QStringLiteral("12ABC34501DE35"));
        QCOMPARE(formata(QStringLiteral("00012345000165"), QVariant()), QStringLiteral("00.012.345/0001-65"));
        QCOMPARE(formata(QStringLiteral("00000000191"), QVariant()), QStringLiteral("000.000.001-91"));

        // A second run finds nothing to do.
        QVERIFY(db::convertCpfCnpjColumns(d, [](const QString &) {}).ok());
    }

    // Connecting to a database file that does not exist fails, and the reported message is the
    // upgrader's fixed connectFailureMessage().
    void noConnection()
    {
        TestEnv env;
        auto up = db::Upgrader::connect({env.path(QStringLiteral("missing.fdb")), QStringLiteral("SYSDBA"), QString()});
        QVERIFY(!up.ok());
        QCOMPARE(up.error().message, db::Upgrader::connectFailureMessage());
    }
};

// Runs the suite without a GUI application; the .moc include is required because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestUpgrade)
#include "tst_upgrade.moc"
