/*
 * Tests access-key validation, the consSitNFe status request and the reading of retConsSitNFe
 * answers. accessKeyFault judges a string of digits and returns the first KeyFault found, and
 * validateAccessKey takes the text as typed, keeps only its digits and returns them or an error
 * quoting the typed text. buildConsSitNFe output is compared byte for byte and then checked
 * against the XSD by two validators from xsdcheck.h. readRetConsSitNFe is fed stored fixture files
 * and inline XML, and must refuse answers that are not status answers or carry a document type
 * declaration.
 */
#include "retrieval/accesskey.h"
#include "retrieval/statusquery.h"

#include "support/testenv.h"
#include "xsdcheck.h"

#include <QFile>
#include <QTest>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

QByteArray fixture(const QString &name)
{
    // Fixtures live under retrieval/ in the test data directory; a missing file stops the whole
    // run through qFatal instead of failing one check.
    QFile f(test::testDataDir() + QStringLiteral("/retrieval/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// Valid keys, check digits computed by hand from the published rule.
const QString kKeySP = QStringLiteral("35240511222333000181550010000123451123456786");
// The issuer field of this key holds eleven digits padded with zeros, the form a person's CPF
// takes in a key.
const QString kKeyCpfIssuer = QStringLiteral("35240500012345678909550010000123451123456780");

} // namespace

class TestStatusQuery : public QObject
{
    Q_OBJECT

private slots:
    void accessKeyValidation_data();
    void accessKeyValidation();
    void requestValidatesAgainstSchema_data();
    void requestValidatesAgainstSchema();
    void readAnswers();
    void badAnswers_data();
    void badAnswers();
};

void TestStatusQuery::accessKeyValidation_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("fault");

    QTest::newRow("valid") << kKeySP << int(KeyFault::None);
    QTest::newRow("valid NFC-e of PR") << "41240511222333000181650010000000011123456782" << int(KeyFault::None);
    QTest::newRow("issuer is a person (CPF)") << kKeyCpfIssuer << int(KeyFault::None);
    // Blanks, dots and hyphens are dropped before checking, leaving the 44 digits of kKeySP.
    QTest::newRow("typed with dots and blanks") << "3524 0511.2223.3300 0181-5500 1000 0123 4511 2345 6786" << int(KeyFault::None);
    QTest::newRow("wrong check digit") << "35240511222333000181550010000123451123456787" << int(KeyFault::CheckDigit);
    // Length is judged on the digit count: 43 and 45 digits both fail, and so does an empty key.
    QTest::newRow("43 digits") << "3524051122233300018155001000012345112345678" << int(KeyFault::Length);
    QTest::newRow("45 digits") << "352405112223330001815500100001234511234567860" << int(KeyFault::Length);
    QTest::newRow("empty") << "" << int(KeyFault::Length);
    // The first two digits are the state code; 99 is not one, so the fault is State even though
    // the key is otherwise well formed.
    QTest::newRow("unknown state 99") << "99240511222333000181550010000123451123456783" << int(KeyFault::State);
    QTest::newRow("month 13") << "35241311222333000181550010000123451123456781" << int(KeyFault::Month);
    QTest::newRow("month 00") << "35240011222333000181550010000123451123456788" << int(KeyFault::Month);
    // Changing one digit of the issuer number breaks that number's own check digits, so the fault
    // is Issuer rather than the key's final check digit.
    QTest::newRow("issuer CNPJ with bad check digits") << "35240511222333000182550010000123451123456788" << int(KeyFault::Issuer);
}

void TestStatusQuery::accessKeyValidation()
{
    QFETCH(QString, typed);
    QFETCH(int, fault);

    // The test strips non-digits itself, so accessKeyFault sees only digits; an empty key stays
    // empty.
    const QString digits = typed.isEmpty() ? QString() : QString(typed).remove(QRegularExpression(QStringLiteral("[^0-9]")));
    QCOMPARE(int(accessKeyFault(digits)), fault);
    const Result<QString> r = validateAccessKey(typed);
    QCOMPARE(r.ok(), fault == int(KeyFault::None));
    if (r.ok())
        QCOMPARE(*r, digits);
    else
        QCOMPARE(r.error().message, QStringLiteral("Chave \"%1\" inválida.").arg(typed));
}

void TestStatusQuery::requestValidatesAgainstSchema_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("tpAmb");
    QTest::newRow("production") << kKeySP << 1;
    QTest::newRow("homologation, CPF issuer") << kKeyCpfIssuer << 2;
}

void TestStatusQuery::requestValidatesAgainstSchema()
{
    QFETCH(QString, key);
    QFETCH(int, tpAmb);
    const Result<QByteArray> xml = buildConsSitNFe(key, tpAmb);
    QVERIFY(xml.ok());
    // The expected text fixes element order, the namespace and versao 4.00; tpAmb is 1 for
    // production and 2 for homologation in these rows.
    QCOMPARE(*xml, QStringLiteral("<consSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>%1</tpAmb>"
                                  "<xServ>CONSULTAR</xServ><chNFe>%2</chNFe></consSitNFe>")
                       .arg(tpAmb)
                       .arg(key)
                       .toUtf8());
    const QString xsd = test::schemaFile(QStringLiteral("consSitNFe_v4.00.xsd"));
    QCOMPARE(test::xsdErrors(*xml, xsd), QString());
    // Both the XSD check from xsdcheck.h and xmllint must accept the request.
    QVERIFY(test::xmllintAccepts(*xml, xsd));
    // Both validators refuse a message the schema does not allow.
    QByteArray bad = *xml;
    // Changing xServ to a value the schema does not allow shows each validator really rejects
    // invalid input instead of passing everything.
    bad.replace("CONSULTAR", "CONSULTA");
    QVERIFY(!test::xsdErrors(bad, xsd).isEmpty());
    QVERIFY(!test::xmllintAccepts(bad, xsd));
}

void TestStatusQuery::readAnswers()
{
    const Result<StatusAnswer> ok = readRetConsSitNFe(fixture(QStringLiteral("retConsSitNFe_authorised.xml")));
    QVERIFY(ok.ok());
    QCOMPARE(ok->versao, QStringLiteral("4.00"));
    QCOMPARE(ok->cStat, 100);
    QCOMPARE(ok->xMotivo, QStringLiteral("Autorizado o uso da NF-e"));
    QCOMPARE(ok->cUF, QStringLiteral("35"));
    QCOMPARE(ok->chNFe, kKeySP);
    // Status 100 carries an authorisation protocol with its number, status and digest value.
    QVERIFY(ok->protocol.has_value());
    QCOMPARE(ok->protocol->nProt, QStringLiteral("135240001234567"));
    QCOMPARE(ok->protocol->cStat, 100);
    QCOMPARE(ok->protocol->digVal, QStringLiteral("nXu0sqk5y7yYf7Lk0S0Y0cBvQ9w="));
    QVERIFY(!ok->cancellation.has_value());
    QVERIFY(ok->events.isEmpty());

    const Result<StatusAnswer> cancelled = readRetConsSitNFe(fixture(QStringLiteral("retConsSitNFe_cancelled.xml")));
    QVERIFY(cancelled.ok());
    QCOMPARE(cancelled->cStat, 101);
    QCOMPARE(cancelled->events.size(), 1);
    QCOMPARE(cancelled->events[0].tpEvento, QStringLiteral("110111"));
    QCOMPARE(cancelled->events[0].cStat, 135);
    QCOMPARE(cancelled->events[0].nProt, QStringLiteral("135240001299999"));
    // Each event keeps its full procEventoNFe XML as well as the parsed fields.
    QVERIFY(cancelled->events[0].xml.startsWith("<procEventoNFe"));

    const Result<StatusAnswer> unknown = readRetConsSitNFe(fixture(QStringLiteral("retConsSitNFe_unknown.xml")));
    QVERIFY(unknown.ok());
    QCOMPARE(unknown->cStat, 217);
    QCOMPARE(unknown->xMotivo, QStringLiteral("Rejeição: NF-e não consta na base de dados da SEFAZ"));
    // An unknown key yields status 217 with no protocol, and this is still read as a valid answer.
    QVERIFY(!unknown->protocol.has_value());

    // Older answers carry the cancellation group.
    const Result<StatusAnswer> old = readRetConsSitNFe(
        "<ns2:retConsSitNFe xmlns:ns2=\"http://www.portalfiscal.inf.br/nfe\" versao=\"2.01\"><ns2:cStat>101</ns2:cStat>"
        "<ns2:xMotivo>Cancelamento de NF-e homologado</ns2:xMotivo><ns2:retCancNFe versao=\"2.00\"><ns2:infCanc>"
        "<ns2:cStat>101</ns2:cStat><ns2:nProt>135100000000001</ns2:nProt></ns2:infCanc></ns2:retCancNFe></ns2:retConsSitNFe>");
    QVERIFY(old.ok());
    QVERIFY(old->cancellation.has_value());
    QCOMPARE(old->cancellation->nProt, QStringLiteral("135100000000001"));
}

void TestStatusQuery::badAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("not XML") << QByteArray("Service Unavailable");
    // A well-formed answer of another kind is refused, as is one lacking cStat.
    QTest::newRow("another answer") << QByteArray("<retDistDFeInt><cStat>137</cStat></retDistDFeInt>");
    QTest::newRow("no cStat") << QByteArray("<retConsSitNFe><xMotivo>x</xMotivo></retConsSitNFe>");
    // The document type declaration alone makes the answer fail, though its cStat would otherwise
    // be read.
    QTest::newRow("DOCTYPE") << QByteArray("<!DOCTYPE x [<!ENTITY e \"e\">]><retConsSitNFe><cStat>100</cStat></retConsSitNFe>");
}

void TestStatusQuery::badAnswers()
{
    QFETCH(QByteArray, answer);
    QVERIFY(!readRetConsSitNFe(answer).ok());
}

QTEST_GUILESS_MAIN(TestStatusQuery)
#include "tst_statusquery.moc"
