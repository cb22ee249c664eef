/*
 * Exercises the distribution message builder and the answer reader without any network.
 * buildDistDFeInt turns a DistDFeQuery (UF, party, last NSU, NSU, key) and a tpAmb into a
 * distDFeInt message. The tests check its exact text, which of NSU, key and last NSU wins, its
 * refusals, and its validity against the official schema and a copy with widened patterns.
 * readRetDistDFeInt parses a retDistDFeInt answer, decoding each base64 gzip docZip into a typed
 * document, and refuses malformed, mismatched or oversized answers under limits the caller may
 * pass in DistReadLimits. Answers come from fixture files or are built in place by answerWith and
 * procNFe.
 */
#include "retrieval/distribution.h"

#include "support/dfeanswers.h"
#include "support/testenv.h"
#include "xsdcheck.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

// Lets DistDFeQuery be a column type in the data-driven tests.
Q_DECLARE_METATYPE(kesta::retrieval::DistDFeQuery)

using namespace kesta;
using namespace kesta::retrieval;

namespace {

// A key whose issuer has an alphanumeric CNPJ (12.ABC.345/01DE-35), check digit by ASCII code - 48.
const QString kAlphaKey = QStringLiteral("12261112ABC34501DE35550010000013361714407494");

// The test copy of the distribution request schema with the CNPJ and key patterns widened.
QString alphanumericXsd()
{
    return test::testDataDir() + QStringLiteral("/retrieval/distdfe-alfanumerico-teste/distDFeInt_v1.01.xsd");
}

// Uses qFatal rather than QVERIFY because QVERIFY returns void and cannot be used in a function
// returning a value. This helper is also called from the _data functions, so a missing fixture
// stops the whole run.
QByteArray fixture(const QString &name)
{
    QFile f(test::testDataDir() + QStringLiteral("/retrieval/") + name);
    if (!f.open(QIODevice::ReadOnly))
        qFatal("missing fixture %s", qPrintable(name));
    return f.readAll();
}

// An answer with one delivered document, built in place.
QByteArray answerWith(const QByteArray &document, const QByteArray &schema)
{
    // Wraps one document as a 138 answer with ultNSU, maxNSU and the document's NSU all 1. The
    // document is gzipped and base64-encoded as docZip content. The schema attribute is the
    // caller's, so a test can give a document a schema that does not match it.
    return "<retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb>"
           "<verAplic>1</verAplic><cStat>138</cStat><xMotivo>Documento localizado</xMotivo>"
           "<dhResp>2024-05-20T10:11:12-03:00</dhResp><ultNSU>000000000000001</ultNSU><maxNSU>000000000000001</maxNSU>"
           "<loteDistDFeInt><docZip NSU=\"000000000000001\" schema=\""
        + schema + "\">" + test::dfe::gzip(document).toBase64() + "</docZip></loteDistDFeInt></retDistDFeInt>";
}

QByteArray procNFe(const QByteArray &ide, const QByteArray &protCStat)
{
    // A minimal nfeProc whose ide part and protocol cStat come from the caller. The issuer is a
    // CPF and vNF is 0.10, which answerFieldsOfProcNFe checks, and the Id holds a 44-digit key
    // that one badAnswers row shortens.
    return "<nfeProc xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><NFe>"
           "<infNFe Id=\"NFe35240511222333000181550010000123451123456786\" versao=\"4.00\"><ide>"
        + ide
        + "<tpNF>1</tpNF></ide><emit><CPF>12345678909</CPF><xNome>JOSE PRODUTOR</xNome><IE>ISENTO</IE></emit>"
          "<total><ICMSTot><vNF>0.10</vNF></ICMSTot></total></infNFe></NFe>"
          "<protNFe versao=\"4.00\"><infProt><nProt>135240000000001</nProt><cStat>"
        + protCStat + "</cStat></infProt></protNFe></nfeProc>";
}

} // namespace

class TestDistribution : public QObject
{
    Q_OBJECT

private slots:
    // Each test gets its own environment, so settings and files do not carry over between tests.
    void init() { m_env = std::make_unique<test::TestEnv>(); }
    void cleanup() { m_env.reset(); }

    void requestValidatesAgainstSchema_data();
    void requestValidatesAgainstSchema();
    void requestContent_data();
    void requestContent();
    void requestRefusesBadInput_data();
    void requestRefusesBadInput();
    void alphanumericRequests_data();
    void alphanumericRequests();
    void environmentFromSettings();

    void answerWithEveryKind();
    void answerFieldsOfProcNFe_data();
    void answerFieldsOfProcNFe();
    void situacaoOfResNFe_data();
    void situacaoOfResNFe();
    void answerWithoutDocuments_data();
    void answerWithoutDocuments();
    void answerInEnvelopeWithPrefix();
    void badAnswers_data();
    void badAnswers();
    void decompressionIsCapped();
    void answerBudgetsAndBadDocuments();

private:
    std::unique_ptr<test::TestEnv> m_env;
};

void TestDistribution::requestValidatesAgainstSchema_data()
{
    QTest::addColumn<QString>("party");
    QTest::addColumn<QString>("ultNSU");
    QTest::addColumn<QString>("nsu");
    QTest::addColumn<QString>("chNFe");
    QTest::addColumn<int>("tpAmb");
    QTest::addColumn<QString>("uf");

    // A 44-digit key used by both consChNFe rows.
    const QString key = QStringLiteral("35240511222333000181550010000123451123456786");
    // Parties are given with and without punctuation, with 11, 13 or 14 digits or empty, across
    // all three request forms: distNSU, consNSU and consChNFe.
    QTest::newRow("ultNSU, CNPJ") << "11.222.333/0001-81" << "4711" << "" << "" << 1 << "35";
    QTest::newRow("ultNSU empty, CPF") << "123.456.789-09" << "" << "" << "" << 2 << "41";
    // A last NSU that is not a number still gives a message the schema accepts.
    QTest::newRow("ultNSU not a number, no party") << "" << "abc" << "" << "" << 1 << "53";
    QTest::newRow("consNSU, CNPJ 13 digits") << "1234567000189" << "" << "999999999999999" << "" << 1 << "11";
    QTest::newRow("consNSU, CPF") << "12345678909" << "" << "7" << "" << 2 << "29";
    QTest::newRow("consChNFe, CNPJ") << "11222333000181" << "" << "" << key << 1 << "35";
    // An empty UF code still yields a valid message.
    QTest::newRow("consChNFe, CPF, no cUFAutor") << "12345678909" << "" << "" << key << 1 << "";
}

void TestDistribution::requestValidatesAgainstSchema()
{
    QFETCH(QString, party);
    QFETCH(QString, ultNSU);
    QFETCH(QString, nsu);
    QFETCH(QString, chNFe);
    QFETCH(int, tpAmb);
    QFETCH(QString, uf);

    // The braced fields follow DistDFeQuery's order as the rows use it: UF, party, last NSU, NSU,
    // key.
    const Result<QByteArray> xml = buildDistDFeInt({uf, party, ultNSU, nsu, chNFe}, tpAmb);
    QVERIFY2(xml.ok(), qPrintable(xml.ok() ? QString() : xml.error().message));
    const QString xsd = test::schemaFile(QStringLiteral("distDFeInt_v1.01.xsd"));
    QCOMPARE(test::xsdErrors(*xml, xsd), QString());
    // xmllint is a second, independent validator of the same message against the same schema.
    QVERIFY(test::xmllintAccepts(*xml, xsd));
    // The widened test copy takes whatever the official schema takes.
    QCOMPARE(test::xsdErrors(*xml, alphanumericXsd()), QString());
}

void TestDistribution::requestContent_data()
{
    QTest::addColumn<DistDFeQuery>("query");
    QTest::addColumn<QString>("expected");

    // The part every row shares, tpAmb 1 and cUFAutor 35, so each row spells out only the party
    // and the query.
    const QString head = QStringLiteral("<distDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb><cUFAutor>35</cUFAutor>");
    const QString key = QStringLiteral("35240511222333000181550010000123451123456786");
    QTest::newRow("empty NSU is fifteen zeros")
        << DistDFeQuery{"35", "11222333000181", "", "", ""}
        << head + "<CNPJ>11222333000181</CNPJ><distNSU><ultNSU>000000000000000</ultNSU></distNSU></distDFeInt>";
    // A 13-digit party gets one leading zero, so 1234567000189 becomes 01234567000189. A last NSU
    // of 123 is left-padded to fifteen digits.
    QTest::newRow("13 digits go out as a padded CNPJ")
        << DistDFeQuery{"35", "1234567000189", "123", "", ""}
        << head + "<CNPJ>01234567000189</CNPJ><distNSU><ultNSU>000000000000123</ultNSU></distNSU></distDFeInt>";
    QTest::newRow("11 digits go out as CPF unchanged")
        << DistDFeQuery{"35", "12345678901", "000000000000123", "", ""}
        << head + "<CPF>12345678901</CPF><distNSU><ultNSU>000000000000123</ultNSU></distNSU></distDFeInt>";
    // A CNPJ that lost three leading zeros in storage is still a CNPJ (its check digits say so).
    QTest::newRow("CNPJ that lost its leading zeros is still a CNPJ")
        << DistDFeQuery{"35", "12345000165", "", "", ""}
        << head + "<CNPJ>00012345000165</CNPJ><distNSU><ultNSU>000000000000000</ultNSU></distNSU></distDFeInt>";
    QTest::newRow("no party goes out as a zero CNPJ")
        << DistDFeQuery{"35", "", "", "", ""}
        << head + "<CNPJ>00000000000000</CNPJ><distNSU><ultNSU>000000000000000</ultNSU></distNSU></distDFeInt>";
    // Fourteen digits led by three zeros, 00012345678909, go out as the 11-digit CPF 12345678909.
    QTest::newRow("a CPF written with fourteen digits goes out with eleven")
        << DistDFeQuery{"35", "00012345678909", "", "", ""}
        << head + "<CPF>12345678909</CPF><distNSU><ultNSU>000000000000000</ultNSU></distNSU></distDFeInt>";
    // Precedence: a non-empty NSU is used first, then a key, then the last NSU. This row gives all
    // three, and only consNSU goes out.
    QTest::newRow("a given NSU wins over key and last NSU")
        << DistDFeQuery{"35", "11222333000181", "5", "42", key}
        << head + "<CNPJ>11222333000181</CNPJ><consNSU><NSU>000000000000042</NSU></consNSU></distDFeInt>";
    // A blank NSU counts as none, so the key is used and the last NSU of 5 is ignored.
    QTest::newRow("a key wins over last NSU")
        << DistDFeQuery{"35", "11222333000181", "5", " ", key}
        << head + "<CNPJ>11222333000181</CNPJ><consChNFe><chNFe>" + key + "</chNFe></consChNFe></distDFeInt>";
}

void TestDistribution::requestContent()
{
    QFETCH(DistDFeQuery, query);
    QFETCH(QString, expected);
    const Result<QByteArray> xml = buildDistDFeInt(query, 1);
    QVERIFY(xml.ok());
    QCOMPARE(QString::fromUtf8(*xml), expected);
}

void TestDistribution::requestRefusesBadInput_data()
{
    QTest::addColumn<DistDFeQuery>("query");
    QTest::addColumn<QString>("message");
    // Each row is refused with the message shown: an NSU over fifteen digits, an unknown UF code,
    // a party of fifteen characters, and a key of 22.
    QTest::newRow("NSU of 16 digits") << DistDFeQuery{"35", "11222333000181", "1234567890123456", "", ""}
                                      << "NSU \"1234567890123456\" maior que 15 dígitos.";
    QTest::newRow("unknown state") << DistDFeQuery{"99", "11222333000181", "", "", ""}
                                   << "Código da UF do autor inválido: \"99\".";
    QTest::newRow("party of 15 digits") << DistDFeQuery{"35", "112223330001819", "", "", ""}
                                        << "CNPJ/CPF inválido: \"112223330001819\".";
    QTest::newRow("short key") << DistDFeQuery{"35", "11222333000181", "", "", "3524051122233300018155"}
                               << "Chave \"3524051122233300018155\" inválida.";
    // The alphanumeric CNPJ of kAlphaKey ends in check digits 35. A version ending in 36 is
    // refused, and so is one cut to 13 characters.
    QTest::newRow("alphanumeric CNPJ, wrong check digit") << DistDFeQuery{"35", "12ABC34501DE36", "", "", ""}
                                                          << "CNPJ/CPF inválido: \"12ABC34501DE36\".";
    QTest::newRow("alphanumeric CNPJ cut short") << DistDFeQuery{"35", "12ABC34501DE3", "", "", ""}
                                                 << "CNPJ/CPF inválido: \"12ABC34501DE3\".";
    // Index 30 lies after the issuer part of the key, where the row name says a letter is not
    // taken. The message quotes the changed key.
    QTest::newRow("letter in the key outside the issuer") << DistDFeQuery{"35", "11222333000181", "", "", QString(kAlphaKey).replace(30, 1, u'A')}
                                                          << QStringLiteral("Chave \"%1\" inválida.").arg(QString(kAlphaKey).replace(30, 1, u'A'));
}

void TestDistribution::requestRefusesBadInput()
{
    QFETCH(DistDFeQuery, query);
    QFETCH(QString, message);
    const Result<QByteArray> xml = buildDistDFeInt(query, 1);
    QVERIFY(!xml.ok());
    QCOMPARE(xml.error().message, message);
}

// An alphanumeric recipient and a key with letters. The distribution package the program carries
// (PL_NFeDistDFe_102) still has [0-9]{14} for a CNPJ and [0-9]{44} for a key and refuses both; the
// test copy with those two patterns widened (tests/data/retrieval/distdfe-alfanumerico-teste) takes
// them. A CNPJ typed in lower case with punctuation goes out as its 14 upper-case characters.
void TestDistribution::alphanumericRequests_data()
{
    QTest::addColumn<DistDFeQuery>("query");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QStringList>("refusedByOfficial"); // the patterns the official schema holds against it

    // These quoted patterns are looked for in the official schema's error text, to show which
    // element it refuses.
    const QString cnpjPattern = QStringLiteral("'[0-9]{14}'");
    const QString keyPattern = QStringLiteral("'[0-9]{44}'");
    // Lower case with dots, slash and dash becomes 12ABC34501DE35, and the last NSU 17 is padded
    // to fifteen digits.
    QTest::newRow("distNSU, recipient typed in lower case")
        << DistDFeQuery{"35", "12.abc.345/01de-35", "17", "", ""}
        << "<CNPJ>12ABC34501DE35</CNPJ><distNSU><ultNSU>000000000000017</ultNSU></distNSU>" << QStringList{cnpjPattern};
    QTest::newRow("consNSU, alphanumeric recipient")
        << DistDFeQuery{"35", "12ABC34501DE35", "", "3", ""} << "<CNPJ>12ABC34501DE35</CNPJ><consNSU><NSU>000000000000003</NSU></consNSU>"
        << QStringList{cnpjPattern};
    QTest::newRow("consChNFe, key with letters, numeric recipient")
        << DistDFeQuery{"35", "11222333000181", "", "", kAlphaKey}
        << "<CNPJ>11222333000181</CNPJ><consChNFe><chNFe>" + kAlphaKey + "</chNFe></consChNFe>" << QStringList{keyPattern};
    QTest::newRow("consChNFe, both alphanumeric")
        << DistDFeQuery{"12", "12ABC34501DE35", "", "", kAlphaKey}
        << "<CNPJ>12ABC34501DE35</CNPJ><consChNFe><chNFe>" + kAlphaKey + "</chNFe></consChNFe>" << QStringList{cnpjPattern, keyPattern};
}

void TestDistribution::alphanumericRequests()
{
    QFETCH(DistDFeQuery, query);
    QFETCH(QString, sent);
    QFETCH(QStringList, refusedByOfficial);

    const Result<QByteArray> xml = buildDistDFeInt(query, 1);
    QVERIFY2(xml.ok(), qPrintable(xml.ok() ? QString() : xml.error().message));
    // The fragment must be the end of the message, just before the closing tag.
    QVERIFY2(xml->contains(QByteArray(sent.toUtf8() + "</distDFeInt>")), xml->constData());
    QCOMPARE(test::xsdErrors(*xml, alphanumericXsd()), QString());
    QVERIFY(test::xmllintAccepts(*xml, alphanumericXsd()));

    // The official schema must name each expected pattern in its errors, and xmllint must refuse
    // the message too.
    const QString official = test::xsdErrors(*xml, test::schemaFile(QStringLiteral("distDFeInt_v1.01.xsd")));
    for (const QString &pattern : refusedByOfficial)
        QVERIFY2(official.contains(pattern), qPrintable(official));
    QVERIFY(!test::xmllintAccepts(*xml, test::schemaFile(QStringLiteral("distDFeInt_v1.01.xsd"))));
}

void TestDistribution::environmentFromSettings()
{
    // With no setting, the production code 1 is used; KESTA_AMBIENTE=homologacao gives 2.
    QCOMPARE(configuredTpAmb(), 1);
    qputenv("KESTA_AMBIENTE", "homologacao");
    const int tpAmb = configuredTpAmb();
    // Unset before comparing: a failing QCOMPARE returns at once, and the variable would otherwise
    // stay set for later tests.
    qunsetenv("KESTA_AMBIENTE");
    QCOMPARE(tpAmb, 2);
}

void TestDistribution::answerWithEveryKind()
{
    const QByteArray raw = fixture(QStringLiteral("ret138_all_kinds.xml"));
    // The fixture is first checked against the answer schema, so the field checks below read a
    // valid answer.
    QCOMPARE(test::xsdErrors(raw, test::schemaFile(QStringLiteral("retDistDFeInt_v1.01.xsd"))), QString());

    const Result<DistDFeAnswer> r = readRetDistDFeInt(raw);
    QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().fullText()));
    const DistDFeAnswer &a = *r;
    QVERIFY(a.success());
    QCOMPARE(a.versao, QStringLiteral("1.01"));
    QCOMPARE(a.tpAmb, 1);
    QCOMPARE(a.verAplic, QStringLiteral("1.7.6"));
    QCOMPARE(a.cStat, 138);
    QCOMPARE(a.xMotivo, QStringLiteral("Documento(s) localizado(s)"));
    // dhResp keeps its offset of -03:00, which is -3 * 3600 seconds.
    QCOMPARE(a.dhResp, QDateTime(QDate(2024, 5, 20), QTime(10, 11, 12), Qt::OffsetFromUTC, -3 * 3600));
    QCOMPARE(a.ultNSU, QStringLiteral("000000000000104"));
    QCOMPARE(a.maxNSU, QStringLiteral("000000000000110"));
    QCOMPARE(a.documents.size(), 4);

    // The four documents come in answer order: resNFe, procNFe, resEvento, procEventoNFe.
    const DistributedDocument &res = a.documents[0];
    QCOMPARE(res.kind, DocumentKind::ResNFe);
    QCOMPARE(res.nsu, QStringLiteral("000000000000101"));
    QCOMPARE(res.schema, QStringLiteral("resNFe_v1.01.xsd"));
    QCOMPARE(res.chave, QStringLiteral("35240511222333000181550010000123451123456786"));
    QCOMPARE(res.cnpjCpf, QStringLiteral("11222333000181"));
    QVERIFY(!res.issuerIsCpf);
    QCOMPARE(res.xNome, QStringLiteral("DISTRIBUIDORA SÃO JOÃO & FILHOS LTDA")); // UTF-8 and entities decoded
    QCOMPARE(res.ie, QStringLiteral("110042490114"));
    // Compared in UTC, so the issue time must be 2024-05-10 17:32:05 UTC whatever offset the
    // document wrote.
    QCOMPARE(res.dhEmi.toUTC(), QDateTime(QDate(2024, 5, 10), QTime(17, 32, 5), Qt::UTC));
    QCOMPARE(res.tpNF, 1);
    // Compared as a string so that no rounding can hide among the thirteen integer digits.
    QCOMPARE(res.vNF.toString(), QStringLiteral("1234567890123.45")); // exact
    QCOMPARE(res.digVal, QStringLiteral("nXu0sqk5y7yYf7Lk0S0Y0cBvQ9w="));
    QCOMPARE(res.nProt, QStringLiteral("135240001234567"));
    QCOMPARE(res.cSitNFe, QStringLiteral("1"));
    QCOMPARE(res.situacao, QStringLiteral("1"));
    QVERIFY(res.dhRecbto.isValid());
    // The decoded document is kept as delivered (it already had its declaration).
    QCOMPARE(res.xml, fixture(QStringLiteral("docs/resNFe.xml")).trimmed());

    const DistributedDocument &proc = a.documents[1];
    QCOMPARE(proc.kind, DocumentKind::ProcNFe);
    QCOMPARE(proc.chave, QStringLiteral("41240511222333000181650010000000011123456782"));
    QCOMPARE(proc.cnpjCpf, QStringLiteral("11222333000181"));
    QCOMPARE(proc.xNome, QStringLiteral("INDUSTRIA PARANAENSE S/A"));
    QCOMPARE(proc.ie, QStringLiteral("9012345678"));
    QCOMPARE(proc.tpNF, 0);
    QCOMPARE(proc.vNF.toString(), QStringLiteral("250.10"));
    QCOMPARE(proc.nProt, QStringLiteral("141240000987654"));
    QCOMPARE(proc.digVal, QStringLiteral("Qm9ndXNEaWdlc3RWYWx1ZTEyMzQ="));
    // A protocol cStat of 100 gives situacao 1; answerFieldsOfProcNFe covers this mapping in full.
    QCOMPARE(proc.protCStat, 100);
    QCOMPARE(proc.situacao, QStringLiteral("1"));

    const DistributedDocument &ev = a.documents[2];
    QCOMPARE(ev.kind, DocumentKind::ResEvento);
    QCOMPARE(ev.event.tpEvento, QStringLiteral("110111"));
    QCOMPARE(ev.event.xEvento, QStringLiteral("Cancelamento"));
    QCOMPARE(ev.event.nProt, QStringLiteral("135240001299999"));
    QCOMPARE(ev.event.cOrgao, QStringLiteral("35"));

    const DistributedDocument &pev = a.documents[3];
    QCOMPARE(pev.kind, DocumentKind::ProcEventoNFe);
    QCOMPARE(pev.event.tpEvento, QStringLiteral("210210"));
    QCOMPARE(pev.event.cnpjCpf, QStringLiteral("04252011000110"));
    QCOMPARE(pev.event.nProt, QStringLiteral("891240000111222"));
    // Event documents carry the key of the NF-e they refer to.
    QCOMPARE(pev.chave, QStringLiteral("35240511222333000181550010000123451123456786"));
    // This one came without a declaration: it gets one in front.
    QVERIFY(pev.xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><procEventoNFe "));
    QVERIFY(pev.xml.endsWith("</procEventoNFe>"));
}

void TestDistribution::answerFieldsOfProcNFe_data()
{
    QTest::addColumn<QByteArray>("ide");
    QTest::addColumn<QByteArray>("protCStat");
    QTest::addColumn<QDate>("issued");
    QTest::addColumn<QString>("situacao");

    // Each row pairs a protocol cStat with the expected situacao: 100 gives 1, 110 gives 2, 101
    // gives 3, 132 gives 4, and 150 also gives 1.
    const QByteArray dh = "<dhEmi>2024-05-11T09:15:00-03:00</dhEmi>";
    QTest::newRow("100 authorised") << dh << QByteArray("100") << QDate(2024, 5, 11) << "1";
    QTest::newRow("110 denied") << dh << QByteArray("110") << QDate(2024, 5, 11) << "2";
    QTest::newRow("101 cancelled") << dh << QByteArray("101") << QDate(2024, 5, 11) << "3";
    QTest::newRow("132 132") << dh << QByteArray("132") << QDate(2024, 5, 11) << "4";
    QTest::newRow("150 keeps 1") << dh << QByteArray("150") << QDate(2024, 5, 11) << "1";
    // When dhEmi is missing or empty, the issue date is taken from dEmi.
    QTest::newRow("no dhEmi takes dEmi") << QByteArray("<dEmi>2010-03-04</dEmi>") << QByteArray("100") << QDate(2010, 3, 4) << "1";
    QTest::newRow("empty dhEmi takes dEmi") << QByteArray("<dhEmi></dhEmi><dEmi>2010-03-05</dEmi>") << QByteArray("100")
                                            << QDate(2010, 3, 5) << "1";
}

void TestDistribution::answerFieldsOfProcNFe()
{
    QFETCH(QByteArray, ide);
    QFETCH(QByteArray, protCStat);
    QFETCH(QDate, issued);
    QFETCH(QString, situacao);

    const Result<DistDFeAnswer> r = readRetDistDFeInt(answerWith(procNFe(ide, protCStat), "procNFe_v4.00.xsd"));
    QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().fullText()));
    QCOMPARE(r->documents.size(), 1);
    const DistributedDocument &d = r->documents.first();
    QCOMPARE(d.dhEmi.date(), issued);
    QCOMPARE(d.situacao, situacao);
    QCOMPARE(d.cnpjCpf, QStringLiteral("12345678909"));
    // The issuer's 11-digit CPF in emit sets issuerIsCpf.
    QVERIFY(d.issuerIsCpf);
    // vNF 0.10 is read as exactly 10 cents.
    QCOMPARE(d.vNF.cents(), 10);
}

void TestDistribution::situacaoOfResNFe_data()
{
    QTest::addColumn<QString>("cSitNFe");
    QTest::addColumn<QString>("situacao");
    // For resNFe, the situacao is cSitNFe unchanged.
    QTest::newRow("authorised") << "1" << "1";
    QTest::newRow("denied") << "2" << "2";
    QTest::newRow("cancelled") << "3" << "3";
}

void TestDistribution::situacaoOfResNFe()
{
    QFETCH(QString, cSitNFe);
    QFETCH(QString, situacao);
    QByteArray doc = fixture(QStringLiteral("docs/resNFe.xml"));
    // The fixture's cSitNFe of 1 is swapped for the row's value before the document is wrapped.
    doc.replace("<cSitNFe>1</cSitNFe>", QByteArray("<cSitNFe>" + cSitNFe.toLatin1() + "</cSitNFe>"));
    const Result<DistDFeAnswer> r = readRetDistDFeInt(answerWith(doc, "resNFe_v1.01.xsd"));
    QVERIFY(r.ok());
    QCOMPARE(r->documents.first().situacao, situacao);
}

void TestDistribution::answerWithoutDocuments_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("cStat");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("ultNSU");
    QTest::addColumn<QString>("maxNSU");
    QTest::addColumn<int>("documents");
    // The 137 answer has ultNSU equal to maxNSU and no documents. The 656 answer is not a success
    // and its maxNSU is fifteen zeros. The answer to a key query has neither NSU field and one
    // document.
    QTest::newRow("137 nothing found") << "ret137_empty.xml" << 137 << true << "000000000000110" << "000000000000110" << 0;
    QTest::newRow("656 blocked, maxNSU zero") << "ret656_blocked.xml" << 656 << false << "000000000000104" << "000000000000000" << 0;
    QTest::newRow("by key: no ultNSU/maxNSU") << "ret138_by_key.xml" << 138 << true << "" << "" << 1;
}

void TestDistribution::answerWithoutDocuments()
{
    QFETCH(QString, file);
    QFETCH(int, cStat);
    QFETCH(bool, success);
    QFETCH(QString, ultNSU);
    QFETCH(QString, maxNSU);
    QFETCH(int, documents);
    const Result<DistDFeAnswer> r = readRetDistDFeInt(fixture(file));
    QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().fullText()));
    QCOMPARE(r->cStat, cStat);
    QCOMPARE(r->success(), success);
    QCOMPARE(r->ultNSU, ultNSU);
    QCOMPARE(r->maxNSU, maxNSU);
    QCOMPARE(r->documents.size(), documents);
    // Every answer, with or without documents, must carry its reason text.
    QVERIFY(!r->xMotivo.isEmpty());
}

void TestDistribution::answerInEnvelopeWithPrefix()
{
    // The same answer inside a SOAP envelope with prefixed names must read exactly like the bare
    // one, document by document, including each decoded XML.
    const Result<DistDFeAnswer> prefixed = readRetDistDFeInt(fixture(QStringLiteral("soap_prefixed.xml")));
    const Result<DistDFeAnswer> plain = readRetDistDFeInt(fixture(QStringLiteral("ret138_all_kinds.xml")));
    QVERIFY2(prefixed.ok(), qPrintable(prefixed.ok() ? QString() : prefixed.error().fullText()));
    QVERIFY(plain.ok());
    QCOMPARE(prefixed->cStat, 138);
    QCOMPARE(prefixed->ultNSU, plain->ultNSU);
    QCOMPARE(prefixed->documents.size(), plain->documents.size());
    for (int i = 0; i < plain->documents.size(); ++i) {
        QCOMPARE(prefixed->documents[i].nsu, plain->documents[i].nsu);
        QCOMPARE(prefixed->documents[i].chave, plain->documents[i].chave);
        QCOMPARE(prefixed->documents[i].xml, plain->documents[i].xml);
    }
}

void TestDistribution::badAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("message"); // a part of the error text

    // Each row gives a part of the error text, so the message must name the step that failed, from
    // decoding through parsing to checking the key.
    QTest::newRow("unknown schema names its kind") << fixture(QStringLiteral("ret_unknown_schema.xml")) << "\"resCTe\"";
    QTest::newRow("malformed base64") << fixture(QStringLiteral("ret_bad_base64.xml")) << "Base64 inválido";
    QTest::newRow("not gzip") << fixture(QStringLiteral("ret_bad_gzip.xml")) << "gzip inválido";
    QTest::newRow("truncated gzip") << fixture(QStringLiteral("ret_truncated_gzip.xml")) << "gzip incompleto";
    // An HTML error page, which is not XML at all.
    QTest::newRow("not XML") << QByteArray("<html><body>Service Unavailable") << "ilegível";
    QTest::newRow("no retDistDFeInt") << QByteArray("<nfeResultMsg/>") << "sem retDistDFeInt";
    QTest::newRow("no cStat") << QByteArray("<retDistDFeInt><xMotivo>x</xMotivo></retDistDFeInt>") << "sem cStat";
    // A DOCTYPE is refused wherever it appears, whether in the answer itself or in a decoded
    // document.
    QTest::newRow("DOCTYPE in the answer")
        << QByteArray("<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
                      "<retDistDFeInt><cStat>138</cStat><xMotivo>&b;</xMotivo></retDistDFeInt>")
        << "DOCTYPE";
    QTest::newRow("DOCTYPE in a document")
        << answerWith("<!DOCTYPE resNFe [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><resNFe><xNome>&x;</xNome></resNFe>",
                      "resNFe_v1.01.xsd")
        << "DOCTYPE";
    // A resEvento sent under a resNFe schema name is refused, and the message names the actual
    // root.
    QTest::newRow("document of another kind than its schema")
        << answerWith(fixture(QStringLiteral("docs/resEvento.xml")), "resNFe_v1.01.xsd") << "raiz \"resEvento\"";
    QByteArray foreign = fixture(QStringLiteral("docs/resNFe.xml"));
    // The same document with its namespace changed.
    foreign.replace("http://www.portalfiscal.inf.br/nfe", "http://example.invalid/nfe");
    QTest::newRow("NF-e kind in another namespace") << answerWith(foreign, "resNFe_v1.01.xsd") << "fora do namespace da NF-e";
    // The last character of the key is replaced by 9 everywhere it appears in the document.
    QTest::newRow("key with a wrong check digit")
        << answerWith(test::dfe::resNFe(1, 5).xml.replace(test::dfe::key(5).toUtf8(), QByteArray(test::dfe::key(5).left(43).toUtf8() + "9")), "resNFe_v1.01.xsd")
        << "dígito verificador inválido";
    // Dropping the final digit of the Id leaves 43 digits after the NFe prefix.
    QTest::newRow("procNFe Id of 43 digits")
        << answerWith(procNFe("<dhEmi>2024-05-10T14:32:05-03:00</dhEmi>", "100").replace("123456786\"", "12345678\""), "procNFe_v4.00.xsd")
        << "não tem 44 caracteres";
}

void TestDistribution::badAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, message);
    const Result<DistDFeAnswer> r = readRetDistDFeInt(answer);
    QVERIFY(!r.ok());
    QVERIFY2(r.error().message.contains(message), qPrintable(r.error().fullText()));
}

void TestDistribution::decompressionIsCapped()
{
    // 64 MiB packed into a few kilobytes: the reader stops at its cap instead of inflating it all.
    const QByteArray bomb = fixture(QStringLiteral("ret_bomb.xml"));
    // The fixture is under 200 KiB, so the refusal must come from the decompressed size, not from
    // the size of the input.
    QVERIFY(bomb.size() < 200 * 1024);
    const Result<DistDFeAnswer> r = readRetDistDFeInt(bomb);
    QVERIFY(!r.ok());
    QVERIFY2(r.error().message.contains(QStringLiteral("excede o limite")), qPrintable(r.error().fullText()));

    // The cap is the caller's: a small one refuses a normal document too, a big one lets it through.
    const QByteArray normal = fixture(QStringLiteral("ret138_all_kinds.xml"));
    // Only the second limit differs between the two calls: 100 refuses the normal fixture, and 64
    // * 1024 lets it through.
    QVERIFY(!readRetDistDFeInt(normal, {1024 * 1024, 100}).ok());
    QVERIFY(readRetDistDFeInt(normal, {1024 * 1024, 64 * 1024}).ok());
}

// The whole answer has budgets: at most 50 documents (the service's maximum) and a total of
// decompressed text; past either the answer is refused, named by its ultNSU, before reading on.
// Read for the download run, a document that cannot be taken is kept with its reason and the others
// are read.
void TestDistribution::answerBudgetsAndBadDocuments()
{
    QList<test::dfe::Doc> many;
    // Builds 51 documents, one over the maximum of 50. The whole answer is refused and named by
    // its ultNSU, 51 padded to fifteen digits. With the last document removed, the 50 that remain
    // are accepted.
    for (int i = 1; i <= 51; ++i)
        many << test::dfe::resNFe(i, i);
    Result<DistDFeAnswer> r = readRetDistDFeInt(test::dfe::found(51, 51, many));
    QVERIFY(!r.ok());
    QVERIFY2(r.error().message.contains(QStringLiteral("(ultNSU 000000000000051) recusada: 51 documentos")), qPrintable(r.error().message));
    many.removeLast();
    QVERIFY(readRetDistDFeInt(test::dfe::found(50, 50, many)).ok());

    // Six documents of 12 MB each: each under its own cap, together over the answer's.
    QList<test::dfe::Doc> big;
    for (int i = 1; i <= 6; ++i) {
        test::dfe::Doc d = test::dfe::resNFe(i, i);
        // Each filler is an XML comment holding 1 MiB of x plus 7 bytes of markup, repeated 12
        // times. That makes about 12 MiB per document and about 72 MiB for all six. Comments leave
        // the document well-formed and compress to very little.
        const QByteArray filler = QByteArray("<!--" + QByteArray(1024 * 1024, 'x') + "-->").repeated(12);
        QByteArray tail = filler;
        tail += "</resNFe>";
        // Inserted just before the closing tag, so the root element still ends the document.
        d.xml.replace(QByteArray("</resNFe>"), tail);
        big << d;
    }
    r = readRetDistDFeInt(test::dfe::found(6, 6, big));
    QVERIFY(!r.ok());
    // The message names the answer by its ultNSU and says the per-answer total was exceeded.
    QVERIFY2(r.error().message.contains(QStringLiteral("(ultNSU 000000000000006) recusada")), qPrintable(r.error().message));
    QVERIFY2(r.error().message.contains(QStringLiteral("por resposta")), qPrintable(r.error().message));

    QByteArray foreign = test::dfe::resNFe(2, 2).xml;
    foreign.replace("http://www.portalfiscal.inf.br/nfe", "http://example.invalid/nfe");
    // Four documents: a good one, one with its namespace changed, one under an unknown schema
    // name, and another good one.
    const QList<test::dfe::Doc> mixed{test::dfe::resNFe(1, 1), {2, QStringLiteral("resNFe_v1.01.xsd"), foreign},
                                      {3, QStringLiteral("resXYZ_v1.00.xsd"), test::dfe::resNFe(3, 3).xml}, test::dfe::resNFe(4, 4)};
    DistReadLimits keep;
    keep.keepBadDocuments = true;
    // keepBadDocuments keeps each refused document in place with a reason prefixed by its NSU, and
    // the rest are still read.
    r = readRetDistDFeInt(test::dfe::found(4, 4, mixed), keep);
    QVERIFY2(r.ok(), qPrintable(r.ok() ? QString() : r.error().fullText()));
    QCOMPARE(r->documents.size(), 4);
    QVERIFY(!r->documents[0].refused());
    QCOMPARE(r->documents[0].chave, test::dfe::key(1));
    QVERIFY(r->documents[1].refusal.startsWith(QStringLiteral("NSU 2: ")));
    QVERIFY(r->documents[2].refusal.startsWith(QStringLiteral("NSU 3: tipo de documento desconhecido")));
    QVERIFY(!r->documents[3].refused());
    // Without keepBadDocuments, the same answer is refused as a whole.
    QVERIFY(!readRetDistDFeInt(test::dfe::found(4, 4, mixed)).ok());
}

QTEST_GUILESS_MAIN(TestDistribution)
#include "tst_distribution.moc"
