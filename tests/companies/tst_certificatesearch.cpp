// "Procura Certificados" and `SelecionaCertificadoByCpfCnpj` on a real database.

#include "companies/certificatesearch.h"
#include "support/dbfixture.h"
#include "support/testcerts.h"

#include <QTest>

using namespace kesta;
using namespace kesta::companies;

namespace {

// Tests the search that turns the certificates of a store into rows of EMITENTE_DESTINATARIO, one
// per CPF/CNPJ, and the choice of a recipient's certificate by its CPF/CNPJ. Each test opens its
// own DbFixture and fills either a real FolderCertificateStore from the test PKCS#12 files or a
// ListedStore with hand-made CertificateInfo entries. It then runs ProcuraCertificados,
// SelecionaCertificadoByCpfCnpj or the main-certificate functions and reads the table back
// directly through rowOf and rowCount. The data rows fix which of several certificates of one CNPJ
// ends up recorded, and a second search must add nothing. kPassword is the password every import
// here uses.
const QString kPassword = QString::fromLatin1(test::kTestCertPassword);

// A store that lists what it is given, in the given order (the search reads nothing else).
class ListedStore : public CertificateStore
{
public:
    // Returned unchanged by list(), so the order of this list is the store order that the tie rule
    // in searchRules depends on.
    QList<CertificateInfo> entries;
    Result<QList<CertificateInfo>> list() const override { return entries; }
    // load and importPkcs12 only ever return an error, so a search run over this store can never
    // get a key or a new entry from it.
    Result<std::shared_ptr<LoadedCertificate>> load(const QString &) override
    {
        return makeError(QStringLiteral("x"), QStringLiteral("x"));
    }
    Result<CertificateInfo> importPkcs12(const QString &, const QString &) override
    {
        return makeError(QStringLiteral("x"), QStringLiteral("x"));
    }
    Status remove(const QString &) override { return {}; }
};

// Builds a listing entry. holderName comes from the subject through RazaoSocial and cpfCnpj is
// left unset, so the number a search records has to come from the subject text, e.g.
// ":11222333000181" after the name.
CertificateInfo entry(const QString &serial, const QString &subject, const QDateTime &notAfter, const QString &kind = {})
{
    CertificateInfo c;
    c.serial = serial;
    c.subject = subject;
    c.holderName = RazaoSocial(subject);
    c.notAfter = notAfter;
    c.kind = kind;
    return c;
}

// One recipient row, read back as text. found stays false when the query fails or matches nothing.
struct Row
{
    QString nome, serie, ativo, uf, tipo;
    QDate validade;
    bool found = false;
};

// Reads only the first matching row. On a failed query or no match the fields stay empty, so any
// later comparison with an expected serial or name fails visibly.
Row rowOf(db::Connection &c, qint64 cpfcnpj)
{
    auto rs
        = c.query(QStringLiteral("SELECT NOME, SERIE_CERT, ATIVO, UF, TIPO, DATA_VALIDADE FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = ?"),
                  { cpfcnpj });
    Row r;
    if (!rs || rs->isEmpty())
        return r;
    r.found = true;
    r.nome = rs->value(0, QStringLiteral("NOME")).toString();
    r.serie = rs->value(0, QStringLiteral("SERIE_CERT")).toString();
    r.ativo = rs->value(0, QStringLiteral("ATIVO")).toString();
    r.uf = rs->value(0, QStringLiteral("UF")).toString();
    r.tipo = rs->value(0, QStringLiteral("TIPO")).toString();
    r.validade = rs->value(0, QStringLiteral("DATA_VALIDADE")).toDate();
    return r;
}

// Returns -1 when the count itself fails, which keeps a broken query apart from a truly empty
// table (0).
int rowCount(db::Connection &c)
{
    auto n = c.scalar(QStringLiteral("SELECT COUNT(*) FROM EMITENTE_DESTINATARIO"));
    return n ? n->toInt() : -1;
}

} // namespace

// Checks ProcuraCertificados, SelecionaCertificadoByCpfCnpj, confirmaCertificado and the CERT
// parameter round trip against a real database, reading EMITENTE_DESTINATARIO directly after each
// call.
class TstCertificateSearch : public QObject
{
    Q_OBJECT

private slots:
    // The real store: an expired and a renewed certificate of one CNPJ leave one row with the renewed one.
    void searchOverFolderStore()
    {
        test::DbFixture fx;
        KESTA_REQUIRE_DB(fx);
        FolderCertificateStore store(std::make_shared<SessionPasswordSource>());
        // Three of these files carry CNPJ 11222333000181. ecpf and ecnpj-zeros carry one number
        // each, and bank carries none, so three distinct numbers give the three rows expected
        // below.
        for (const char *name : { "ecnpj-renewed", "ecnpj-expired", "ecnpj", "ecpf", "bank", "ecnpj-zeros" })
            QVERIFY(store.importPkcs12(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")), kPassword));

        auto included = ProcuraCertificados(store, fx.dm());
        QVERIFY2(included, qPrintable(included ? QString() : included.error().fullText()));
        // The count is of rows added, not of certificates listed: six imported files give 3.
        QCOMPARE(*included, 3);
        QCOMPARE(procuraCertificadosStatus(*included), QStringLiteral("3 Certificado(s) incluído(s)"));
        QCOMPARE(rowCount(fx.conn()), 3); // the bank certificate names no CPF/CNPJ

        // Of the three certificates of this CNPJ, only 11A0000000000002 is expected in SERIE_CERT.
        const Row company = rowOf(fx.conn(), 11222333000181);
        QCOMPARE(company.serie, QStringLiteral("11A0000000000002"));
        QCOMPARE(company.nome, QStringLiteral("EMPRESA TESTE LTDA"));
        QCOMPARE(company.ativo, QStringLiteral("S"));
        // DATA_VALIDADE is compared with the notAfter of the third entry in the store's listing.
        // This relies on the folder store listing that certificate in third place.
        QCOMPARE(company.validade, store.list()->at(2).notAfter.date());
        QCOMPARE(company.tipo, QStringLiteral("A1")); // the folder store holds PKCS#12 files only
        // The number is stored as an integer, so 00012345000165 from the certificate is looked up
        // as 12345000165.
        QCOMPARE(rowOf(fx.conn(), 12345000165).serie, QStringLiteral("3C00000000000003")); // CNPJ with leading zeros
        QCOMPARE(rowOf(fx.conn(), 11144477735).serie, QStringLiteral("4D00000000000004"));
        // The search must leave the recipients dataset closed after use.
        QVERIFY(!fx.dm().cdsEMIT_DEST.isOpen());

        // Everything already recorded: nothing new.
        QCOMPARE(ProcuraCertificados(store, fx.dm()).value(), 0);
        // A second search over the same store finds every number already recorded: it returns 0
        // and adds no row.
        QCOMPARE(rowCount(fx.conn()), 3);
    }

    // Store order must not matter, except that equal expiry lets the later one win.
    void searchRules_data()
    {
        QTest::addColumn<QList<CertificateInfo>>("listing");
        QTest::addColumn<bool>("rowExists");
        QTest::addColumn<int>("included");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("tipo");

        const QString s = QStringLiteral("CN=EMPRESA TESTE LTDA:11222333000181, OU=RFB e-CNPJ A1, S=SP, C=BR");
        // renewed and sameDay fall on the same date, 2030-06-01, at 10:00 and 08:00. The tie rows
        // below expect the later one in the list to win even when its time is earlier, so only the
        // date takes part in the comparison.
        const QDateTime old(QDate(2021, 1, 1), QTime(10, 0));
        const QDateTime renewed(QDate(2030, 6, 1), QTime(10, 0));
        const QDateTime sameDay(QDate(2030, 6, 1), QTime(8, 0));
        const auto expiredC = entry(QStringLiteral("11"), s, old);
        // Only the renewed entry has a kind (A3); the others leave it empty.
        const auto renewedC = entry(QStringLiteral("22"), s, renewed, QStringLiteral("A3"));
        const auto sameDayC = entry(QStringLiteral("33"), s, sameDay);

        // Expected values per row: whether a row is seeded before the search, the count returned,
        // the SERIE_CERT recorded (empty means no row at all) and TIPO.
        QTest::newRow("expired then renewed, new row") << QList { expiredC, renewedC } << false << 1 << "22"
                                                       << "A3";
        QTest::newRow("renewed then expired, new row") << QList { renewedC, expiredC } << false << 1 << "22"
                                                       << "A3";
        // With the row already present the count is 0, yet SERIE_CERT still changes to 22: an
        // existing row is updated, not counted.
        QTest::newRow("renewed then expired, existing row") << QList { renewedC, expiredC } << true << 0 << "22"
                                                            << "A3";
        // renewedC then sameDayC: both end on 2030-06-01, and 33 wins only because it comes later
        // in the list.
        QTest::newRow("same expiry date: later in order wins") << QList { renewedC, sameDayC } << false << 1 << "33"
                                                               << "A3";
        QTest::newRow("same expiry date, other order") << QList { sameDayC, renewedC } << false << 1 << "22"
                                                       << "A3";
        // A subject without a CPF/CNPJ gives neither a row nor a count.
        QTest::newRow("no CPF/CNPJ: skipped") << QList { entry(QStringLiteral("44"), QStringLiteral("CN=BANCO, S=SP"), renewed) } << false
                                              << 0 << ""
                                              << "";
    }
    void searchRules()
    {
        QFETCH(QList<CertificateInfo>, listing);
        QFETCH(bool, rowExists);
        test::DbFixture fx;
        KESTA_REQUIRE_DB(fx);
        if (rowExists) {
            // A recorded recipient, deactivated and with its state, recorded with an older certificate.
            QVERIFY(test::DbFixture::addRecipient(fx.conn(), 11222333000181, QStringLiteral("NOME ANTIGO"), QStringLiteral("01"),
                                                  QDate(2022, 1, 1), QStringLiteral("RJ")));
            // ATIVO is set to 'N' so the test can show that the search leaves that flag of an
            // existing row alone.
            QVERIFY(fx.conn().exec(QStringLiteral("UPDATE EMITENTE_DESTINATARIO SET ATIVO = 'N' WHERE CPFCNPJ = ?"), { 11222333000181LL }));
        }
        ListedStore store;
        store.entries = listing;
        auto included = ProcuraCertificados(store, fx.dm());
        QVERIFY2(included, qPrintable(included ? QString() : included.error().fullText()));
        QTEST(*included, "included");
        QFETCH(QString, serial);
        const Row row = rowOf(fx.conn(), 11222333000181);
        // An empty expected serial stands for "nothing recorded": the whole table must be empty.
        if (serial.isEmpty()) {
            QCOMPARE(rowCount(fx.conn()), 0);
            return;
        }
        QCOMPARE(row.serie, serial);
        QTEST(row.tipo, "tipo");
        QCOMPARE(row.nome, QStringLiteral("EMPRESA TESTE LTDA"));
        // A new row starts active. An existing row keeps ATIVO 'N' and UF "RJ", while NOME changes
        // from "NOME ANTIGO" to the certificate's name.
        QCOMPARE(row.ativo, rowExists ? QStringLiteral("N") : QStringLiteral("S"));
        if (rowExists)
            QCOMPARE(row.uf, QStringLiteral("RJ"));
    }

    // A recorded certificate expiring later (2099) than the listed one (2030) stays in place: the
    // search returns 0 and SERIE_CERT remains "99".
    void recordedLaterExpiryWins()
    {
        test::DbFixture fx;
        KESTA_REQUIRE_DB(fx);
        QVERIFY(
            test::DbFixture::addRecipient(fx.conn(), 11222333000181, QStringLiteral("EMPRESA"), QStringLiteral("99"), QDate(2099, 1, 1)));
        ListedStore store;
        store.entries
            = { entry(QStringLiteral("22"), QStringLiteral("CN=EMPRESA NOVA:11222333000181"), QDateTime(QDate(2030, 1, 1), QTime(9, 0))) };
        QCOMPARE(ProcuraCertificados(store, fx.dm()).value(), 0);
        const Row row = rowOf(fx.conn(), 11222333000181);
        QCOMPARE(row.serie, QStringLiteral("99"));
        QCOMPARE(row.validade, QDate(2099, 1, 1));

        // A holder name longer than the column is cut to fit instead of failing the whole search.
        store.entries
            = { entry(QStringLiteral("23"), QStringLiteral("CN=") + QString(200, QLatin1Char('X')) + QStringLiteral(":99887766000155"),
                      QDateTime(QDate(2030, 1, 1), QTime(9, 0))) };
        // A new CNPJ whose holder name is 200 characters long is still counted; the checks that
        // follow expect the name cut to 150 characters.
        QCOMPARE(ProcuraCertificados(store, fx.dm()).value(), 1);
        QCOMPARE(rowOf(fx.conn(), 99887766000155).nome, QString(150, QLatin1Char('X')));
    }

    void selecionaByCpfCnpj_data()
    {
        // Per row: the number to search for, the SERIE_CERT seeded for it, whether the call
        // succeeds, and the boolean it returns when it does.
        QTest::addColumn<qint64>("cpfcnpj");
        QTest::addColumn<QString>("recorded"); // SERIE_CERT of the row; empty: no row
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("result");
        QTest::newRow("own certificate") << qint64(11222333000181) << "0A1B2C3D4E5F6071" << true << true;
        QTest::newRow("CNPJ with leading zeros") << qint64(12345000165) << "3C00000000000003" << true << true;
        QTest::newRow("e-CPF") << qint64(11144477735) << "4D00000000000004" << true << true;
        // The recorded serial exists in the store but belongs to another CPF, so the call succeeds
        // and yields false.
        QTest::newRow("another company's certificate") << qint64(11222333000181) << "4D00000000000004" << true << false;
        QTest::newRow("bank certificate") << qint64(11222333000181) << "5E00000000000005" << true << false;
        // With no recipient row the call succeeds with false, and the context keeps serial "0".
        QTest::newRow("no recipient") << qint64(11222333000181) << "" << true << false;
        // The recorded serial is not in the store: the call fails with cert.notfound, and the
        // message names that serial.
        QTest::newRow("certificate no longer installed") << qint64(11222333000181) << "11A0000000000002" << false << false;
    }
    void selecionaByCpfCnpj()
    {
        QFETCH(qint64, cpfcnpj);
        QFETCH(QString, recorded);
        QFETCH(bool, ok);
        test::DbFixture fx;
        KESTA_REQUIRE_DB(fx);
        // Held by a shared pointer because CertificateContext is built from one.
        auto store = std::make_shared<FolderCertificateStore>(std::make_shared<SessionPasswordSource>());
        for (const char *name : { "ecnpj", "ecpf", "bank", "ecnpj-zeros" })
            QVERIFY(store->importPkcs12(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")), kPassword));
        if (!recorded.isEmpty())
            QVERIFY(test::DbFixture::addRecipient(fx.conn(), cpfcnpj, QStringLiteral("X"), recorded));

        CertificateContext ctx(store);
        auto selected = SelecionaCertificadoByCpfCnpj(ctx, fx.dm(), CpfCnpj::fromNumber(cpfcnpj));
        QCOMPARE(bool(selected), ok);
        QVERIFY(!fx.dm().cdsEMIT_DEST.isOpen());
        if (!ok) {
            QCOMPARE(selected.error().code, QStringLiteral("cert.notfound"));
            QVERIFY(selected.error().message.contains(recorded));
            return;
        }
        QTEST(*selected, "result");
        // On success the context holds the recorded serial even where the result is false, and "0"
        // when no row exists.
        QCOMPARE(ctx.serial(), recorded.isEmpty() ? QStringLiteral("0") : recorded);
    }

    // The dialog's "OK", the main certificate stored in "CERT" and loaded again on the next start.
    void mainCertificate()
    {
        test::DbFixture fx;
        KESTA_REQUIRE_DB(fx);
        auto store = std::make_shared<FolderCertificateStore>(std::make_shared<SessionPasswordSource>());
        for (const char *name : { "ecnpj", "bank" })
            QVERIFY(store->importPkcs12(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")), kPassword));
        CertificateContext ctx(store);
        // value_or("x") turns a failure into a one-character string, so the check passes only when
        // the call succeeds with an empty label.
        QVERIFY(!CarregaCertificadoPrincipal(ctx, fx.dm()).value_or(QStringLiteral("x")).size()); // no row: empty label
        QCOMPARE(ctx.serial(), QStringLiteral("0"));

        // A certificate without CPF/CNPJ cannot be chosen, but stays active.
        QCOMPARE(confirmaCertificado(ctx, QStringLiteral("5E00000000000005")).value(), false);
        QCOMPARE(ctx.serial(), QStringLiteral("5E00000000000005"));
        // A serial missing from the store fails with cert.notfound rather than returning false.
        QCOMPARE(confirmaCertificado(ctx, QStringLiteral("11A0000000000009")).error().code, QStringLiteral("cert.notfound"));

        // A lowercase serial is accepted, and CERT then holds it in uppercase.
        QCOMPARE(confirmaCertificado(ctx, QStringLiteral("0a1b2c3d4e5f6071")).value(), true);
        QVERIFY(gravaCertificadoPrincipal(ctx, fx.dm()));
        QCOMPARE(fx.dm().LeParametro(QStringLiteral("CERT")), QStringLiteral("0A1B2C3D4E5F6071"));

        // A fresh context over the same store stands for the next program start, which reads CERT
        // back and loads that certificate.
        CertificateContext nextStart(store);
        const auto label = CarregaCertificadoPrincipal(nextStart, fx.dm());
        QVERIFY(label && label->startsWith(QStringLiteral("Certificado para utilização: EMPRESA TESTE LTDA")));
        QVERIFY(nextStart.isLoaded());

        // CERT now names a serial that is not in the store, so loading the main certificate fails
        // and no new label is given.
        QVERIFY(fx.dm().GravaParametro(QStringLiteral("CERT"), QStringLiteral("11A0000000000009")));
        CertificateContext removed(store);
        QVERIFY(!CarregaCertificadoPrincipal(removed, fx.dm())); // label keeps its text
    }
};

// Runs the test object without a GUI application; the moc include is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(TstCertificateSearch)
#include "tst_certificatesearch.moc"
