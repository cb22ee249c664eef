#include "browsing/noterow.h"
#include "browsing/notefilter.h"
#include "common/paths.h"
#include "database/dmnota.h"

#include "notedata.h"
#include "support/dbfixture.h"

#include <QTest>

using namespace kesta;
using namespace kesta::browsing;

class TestNoteLoad : public QObject
{
    Q_OBJECT
private slots:
    void loadsTheListWithItsComputedColumns();
    void conciliationListsSplitOnTheModeDate();
};

void TestNoteLoad::loadsTheListWithItsComputedColumns()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    const QString kOld = test::noteKey(11222333000181LL, 1);
    const QString kNew = test::noteKey(1234567890LL, 2);
    const QString kZero = test::noteKey(0, 3);
    const QString kOrphan = test::noteKey(11222333000181LL, 4);
    QVERIFY(test::insertNote(c, 12345678000195LL, kOld,
                             {{QStringLiteral("VALOR"), QVariant::fromValue(Decimal::fromCents(9999999999999999LL))},
                              {QStringLiteral("DATA_ENTREGA"), QDate(2023, 3, 15)},
                              {QStringLiteral("TIPO_MANIFESTACAO"), 2},
                              {QStringLiteral("DOWNLOAD_XML"), QStringLiteral("M")},
                              {QStringLiteral("LOTE"), 7}})
                .ok());
    // A CPF issuer (stored without its leading zero) with an apostrophe in the name.
    QVERIFY(test::insertNote(c, 12345678000195LL, kNew,
                             {{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(1234567890LL))},
                              {QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("JOÃO D'ÁVILA")},
                              {QStringLiteral("DATA_EMISSAO"), QDateTime(QDate(2023, 5, 1), QTime(23, 59, 59))},
                              {QStringLiteral("VALOR"), QVariant()}})
                .ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, kZero, {{QStringLiteral("CPFCNPJ"), QVariant::fromValue(qlonglong(0))}}).ok());
    // A note whose recipient is not registered is not in the list (inner join).
    QVERIFY(test::insertNote(c, 99999999000191LL, kOrphan).ok());

    const QString store = paths::notesDir();
    QVERIFY(test::writeStoreXml(store, QStringLiteral("ALFA COMERCIO LTDA"), 11222333000181LL, kOld));

    auto loaded = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY2(loaded.ok(), qPrintable(loaded.ok() ? QString() : loaded.error().fullText()));
    const NoteTable &t = loaded.value();
    QCOMPARE(t.size(), 3);
    // Newest emission first.
    QCOMPARE(t.rows[0].chave, kNew);
    const NoteRow &cpf = t.rows[0];
    QCOMPARE(cpf.cpfcnpj2, QStringLiteral("01234567890"));
    QCOMPARE(cpf.cpfcnpjCliente2, QStringLiteral("12345678000195"));
    QCOMPARE(cpf.nomeCliente, QStringLiteral("EMPRESA TESTE LTDA"));
    QCOMPARE(cpf.razaoUpper, QStringLiteral("JOÃO D'ÁVILA"));
    QCOMPARE(NoteRow::dateTimeOf(cpf.emissao), QDateTime(QDate(2023, 5, 1), QTime(23, 59, 59)));
    QVERIFY(cpf.valorNull);
    QCOMPARE(cpf.nrNota, QStringLiteral("000000002"));
    QVERIFY(!cpf.xml);
    QCOMPARE(cpf.tipoManifestacao, qint16(-1));

    const auto old = std::find_if(t.rows.begin(), t.rows.end(), [&](const NoteRow &r) { return r.chave == kOld; });
    QVERIFY(old != t.rows.end());
    QCOMPARE(old->valorCents, 9999999999999999LL);
    QVERIFY(old->xml);
    QCOMPARE(NoteRow::dateOf(old->entrega), QDate(2023, 3, 15));
    QCOMPARE(old->tipoManifestacao, qint16(2));
    QCOMPARE(old->downloadXml, u'M');
    QCOMPARE(old->tipoImportacao, u'S');
    QCOMPARE(old->situacao, QStringLiteral("1"));
    QCOMPARE(old->lote, 7);

    // The zero issuer is loaded but no filter lets it through.
    NoteFilter f;
    int passing = 0;
    for (const NoteRow &r : t.rows)
        passing += f.match(r) ? 1 : 0;
    QCOMPARE(passing, 2);

    // Deleting the XML file unmarks the note on the next load.
    QVERIFY(QFile::remove(xmlstore::filePathIn(store, QStringLiteral("ALFA COMERCIO LTDA"), QStringLiteral("11222333000181"), kOld)));
    auto again = loadNotes(c, db::sql::notasEntrada(), store);
    QVERIFY(again.ok());
    for (const NoteRow &r : again->rows)
        QVERIFY(!r.xml);
}

void TestNoteLoad::conciliationListsSplitOnTheModeDate()
{
    test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    auto &c = fx.conn();
    QVERIFY(test::DbFixture::addRecipient(c, 12345678000195LL, QStringLiteral("EMPRESA TESTE LTDA")).ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(11222333000181LL, 1), {{QStringLiteral("DATA_ENTREGA"), QDate(2023, 3, 15)}}).ok());
    QVERIFY(test::insertNote(c, 12345678000195LL, test::noteKey(11222333000181LL, 2), {{QStringLiteral("DATA_CONTABILIZACAO"), QDate(2023, 3, 16)}}).ok());
    const auto count = [&](const char *where) {
        auto r = loadNotes(c, db::sql::conciliacao(QLatin1String(where)), QString());
        return r.ok() ? r->size() : -1;
    };
    QCOMPARE(count("WHERE N.DATA_ENTREGA IS NULL"), 1);
    QCOMPARE(count("WHERE N.DATA_ENTREGA IS NOT NULL"), 1);
    QCOMPARE(count("WHERE N.DATA_CONTABILIZACAO IS NULL"), 1);
    auto conc = loadNotes(c, db::sql::conciliacao(QStringLiteral("WHERE N.DATA_CONTABILIZACAO IS NOT NULL")), QString());
    QVERIFY(conc.ok());
    QCOMPARE(conc->rows.first().nomeCliente, QStringLiteral("EMPRESA TESTE LTDA"));
    QCOMPARE(NoteRow::dateOf(conc->rows.first().contabilizacao), QDate(2023, 3, 16));
}

QTEST_GUILESS_MAIN(TestNoteLoad)
#include "tst_noteload.moc"
