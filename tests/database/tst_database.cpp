/*
 * Exercises the database layer against a fixture database; each test builds its own DbFixture and
 * is skipped through KESTA_REQUIRE_DB when none is available. DmNota is tested for its parameters,
 * version check, lookups, and the data sets that read, edit and delete rows. DfeControlStore is
 * tested for its per-recipient rows, NSU gaps, hourly single queries and recipient lock. The
 * connection is tested for its spare attachments, typed row reading, text parameter limits and
 * exact money. Rows go in either through the code under test or directly with SQL through
 * insertNote, with recipients made from small numbers by doc.
 */
#include "support/dbfixture.h"

#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "database/dfecontrol.h"
#include "database/dmnota.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {
// A distinct recipient for each small number (a CPF whose number it is).
CpfCnpj doc(int n)
{
    // The number is padded with zeros to eleven digits: doc(5) gives "00000000005".
    return CpfCnpj::fromStored(QString::number(n).rightJustified(11, QLatin1Char('0')));
}

// A 44-character note key; tests that need a second key change only its last character.
const QString kKey = QStringLiteral("35230111222333000181550010000001231000001234");

// Writes a NOTA row directly with SQL, with VALOR always 1, and nsu and lote may be a null
// QVariant. The returned Status carries the statement's error, so a refused duplicate shows as not
// ok.
Status insertNote(db::Connection &c, qint64 client, const QString &key, const QVariant &nsu, const QVariant &lote, qint64 issuer = 11222333000181,
                  const QString &name = QStringLiteral("ACME LTDA"))
{
    auto r = c.exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, NSU, LOTE, CPFCNPJ, RAZAO_SOCIAL, VALOR) VALUES (?, ?, ?, ?, ?, ?, 1)"),
                    {client, key, nsu, lote, issuer, name});
    return r ? Status() : Status(r.error());
}
} // namespace

class TestDatabase : public QObject
{
    Q_OBJECT

private slots:
    // The columns are the DB_VERSION stored before the check ("-" deletes the row), whether
    // PodeExecutar allows running, and DB_VERSION afterwards. 1008 is refused and kept as it is,
    // 1009 and up run, and a missing or non-numeric value is refused and left as "1000".
    void versionRules_data()
    {
        QTest::addColumn<QString>("stored"); // "-" = no row
        QTest::addColumn<bool>("canRun");
        QTest::addColumn<QString>("after");
        QTest::newRow("missing") << "-" << false << "1000";
        QTest::newRow("1008") << "1008" << false << "1008";
        QTest::newRow("1009") << "1009" << true << "1009";
        QTest::newRow("1010") << "1010" << true << "1010";
        QTest::newRow("not a number") << "abc" << false << "1000";
    }

    void versionRules()
    {
        QFETCH(QString, stored);
        QFETCH(bool, canRun);
        QFETCH(QString, after);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        if (stored == QLatin1String("-"))
            QVERIFY(f.conn().exec(QStringLiteral("DELETE FROM PARAMETROS WHERE NOME = 'DB_VERSION'")).ok());
        else
            QVERIFY(f.dm().GravaParametro(QStringLiteral("DB_VERSION"), stored).ok());
        QCOMPARE(f.dm().PodeExecutar(), canRun);
        QCOMPARE(f.dm().LeParametro(QStringLiteral("DB_VERSION")), after);
    }

    void batchesAndNsu()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        // An empty NOTA gives batch 1. After rows with LOTE 3 and 7 it gives 8, one past the
        // highest.
        QCOMPARE(dm.GetUltimoLote(), 1);
        QCOMPARE(dm.UltimoNSU(QStringLiteral("11222333000181")), QString());
        QVERIFY(insertNote(f.conn(), 11222333000181, kKey, QVariant(), 3).ok());
        QCOMPARE(dm.UltimoNSU(QStringLiteral("11222333000181")), QString()); // rows without NSU
        QString key2 = kKey;
        // Same recipient with the key changed in its last character, so the (recipient, key) pair
        // is new.
        key2[43] = QLatin1Char('9');
        // A 15-digit NSU fits.
        QVERIFY(insertNote(f.conn(), 11222333000181, key2, Q_INT64_C(123456789012345), 7).ok());
        QCOMPARE(dm.GetUltimoLote(), 8);
        QCOMPARE(dm.UltimoNSU(QStringLiteral("11222333000181")), QStringLiteral("123456789012345"));
        // A punctuated CNPJ finds the same rows as its digits do.
        QCOMPARE(dm.UltimoNSU(QStringLiteral("11.222.333/0001-81")), QStringLiteral("123456789012345"));
        QCOMPARE(dm.UltimoNSU(QStringLiteral("1; DROP TABLE NOTA")), QString()); // digits only: "1" has no rows
        QCOMPARE(dm.CountNotas().value(), 2);
        // The pair (recipient, key) is unique.
        QVERIFY(!insertNote(f.conn(), 11222333000181, kKey, QVariant(), 1).ok());
    }

    // Each mark makes the recipient's row when missing and leaves the other columns as they are; a new
    // row starts from the highest NSU stored for the recipient; the cursor follows what it is set to,
    // back too (the service may say so).
    void dfeControlRows()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DfeControlStore store(f.conn());
        QVERIFY(store.ensure().ok());
        // ensure runs twice: the second call, on tables that already exist, must succeed too.
        QVERIFY(store.ensure().ok());
        const QDateTime t137(QDate(2024, 3, 1), QTime(10, 0));
        const QDateTime t656(QDate(2024, 3, 2), QTime(11, 30));
        // NOTA already holds NSU 77 for doc(2) before doc(2) has a control row, so the row mark656
        // creates starts its ultNSU at 77. doc(1), which has no notes, starts at 0.
        QVERIFY(f.conn().exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CHAVE, NSU) VALUES (?, ?, 77)"), {db::sqlValue(doc(2)), kKey}).ok());
        // Loading a recipient that has no row succeeds, with known false.
        QVERIFY(!store.load(doc(1))->known);
        QVERIFY(store.mark137(doc(1), t137).ok());
        QVERIFY(store.mark656(doc(2), t656, QStringLiteral("Consumo Indevido")).ok());
        auto one = store.load(doc(1));
        QVERIFY(one.ok());
        QVERIFY(one->known);
        QCOMPARE(one->ultNSU, 0);
        QCOMPARE(one->last137, t137);
        QVERIFY(one->last656.isNull());
        auto two = store.load(doc(2));
        QVERIFY(two.ok());
        QCOMPARE(two->ultNSU, 77);
        QVERIFY(two->last137.isNull());
        QCOMPARE(two->last656, t656);
        QCOMPARE(two->message656, QStringLiteral("Consumo Indevido"));

        QVERIFY(store.setCursor(doc(1), 50).ok());
        // Set to 50 and then 40, the cursor goes back to 40 as told.
        QVERIFY(store.setCursor(doc(1), 40).ok());
        QVERIFY(store.setServiceNsu(doc(1), 90).ok());
        // A 300-character message is stored at 255 characters.
        QVERIFY(store.mark656(doc(1), t656, QString(300, QLatin1Char('x'))).ok());
        one = store.load(doc(1));
        QVERIFY(one.ok());
        QCOMPARE(one->ultNSU, 40);
        QCOMPARE(one->serviceNSU, 90);
        QCOMPARE(one->last137, t137);
        QCOMPARE(one->last656, t656);
        QCOMPARE(one->message656.size(), 255);
    }

    // Gaps: overlapping ranges keep only their new NSUs, closing an NSU splits its range, a refused
    // NSU leaves the open ones and is not counted as missing; single queries are counted per hour.
    void dfeGapsAndSingleQueries()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DfeControlStore store(f.conn());
        QVERIFY(store.ensure().ok());
        const QDateTime at(QDate(2024, 3, 1), QTime(10, 0));
        // Traced through: 10 to 20, then 15 to 25, keeps only 21 to 25 from the second range, so
        // 16 are missing. Closing 10 and 13 leaves 11 to 12 and 14 to 20. Refusing 22 splits 21 to
        // 25 into 21 to 21 and 23 to 25, and 22 becomes a refused row. Closing 99, which is in no
        // range, changes nothing. That leaves 2 + 7 + 1 + 3 = 13 missing.
        QVERIFY(store.addGap(doc(5), 10, 20, QStringLiteral("perdida"), at).ok());
        QVERIFY(store.addGap(doc(5), 15, 25, QStringLiteral("outra"), at).ok());
        // A one-NSU range with an empty reason counts as 1 missing.
        QVERIFY(store.addGap(doc(6), 1, 1, QString(), at).ok());
        QCOMPARE(*store.missingCount(doc(5)), 16);
        QVERIFY(store.closeNsu(doc(5), 10).ok());
        QVERIFY(store.closeNsu(doc(5), 13).ok());
        QVERIFY(store.addRefused(doc(5), 22, QStringLiteral("tipo desconhecido"), at).ok());
        QVERIFY(store.closeNsu(doc(5), 99).ok());
        auto gaps = store.gaps(doc(5));
        QVERIFY(gaps.ok());
        QList<QPair<qint64, qint64>> open;
        QStringList refused;
        for (const db::DfeGap &g : *gaps) {
            if (g.refused)
                refused << QStringLiteral("%1:%2").arg(g.first).arg(g.reason);
            else
                open.append({g.first, g.last});
        }
        const QList<QPair<qint64, qint64>> expected{{11, 12}, {14, 20}, {21, 21}, {23, 25}};
        QCOMPARE(open, expected);
        QCOMPARE(refused, QStringList{QStringLiteral("22:tipo desconhecido")});
        QCOMPARE(*store.missingCount(doc(5)), 13);
        QCOMPARE(*store.missingCount(doc(6)), 1);

        // Queries at 10:00, 10:10 and 10:20.
        for (int i = 0; i < 3; ++i)
            QVERIFY(store.recordSingleQuery(doc(5), at.addSecs(i * 600)).ok());
        QCOMPARE(*store.singleQueriesInHour(doc(5), at.addSecs(1200)), 3);
        QCOMPARE(*store.singleQueriesInHour(doc(5), at.addSecs(3600)), 2); // the first has left the hour
        QCOMPARE(*store.singleQueriesInHour(doc(6), at), 0);
        // At 11:00 the next slot given is 11:10, one hour after the oldest query still inside the
        // hour (10:10).
        QCOMPARE(*store.nextSingleQuerySlot(doc(5), at.addSecs(3600)), at.addSecs(600 + 3600));
    }

    // One run per recipient: a second attachment (another process or workstation) cannot take the
    // recipient's lock while the first holds it, and can once it is released; other recipients are free.
    void recipientLockIsExclusive()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DfeControlStore store(f.conn());
        QVERIFY(store.ensure().ok());
        // A separate attachment opened with the fixture's parameters stands for another process.
        auto other = db::Connection::open(f.params());
        QVERIFY(other.ok());
        db::DfeControlStore second(*other.value());
        auto held = store.lockRecipient(doc(7));
        QVERIFY2(held.ok(), qPrintable(held.ok() ? QString() : held.error().fullText()));
        auto refused = second.lockRecipient(test::doc(7));
        QVERIFY(!refused.ok());
        // The refusal is reported with code db.lock.
        QCOMPARE(refused.error().code, QStringLiteral("db.lock"));
        QVERIFY(second.lockRecipient(test::doc(8)).ok());
        // The holder's own statements are not held up by its lock.
        QVERIFY(store.setCursor(doc(7), 3).ok());
        // Dropping the first attachment's lock object releases the lock, after which the second
        // attachment can take it.
        held.value().reset();
        QVERIFY(second.lockRecipient(test::doc(7)).ok());
    }

    void keptAttachmentsAreReusedUntilGone()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // The server's id for the attachment tells attachments apart; it is -1 when it cannot be
        // read.
        const auto idOf = [](db::Connection &c) {
            auto id = c.scalar(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE"));
            return id.ok() ? id->toLongLong() : -1;
        };
        auto first = f.conn().borrowAnother();
        QVERIFY(first.ok());
        const qint64 firstId = idOf(*first.value());
        QVERIFY(firstId > 0);
        // keepAnother takes a borrowed attachment back, and the next borrowAnother hands out the
        // same one.
        f.conn().keepAnother(std::move(first.value()));
        auto again = f.conn().borrowAnother();
        QVERIFY(again.ok());
        QCOMPARE(idOf(*again.value()), firstId);

        // One that no longer answers (here ended from the main attachment, as a restarted server would
        // end it) is dropped and a new one made.
        f.conn().keepAnother(std::move(again.value()));
        // Deleting its row from MON$ATTACHMENTS ends that attachment on the server while it is
        // still kept.
        QVERIFY(f.conn().exec(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {firstId}).ok());
        auto fresh = f.conn().borrowAnother();
        QVERIFY(fresh.ok());
        const qint64 freshId = idOf(*fresh.value());
        QVERIFY(freshId > 0 && freshId != firstId);

        // Two are kept at most; one in a transaction is not kept.
        std::vector<std::unique_ptr<db::Connection>> three;
        three.push_back(std::move(fresh.value()));
        for (int i = 0; i < 2; ++i)
            three.push_back(std::move(f.conn().borrowAnother().value()));
        QSet<qint64> ids;
        for (auto &c : three)
            ids.insert(idOf(*c));
        QCOMPARE(ids.size(), 3);
        // The third attachment is left inside an open transaction before all three are handed
        // back.
        QVERIFY(three[2]->begin().ok());
        for (auto &c : three)
            f.conn().keepAnother(std::move(c));
        QSet<qint64> reused;
        for (int i = 0; i < 3; ++i)
            reused.insert(idOf(*f.conn().borrowAnother().value()));
        QCOMPARE(reused.size(), 3);
        // Of the three borrowed afterwards, two are the first two (the ones kept) and one is new,
        // since the one in a transaction was not kept.
        QCOMPARE((reused & ids).size(), 2);

        // Kept ones do not stand in the way of dropping the database.
        f.conn().keepAnother(std::move(f.conn().borrowAnother().value()));
        // A kept attachment is present when the database is dropped, and the drop still succeeds.
        QVERIFY(f.conn().dropDatabase().ok());
    }

    void parametersAndLookupsAreBound()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        const QString tricky = QStringLiteral("O'Brien'); DELETE FROM PARAMETROS; --");
        // A value full of quotes and SQL is stored and read back unchanged.
        QVERIFY(dm.GravaParametro(QStringLiteral("CERT"), tricky).ok());
        QCOMPARE(dm.LeParametro(QStringLiteral("CERT")), tricky);
        QVERIFY(dm.GravaParametro(QStringLiteral("CERT"), QStringLiteral("ABC")).ok()); // update, not insert
        QCOMPARE(dm.LeParametro(QStringLiteral("CERT")), QStringLiteral("ABC"));
        // A name never written reads as an empty string.
        QCOMPARE(dm.LeParametro(QStringLiteral("NADA")), QString());

        QVERIFY(insertNote(f.conn(), 11222333000181, kKey, 5, 1).ok());
        // The column name matches whatever its case: "valor" reads VALOR, which insertNote set to
        // 1, as "1.00".
        QCOMPARE(dm.ValidaNotaByChave(QStringLiteral("NSU"), kKey), QStringLiteral("5"));
        QCOMPARE(dm.ValidaNotaByChave(QStringLiteral("valor"), kKey), QStringLiteral("1.00"));
        // A key that matches no row gives an empty string.
        QCOMPARE(dm.ValidaNotaByChave(QStringLiteral("NSU"), QStringLiteral("' OR '1'='1")), QString());
        // A column outside NOTA's list is refused without touching the database.
        QCOMPARE(dm.ValidaNotaByChave(QStringLiteral("NSU FROM NOTA; --"), kKey), QString());
        QCOMPARE(dm.ValidaNotaByChave(QStringLiteral("RDB$RELATION_NAME"), kKey), QString());

        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA TESTE LTDA")).ok());
        // Gives the recipient's name for its document, and an empty string for one not registered.
        QCOMPARE(dm.Valida_Destinatario(test::doc(11222333000181)), QStringLiteral("EMPRESA TESTE LTDA"));
        QCOMPARE(dm.Valida_Destinatario(test::doc(1)), QString());
    }

    void moneyIsExact()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        // The value has 18 significant digits: 123456789012345678 is above 2^53, so no double
        // holds it exactly, and the round trip passes only if VALOR stays decimal all the way.
        const Decimal big = *Decimal::parse(u"1234567890123456.78");
        // Opened for a key that has no row, the data set is empty; append, setField and post then
        // insert the row through it.
        dm.cdsNota.setParam(QStringLiteral("CPFCNPJ_CLIENTE"), Q_INT64_C(11222333000181));
        dm.cdsNota.setParam(QStringLiteral("CHAVE"), kKey);
        QVERIFY(dm.cdsNota.open().ok());
        QVERIFY(dm.cdsNota.isEmpty());
        QVERIFY(dm.cdsNota.append().ok());
        QVERIFY(dm.cdsNota.setField(QStringLiteral("CPFCNPJ_CLIENTE"), Q_INT64_C(11222333000181)).ok());
        QVERIFY(dm.cdsNota.setField(QStringLiteral("CHAVE"), kKey).ok());
        QVERIFY(dm.cdsNota.setField(QStringLiteral("VALOR"), QVariant::fromValue(big)).ok());
        QVERIFY(dm.cdsNota.setField(QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 2, 1), QTime(13, 45, 10))).ok());
        QVERIFY(dm.cdsNota.post().ok());

        QVERIFY(dm.cdsNota.refresh().ok());
        QCOMPARE(dm.cdsNota.rowCount(), 1);
        QCOMPARE(dm.cdsNota.field(QStringLiteral("VALOR")).value<Decimal>().toString(), QStringLiteral("1234567890123456.78"));
        QCOMPARE(dm.cdsNota.field(QStringLiteral("DATA_EMISSAO")).toDateTime(), QDateTime(QDate(2023, 2, 1), QTime(13, 45, 10)));
        auto sum = f.conn().scalar(QStringLiteral("SELECT SUM(VALOR) FROM NOTA"));
        QVERIFY(sum.ok());
        QCOMPARE(sum->value<Decimal>().toString(), QStringLiteral("1234567890123456.78"));
        // The same value bound as text and as a plain number.
        QVERIFY(f.conn().exec(QStringLiteral("UPDATE NOTA SET VALOR = ?"), {QStringLiteral("0.10")}).ok());
        // Bound as the text "0.10", the value reads back as 10 cents.
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT VALOR FROM NOTA"))->value<Decimal>().cents(), 10);
    }

    // forEachRow reads each kind in place, and agrees with the QVariant rows of forEach.
    void typedRowRead()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        auto &c = f.conn();
        QVERIFY(c.execute(QStringLiteral("CREATE TABLE TYPED (ID INTEGER, S SMALLINT, B BIGINT, N NUMERIC(18,2), C CHAR(6), V VARCHAR(30), "
                                         "D DATE, TS TIMESTAMP, TM TIME, F DOUBLE PRECISION, BO BOOLEAN)"))
                    .ok());
        const QString insert = QStringLiteral("INSERT INTO TYPED VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Row 1 holds the largest int64, the 18-digit decimal, text with accents and a quote, a
        // leap day, and times with milliseconds. In row 2 every column except ID is null.
        QVERIFY(c.exec(insert, {1, -7, Q_INT64_C(9223372036854775807), QVariant::fromValue(*Decimal::parse(u"1234567890123456.78")), QStringLiteral("ab"),
                                QStringLiteral("São João D'Ávila ção"), QDate(2024, 2, 29), QDateTime(QDate(2023, 12, 31), QTime(23, 59, 58, 123)),
                                QTime(7, 5, 3, 40), 2.5, true})
                    .ok());
        QVERIFY(c.exec(insert, {2, QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant(), QVariant()})
                    .ok());
        // Before the engine's day zero (1858-11-17) and a negative amount.
        QVERIFY(c.exec(insert, {3, 0, Q_INT64_C(-1), QVariant::fromValue(*Decimal::parse(u"-0.05")), QStringLiteral("  x  "), QString(), QDate(1800, 1, 1),
                                QDateTime(QDate(1858, 11, 16), QTime(0, 0)), QTime(0, 0), -1.0, false})
                    .ok());
        const QString select = QStringLiteral("SELECT ID, S, B, N, C, V, D, TS, TM, F, BO FROM TYPED ORDER BY ID");
        auto reference = c.query(select);
        QVERIFY(reference.ok());

        int seen = 0;
        const Status s = c.forEachRow(select, {}, [&](const db::RowView &r) {
            const db::Values &v = reference->rows[seen];
            // The checks run inside a lambda of their own because QCOMPARE returns from the
            // function it fails in. The outer callback then returns false after a failure, which
            // stops forEachRow.
            [&] {
                QCOMPARE(r.count(), 11);
                QCOMPARE(r.column(3).name, QStringLiteral("N"));
                QCOMPARE(r.column(3).type, db::FieldType::Numeric);
                for (int i = 1; i < r.count(); ++i)
                    QCOMPARE(r.isNull(i), v[i].isNull());
                QCOMPARE(r.int64(0), v[0].toLongLong());
                QCOMPARE(r.int64(1), v[1].toLongLong());
                QCOMPARE(r.int64(2), v[2].toLongLong());
                // A null NUMERIC reads as zero at the column's scale, 0.00.
                QCOMPARE(r.decimal(3).toString(), v[3].isNull() ? QStringLiteral("0.00") : v[3].value<Decimal>().toString());
                QCOMPARE(r.text(4), v[4].toString());
                QCOMPARE(r.text(5), v[5].toString());
                QCOMPARE(QString::fromUtf8(r.utf8(5)), v[5].toString());
                QCOMPARE(r.date(6), v[6].toDate());
                QCOMPARE(r.timestamp(7), v[7].toDateTime());
                QCOMPARE(r.time(8), v[8].toTime());
                QCOMPARE(r.real(9), v[9].toDouble());
                QCOMPARE(r.boolean(10), v[10].toBool());
            }();
            ++seen;
            return !QTest::currentTestFailed();
        });
        QVERIFY2(s.ok(), qPrintable(s.ok() ? QString() : s.error().fullText()));
        QCOMPARE(seen, 3);

        // The values themselves, row by row.
        QVector<QStringList> got;
        // Reads the raw forms: the decimal as units and scale (123456789012345678 at scale 2 is
        // 1234567890123456.78), dates as Julian day numbers, and times as milliseconds since
        // midnight.
        QVERIFY(c.forEachRow(select, {}, [&](const db::RowView &r) {
                     got.append({QString::number(r.int64(2)), QString::number(r.decimalUnits(3)), QString::number(r.scale(3)), r.text(4),
                                 QString::fromUtf8(r.utf8(5)), QString::number(r.julianDay(6)), r.date(6).toString(Qt::ISODate),
                                 QString::number(r.julianDay(7)), QString::number(r.msecsOfDay(7)), QString::number(r.msecsOfDay(8))});
                     return true;
                 })
                    .ok());
        QCOMPARE(got.size(), 3);
        QCOMPARE(got[0], (QStringList{QStringLiteral("9223372036854775807"), QStringLiteral("123456789012345678"), QStringLiteral("2"), QStringLiteral("ab"),
                                      QStringLiteral("São João D'Ávila ção"), QString::number(QDate(2024, 2, 29).toJulianDay()), QStringLiteral("2024-02-29"),
                                      QString::number(QDate(2023, 12, 31).toJulianDay()), QString::number(QTime(23, 59, 58, 123).msecsSinceStartOfDay()),
                                      QString::number(QTime(7, 5, 3, 40).msecsSinceStartOfDay())}));
        // NULL: zero, empty, no date.
        QCOMPARE(got[1], (QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("2"), QString(), QString(), QStringLiteral("0"), QString(),
                                      QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("0")}));
        // CHAR keeps its leading blanks and loses the trailing ones.
        QCOMPARE(got[2][1], QStringLiteral("-5"));
        QCOMPARE(got[2][3], QStringLiteral("  x"));
        QCOMPARE(got[2][6], QStringLiteral("1800-01-01"));

        // Stopping early, and an error with its statement.
        int calls = 0;
        // The callback returns false on its second call, so forEachRow stops after two rows and
        // still reports success.
        QVERIFY(c.forEachRow(select, {}, [&](const db::RowView &) { return ++calls < 2; }).ok());
        QCOMPARE(calls, 2);
        const Status bad = c.forEachRow(QStringLiteral("SELECT NOPE FROM TYPED"), {}, [](const db::RowView &) { return true; });
        QVERIFY(!bad.ok());
        // An unknown column fails with code db.sql.
        QCOMPARE(bad.error().code, QStringLiteral("db.sql"));
    }

    void writeThroughEditAndDelete()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA")).ok());
        // Opened on the one recipient added above; edit, setField and post write ATIVO and a null
        // DATA_VALIDADE to the table.
        dm.cdsEMIT_DEST.setParam(QStringLiteral("CPFCNPJ"), Q_INT64_C(11222333000181));
        QVERIFY(dm.cdsEMIT_DEST.open().ok());
        QVERIFY(dm.cdsEMIT_DEST.edit().ok());
        QVERIFY(dm.cdsEMIT_DEST.setField(QStringLiteral("ATIVO"), QStringLiteral("N")).ok());
        QVERIFY(dm.cdsEMIT_DEST.setField(QStringLiteral("DATA_VALIDADE"), QVariant()).ok());
        QVERIFY(dm.cdsEMIT_DEST.post().ok());
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT ATIVO FROM EMITENTE_DESTINATARIO"))->toString(), QStringLiteral("N"));
        QVERIFY(f.conn().scalar(QStringLiteral("SELECT DATA_VALIDADE FROM EMITENTE_DESTINATARIO"))->isNull());
        // CHAR columns come back trimmed.
        QCOMPARE(dm.cdsEMIT_DEST.field(QStringLiteral("TIPO")).toString(), QStringLiteral("A1"));
        // remove deletes the current row from the table, not only from memory.
        QVERIFY(dm.cdsEMIT_DEST.remove().ok());
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM EMITENTE_DESTINATARIO"))->toInt(), 0);

        // A refused post leaves memory as the database has it.
        QVERIFY(dm.cdsPARAMETROS.open().ok());
        QVERIFY(dm.cdsPARAMETROS.append().ok());
        QVERIFY(dm.cdsPARAMETROS.setField(QStringLiteral("NOME"), QStringLiteral("DB_VERSION")).ok()); // duplicate key
        QVERIFY(!dm.cdsPARAMETROS.post().ok());
        // The appended row is dropped, and the set returns to Browse with no rows.
        QCOMPARE(dm.cdsPARAMETROS.state(), db::DataSet::State::Browse);
        QCOMPARE(dm.cdsPARAMETROS.rowCount(), 0);
    }

    // A text travels with a 16-bit length: one that does not fit is refused, never cut.
    void longTextParameters_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("fits");
        QTest::newRow("short") << 100 << true;
        // Limit cases around maxTextParameterBytes. 65636 is 65536 + 100 and 131072 is 2 × 65536,
        // so a 16-bit length would read them as 100 and 0.
        QTest::newRow("longest") << int(db::maxTextParameterBytes) << true;
        QTest::newRow("one more") << int(db::maxTextParameterBytes) + 1 << false;
        QTest::newRow("65,636 (went in as 100)") << 65636 << false;
        QTest::newRow("131,072 (went in empty)") << 131072 << false;
    }

    void longTextParameters()
    {
        QFETCH(int, length);
        QFETCH(bool, fits);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // CHARACTER SET NONE makes OCTET_LENGTH count the bytes sent. Each 'a' is one byte, so a
        // value that fits comes back as its own length.
        const QString sql = QStringLiteral("SELECT OCTET_LENGTH(CAST(? AS VARCHAR(32765) CHARACTER SET NONE)) FROM RDB$DATABASE");
        // Each length is tried both as a QString and as a QByteArray, and a refusal must name the
        // length in its message.
        for (const QVariant &value : {QVariant(QString(length, QLatin1Char('a'))), QVariant(QByteArray(length, 'a'))}) {
            auto r = f.conn().scalar(sql, {value});
            QCOMPARE(r.ok(), fits);
            if (fits)
                QCOMPARE(r->toInt(), length);
            else
                QVERIFY(r.error().message.contains(QString::number(length)));
        }
        // A text that fits in characters but not in bytes.
        if (!fits) {
            auto r = f.conn().exec(QStringLiteral("UPDATE PARAMETROS SET VALOR = ? WHERE NOME = ?"), {QStringLiteral("x"), QString(length / 2, QChar(0xE7))});
            QVERIFY(!r.ok());
        }
    }

    // Outside texts are cut to their column (a character is never split) instead of failing the row.
    void outsideTextsCutToColumn()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA")).ok());
        dm.cdsEMIT_DEST.setParam(QStringLiteral("CPFCNPJ"), Q_INT64_C(11222333000181));
        QVERIFY(dm.cdsEMIT_DEST.open().ok());
        QVERIFY(dm.cdsEMIT_DEST.edit().ok());
        const QString pair = QString::fromUtf8("\xF0\x9D\x84\x9E"); // one character, two UTF-16 units
        // The text is 149 N, then the two-unit character, then 150 X. The stored name stops before
        // the character: the character is dropped whole rather than split, and nothing after it is
        // kept.
        QVERIFY(dm.cdsEMIT_DEST.setText(QStringLiteral("NOME"), QString(149, QLatin1Char('N')) + pair + QString(150, QLatin1Char('X'))).ok());
        QVERIFY(dm.cdsEMIT_DEST.post().ok());
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT NOME FROM EMITENTE_DESTINATARIO"))->toString(), QString(149, QLatin1Char('N')));
    }

    void formatProcedureAgreesWithProgram_data()
    {
        // Each number is formatted both by the FORMATA_CPFCNPJ procedure and by cpfcnpj, including
        // 0 and numbers of 13 and 15 digits.
        QTest::addColumn<qint64>("number");
        QTest::newRow("cpf leading zero") << Q_INT64_C(1234567890);
        QTest::newRow("cnpj") << Q_INT64_C(11222333000181);
        QTest::newRow("cnpj three zeros") << Q_INT64_C(12345000165);
        QTest::newRow("both valid") << Q_INT64_C(191);
        QTest::newRow("neither") << Q_INT64_C(12345000195);
        QTest::newRow("thirteen digits") << Q_INT64_C(1234567000190);
        QTest::newRow("zero") << Q_INT64_C(0);
        QTest::newRow("fifteen digits") << Q_INT64_C(123456789012345);
    }

    void formatProcedureAgreesWithProgram()
    {
        QFETCH(qint64, number);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // With 'N', the procedure must give what cpfcnpj::padded gives; without it, what
        // cpfcnpj::formatted gives.
        auto digits = f.conn().scalar(QStringLiteral("SELECT RESULTADO FROM FORMATA_CPFCNPJ(?, 'N')"), {number});
        auto punct = f.conn().scalar(QStringLiteral("SELECT RESULTADO FROM FORMATA_CPFCNPJ(?)"), {number});
        QVERIFY2(digits.ok(), qPrintable(digits.ok() ? QString() : digits.error().detail));
        QCOMPARE(digits->toString(), cpfcnpj::padded(QString::number(number)));
        QCOMPARE(punct->toString(), cpfcnpj::formatted(QString::number(number)));
    }

    void listMarksNotesWithXml()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        db::DmNota &dm = f.dm();
        QVERIFY(DbFixture::addRecipient(f.conn(), 11144477735, QStringLiteral("FULANO")).ok());
        // The issuer is stored as the number 12345000165, without the three leading zeros of its
        // 14-digit form.
        QVERIFY(insertNote(f.conn(), 11144477735, kKey, 1, 1, 12345000165, QStringLiteral("COMERCIAL DE ALIMENTOS SANTA RITA")).ok());
        // A CNPJ with three leading zeros: the writer passes the XML's 14 digits, the list the stored number.
        const QString written = xmlstore::formataDirFileNFE(QStringLiteral("COMERCIAL DE ALIMENTOS SANTA RITA"), QStringLiteral("00012345000165"), kKey, true);
        // The folder name is the first 15 characters of the name, "COMERCIAL DE AL", then " - "
        // and the 14 digits.
        QVERIFY(written.startsWith(paths::notesDir() + QStringLiteral("/COMERCIAL DE AL - 00012345000165/")));
        {
            QFile file(written);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("<nfeProc/>");
        }
        QVERIFY(dm.cdsCON_NOTAS_ENTRADA.open().ok());
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.rowCount(), 1);
        // XML is "S" while the file exists at that path, which the list must reach from the stored
        // number padded back to 14 digits. Reopening after the file is removed gives "N".
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.value(0, QStringLiteral("XML")).toString(), QStringLiteral("S"));
        // insertNote writes no number column, so NR_NOTA comes from the key, which holds
        // 000000123.
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.value(0, QStringLiteral("NR_NOTA")).toString(), QStringLiteral("000000123"));
        // Both documents come back padded: the issuer to 14 digits and the recipient to 11.
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.value(0, QStringLiteral("CPFCNPJ2")).toString(), QStringLiteral("00012345000165"));
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.value(0, QStringLiteral("CPFCNPJ_CLIENTE2")).toString(), QStringLiteral("11144477735"));
        QFile::remove(written);
        QVERIFY(dm.cdsCON_NOTAS_ENTRADA.open().ok());
        QCOMPARE(dm.cdsCON_NOTAS_ENTRADA.value(0, QStringLiteral("XML")).toString(), QStringLiteral("N"));
        // Every data set that needs no parameters must open, so each of their queries runs against
        // the current schema.
        for (db::DataSet *ds : dm.allDataSets()) {
            if (ds->paramNames().isEmpty())
                QVERIFY2(ds->open().ok(), qPrintable(ds->name()));
        }
    }

    void badDatabaseFiles()
    {
        TestEnv env;
        const QString junk = env.path(QStringLiteral("junk.fdb"));
        {
            QFile f(junk);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(20000, 'x'));
        }
        // 20,000 bytes of x are not a database: create fails with a message, and the file is left
        // exactly as written.
        auto dm = db::DmNota::create({junk, QStringLiteral("SYSDBA"), QString()});
        QVERIFY(!dm.ok());
        QVERIFY(!dm.error().message.isEmpty());
        QFile f(junk);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(20000, 'x')); // nothing overwritten

        // A path inside a folder that does not exist fails as well.
        auto missingDir = db::DmNota::create({env.path(QStringLiteral("no/such/dir/KESTA.fdb")), QStringLiteral("SYSDBA"), QString()});
        QVERIFY(!missingDir.ok());
    }
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
