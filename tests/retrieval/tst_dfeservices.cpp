// The distribution calls and the status query end to end: messages built here, sent through the
// service client and the HTTPS transport to the local test server (client certificate required),
// answers read back.
#include "common/clock.h"
#include "common/paths.h"
#include "companies/certificatestore.h"
#include "retrieval/distributionservice.h"
#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/schemaversion.h"
#include "retrieval/statusquery.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/testserver.h"
#include "xsdcheck.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

// The two keys the status tests send. The SP one is answered at the server's status path. The SC
// one goes to the svrs path, because the table built in client() sends the SC section on to the
// SVRS section.
const QString kKeySP = QStringLiteral("35240511222333000181550010000123451123456786");
const QString kKeySC = QStringLiteral("42240511222333000181550010000123451123456780");

// Loads the shared PKCS#12 test certificate with the test password. A file that cannot be opened,
// or a failed load, gives an empty pointer rather than a test failure, so byLastNsu checks the
// client's certificate itself.
std::shared_ptr<const companies::LoadedCertificate> certificate()
{
    QFile file(test::testCert(QStringLiteral("ecnpj.pfx")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    auto loaded = companies::loadPkcs12(file.readAll(), QString::fromLatin1(test::kTestCertPassword));
    return loaded.ok() ? std::shared_ptr<const companies::LoadedCertificate>(*loaded) : nullptr;
}

// The data message inside a recorded SOAP envelope (the element named, with its namespace).
QByteArray dataMessage(const QByteArray &envelope, const QByteArray &root)
{
    // The opening tag is searched with a space after the name, so only an element carrying
    // attributes (here its xmlns) matches. A missing opening or closing tag gives an empty array,
    // which makes the callers' comparisons fail.
    const qsizetype from = envelope.indexOf(QByteArray("<" + root + " "));
    const qsizetype to = envelope.indexOf(QByteArray("</" + root + ">"));
    if (from < 0 || to < 0)
        return {};
    // The closing tag is root.size() + 3 bytes long ("</", the name, ">"), so the slice ends just
    // after it. For distDFeInt that is 10 + 3 = 13 bytes past the closing tag's start.
    return envelope.mid(from, to - from + root.size() + 3);
}

} // namespace

// Each test gets a fresh test environment and test server from init(), starts the server with its
// canned answers, then builds a client with client(). The log hook set there collects info lines
// in m_info and error messages in m_errors, which the tests read afterwards.
class TestDfeServices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void byLastNsu();
    void byKeyAndByNsu();
    void refusedAnswerFollowsErrorPolicy();
    void unreadableAnswerFails();
    void statusQuery();
    void statusQueryOfRedirectedState();
    void invalidKeySendsNothing();
    void statusQueryWithoutAnswer();

private:
    bool startServer(const QByteArray &json);
    std::unique_ptr<ServiceClient> client();

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<test::TestServer> m_server;
    // Kept as a member rather than inside client() because the client is given only a raw pointer
    // to the table, which must stay alive as long as the client.
    std::unique_ptr<EndpointTable> m_table;
    // Filled by the log hook of the latest client and emptied in init(), so each test sees only
    // its own lines.
    QStringList m_info, m_errors;
};

void TestDfeServices::initTestCase()
{
    // Every client needs the test certificate and the CA file from this folder, so the run stops
    // at once when it is missing.
    QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates");
}

void TestDfeServices::init()
{
    m_env = std::make_unique<test::TestEnv>();
    m_server = std::make_unique<test::TestServer>();
    m_info.clear();
    m_errors.clear();
    forgetSchemaList();
    // The variable points at the test CA certificate; cleanup() unsets it so no later test
    // inherits it.
    qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
}

void TestDfeServices::cleanup()
{
    // Torn down in the reverse order of init().
    m_server.reset();
    m_env.reset();
    qunsetenv("KESTA_CA_FILE");
}

bool TestDfeServices::startServer(const QByteArray &json)
{
    // Each key of the JSON is a server path holding the answers it gives, one per request, in the
    // listed order. body_file names are read from the retrieval test data folder.
    return m_server->startWithJson(json, test::testDataDir() + QStringLiteral("/retrieval"));
}

std::unique_ptr<ServiceClient> TestDfeServices::client()
{
    // Distribution goes to the AN section and status to SP. The SC section holds only
    // Usar=NFe_SVRS_P, so its status requests are sent to the SVRS section's URL, the svrs path.
    const QByteArray ini = "[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=" + m_server->url(QStringLiteral("distribution")).toUtf8()
        + "\n[NFe_SP_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("status")).toUtf8()
        + "\n[NFe_SC_P]\nUsar=NFe_SVRS_P\n[NFe_SVRS_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("svrs")).toUtf8()
        + "\n";
    m_table = std::make_unique<EndpointTable>(EndpointTable::fromText(ini));
    // A fresh client and transport on each call. Production makes every built message carry tpAmb
    // 1, which the expected texts below rely on.
    auto c = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
    c->setEndpointTable(m_table.get());
    c->setEnvironment(Environment::Production);
    c->setSchemaFolder(paths::schemaDir());
    c->setTimeouts(5000, 5000);
    c->setCertificate(certificate());
    LogHook hook;
    hook.info = [this](const QString &line) { m_info.append(line); };
    // Records every error and returns true only when the error is not being raised. With raising
    // off, the query ends with an ok result whose value is false, as
    // refusedAnswerFollowsErrorPolicy and statusQueryWithoutAnswer check.
    hook.error = [this](const QString &message, bool raising) {
        m_errors.append(message);
        return !raising;
    };
    c->setLogHook(hook);
    return c;
}

void TestDfeServices::byLastNsu()
{
    // The first request gets a 138 answer with four documents, the second a 137 answer with none;
    // the second is served with the ns2 prefix option.
    QVERIFY(startServer("{\"distribution\": [{\"wrap\": true, \"body_file\": \"ret138_all_kinds.xml\"},"
                        " {\"wrap\": true, \"prefix\": \"ns2\", \"body_file\": \"ret137_empty.xml\"}]}"));
    auto c = client();
    QVERIFY(c->certificate());
    // The fixed clock, installed for this scope by ScopedClock, makes the saved file name
    // predictable: 2024-05-20 10:11:12 gives 20240520101112-dist-dfe.xml, which is checked at the
    // end.
    FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 11, 12)));
    ScopedClock scoped(&clock);

    DistributionService dist(*c);
    // A 13-digit party and a short NSU. The sent message shows both padded: 1234567000189 becomes
    // 01234567000189, and 100 becomes fifteen digits, 000000000000100.
    Result<bool> r = dist.DistribuicaoDFePorUltNSU(QStringLiteral("35"), QStringLiteral("1234567000189"), QStringLiteral("100"));
    QVERIFY2(r.ok() && *r, qPrintable(r.ok() ? dist.message() : r.error().fullText()));
    QCOMPARE(dist.cStat(), 138);
    QCOMPARE(dist.message(), QStringLiteral("Documento(s) localizado(s)"));
    QCOMPARE(dist.answer()->documents.size(), 4);
    QCOMPARE(dist.answer()->ultNSU, QStringLiteral("000000000000104"));
    QVERIFY(m_info.contains(QStringLiteral("Último NSU: 000000000000104")));
    QVERIFY(m_info.contains(QStringLiteral("Status Código: 138")));

    // The next batch goes on from the ultNSU received.
    r = dist.DistribuicaoDFePorUltNSU(QStringLiteral("35"), QStringLiteral("1234567000189"), dist.answer()->ultNSU);
    QVERIFY(r.ok() && *r);
    QCOMPARE(dist.cStat(), 137);
    QVERIFY(dist.answer()->documents.isEmpty());

    // The server keeps every request in arrival order, so index 0 is the 138 call and index 1 the
    // follow-up.
    const auto sent = m_server->requests();
    QCOMPARE(sent.size(), 2);
    const QByteArray first = dataMessage(sent[0].body, "distDFeInt");
    QCOMPARE(first, QByteArray("<distDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb>"
                               "<cUFAutor>35</cUFAutor><CNPJ>01234567000189</CNPJ><distNSU><ultNSU>000000000000100</ultNSU>"
                               "</distNSU></distDFeInt>"));
    // The extracted data message on its own must validate against the official request schema.
    QCOMPARE(test::xsdErrors(first, test::schemaFile(QStringLiteral("distDFeInt_v1.01.xsd"))), QString());
    QVERIFY(sent[0].body.contains("<nfeDistDFeInteresse xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe\"><nfeDadosMsg><distDFeInt"));
    QVERIFY(dataMessage(sent[1].body, "distDFeInt").contains("<ultNSU>000000000000104</ultNSU>"));
    // Passes only if the answer was saved under the fixed clock's time.
    QVERIFY(QFile::exists(QDir(paths::docsDir()).filePath(QStringLiteral("20240520101112-dist-dfe.xml"))));
}

void TestDfeServices::byKeyAndByNsu()
{
    // A CPF party with a key, then with an NSU. The answer to the key query carries no ultNSU, so
    // the answer's ultNSU stays empty.
    QVERIFY(startServer("{\"distribution\": [{\"wrap\": true, \"body_file\": \"ret138_by_key.xml\"}]}"));
    auto c = client();
    DistributionService dist(*c);

    Result<bool> r = dist.DistribuicaoDFePorChaveNFe(QStringLiteral("41"), QStringLiteral("12345678909"), kKeySP);
    QVERIFY2(r.ok() && *r, qPrintable(r.ok() ? dist.message() : r.error().fullText()));
    QCOMPARE(dist.answer()->documents.size(), 1);
    QCOMPARE(dist.answer()->documents[0].kind, DocumentKind::ProcNFe);
    QVERIFY(dist.answer()->documents[0].xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    QVERIFY(dist.answer()->ultNSU.isEmpty());

    r = dist.DistribuicaoDFePorNSU(QStringLiteral("41"), QStringLiteral("12345678909"), QStringLiteral("42"));
    QVERIFY(r.ok() && *r);

    const auto sent = m_server->requests();
    QCOMPARE(sent.size(), 2);
    QVERIFY(dataMessage(sent[0].body, "distDFeInt").endsWith(QByteArray("<CPF>12345678909</CPF><consChNFe><chNFe>" + kKeySP.toLatin1() + "</chNFe></consChNFe></distDFeInt>")));
    // An NSU of 42 goes out padded to fifteen digits inside consNSU.
    QVERIFY(dataMessage(sent[1].body, "distDFeInt").endsWith("<consNSU><NSU>000000000000042</NSU></consNSU></distDFeInt>"));
    for (const auto &req : sent)
        QCOMPARE(test::xsdErrors(dataMessage(req.body, "distDFeInt"), test::schemaFile(QStringLiteral("distDFeInt_v1.01.xsd"))), QString());
}

void TestDfeServices::refusedAnswerFollowsErrorPolicy()
{
    QVERIFY(startServer("{\"distribution\": [{\"wrap\": true, \"body_file\": \"ret656_blocked.xml\"}]}"));
    auto c = client();
    DistributionService dist(*c);
    // The expected xMotivo of the 656 fixture. With raising off it appears as the message and,
    // prefixed with "ERRO: ", as the last logged error; with raising on it is the error's message.
    const QString motivo = QStringLiteral("Rejeicao: Consumo Indevido (Deve ser utilizado o ultNSU nas solicitacoes subsequentes. Tente apos 1 hora)");

    dist.setRaiseErrors(false);
    // An empty last NSU goes out as fifteen zeros, which the check of the last request confirms.
    Result<bool> r = dist.DistribuicaoDFePorUltNSU(QStringLiteral("35"), QStringLiteral("11222333000181"), QString());
    QVERIFY(r.ok());
    QVERIFY(!*r);
    QCOMPARE(dist.cStat(), 656);
    QCOMPARE(dist.message(), motivo);
    QCOMPARE(dist.answer()->maxNSU, QStringLiteral("000000000000000"));
    QCOMPARE(m_errors.last(), QStringLiteral("ERRO: ") + motivo);

    dist.setRaiseErrors(true);
    r = dist.DistribuicaoDFePorUltNSU(QStringLiteral("35"), QStringLiteral("11222333000181"), QString());
    QVERIFY(!r.ok());
    QCOMPARE(r.error().message, motivo);
    QVERIFY(dataMessage(m_server->requests().last().body, "distDFeInt").contains("<ultNSU>000000000000000</ultNSU>"));
}

void TestDfeServices::unreadableAnswerFails()
{
    // The fixture carries a document whose schema names an unknown kind. The whole answer is
    // refused, none of it is kept, and the message quotes the kind.
    QVERIFY(startServer("{\"distribution\": [{\"wrap\": true, \"body_file\": \"ret_unknown_schema.xml\"}]}"));
    auto c = client();
    DistributionService dist(*c);
    dist.setRaiseErrors(false);
    const Result<bool> r = dist.DistribuicaoDFePorUltNSU(QStringLiteral("35"), QStringLiteral("11222333000181"), QStringLiteral("104"));
    QVERIFY(r.ok());
    QVERIFY(!*r);
    QVERIFY(!dist.answer().has_value()); // nothing of the answer is taken
    QVERIFY2(dist.message().contains(QStringLiteral("\"resCTe\"")), qPrintable(dist.message()));
}

void TestDfeServices::statusQuery()
{
    QVERIFY(startServer("{\"status\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_authorised.xml\"},"
                        " {\"wrap\": true, \"prefix\": \"ns2\", \"body_file\": \"retConsSitNFe_cancelled.xml\"}]}"));
    auto c = client();
    StatusQuery query(*c);

    // Typed with punctuation: the digits are what is sent.
    Result<bool> r = query.execute(QStringLiteral("3524 0511 2223 3300 0181 5500 1000 0123 4511 2345 6786"));
    // Only the 44 digits are kept from the typed text, so the message sent holds the same key as
    // kKeySP, as the check of the first request shows.
    QVERIFY2(r.ok() && *r, qPrintable(r.ok() ? query.failureMessage() : r.error().fullText()));
    QCOMPARE(query.xMotivo(), QStringLiteral("Autorizado o uso da NF-e"));

    // The same key again: a second request, a second answer.
    r = query.execute(kKeySP);
    QVERIFY(r.ok() && *r);
    QCOMPARE(query.xMotivo(), QStringLiteral("Cancelamento de NF-e homologado"));
    // The cancellation answer carries exactly one event.
    QCOMPARE(query.answer()->events.size(), 1);

    const auto sent = m_server->requests();
    QCOMPARE(sent.size(), 2);
    // The path comes from the status entry of the table; the SOAPAction names the protocol-query
    // operation.
    QCOMPARE(sent[0].requestLine, QByteArray("POST /status HTTP/1.1"));
    QCOMPARE(sent[0].header("SOAPAction"), QByteArray("\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4/nfeConsultaNF\""));
    const QByteArray message = dataMessage(sent[0].body, "consSitNFe");
    QCOMPARE(message, QByteArray("<consSitNFe xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"4.00\"><tpAmb>1</tpAmb>"
                                 "<xServ>CONSULTAR</xServ><chNFe>")
                 + kKeySP.toLatin1() + "</chNFe></consSitNFe>");
    QCOMPARE(test::xsdErrors(message, test::schemaFile(QStringLiteral("consSitNFe_v4.00.xsd"))), QString());
    // The answer is saved under the key followed by -sit.xml.
    QVERIFY(QFile::exists(QDir(paths::docsDir()).filePath(kKeySP + QStringLiteral("-sit.xml"))));
}

void TestDfeServices::statusQueryOfRedirectedState()
{
    // Only the svrs path has an answer, and the single request must reach it rather than the
    // status path.
    QVERIFY(startServer("{\"svrs\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_unknown.xml\"}]}"));
    auto c = client();
    StatusQuery query(*c);
    const Result<bool> r = query.execute(kKeySC);
    QVERIFY2(r.ok() && *r, qPrintable(r.ok() ? query.failureMessage() : r.error().fullText()));
    QCOMPARE(query.xMotivo(), QStringLiteral("Rejeição: NF-e não consta na base de dados da SEFAZ"));
    QCOMPARE(m_server->requests().size(), 1);
    QCOMPARE(m_server->requests()[0].requestLine, QByteArray("POST /svrs HTTP/1.1"));
}

void TestDfeServices::invalidKeySendsNothing()
{
    QVERIFY(startServer("{\"status\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_authorised.xml\"}]}"));
    auto c = client();
    StatusQuery query(*c);
    // A first successful query leaves an xMotivo behind, so the check below shows the refused
    // query emptied it.
    QVERIFY(query.execute(kKeySP).ok());
    // The same digits as kKeySP except the last, 7 instead of 6. The key is refused before
    // anything is sent, so the request count stays at one.
    const QString typed = QStringLiteral("3524.0511.2223.3300.0181.5500.1000.0123.4511.2345.6787");
    const Result<bool> r = query.execute(typed);
    QVERIFY(!r.ok());
    QCOMPARE(r.error().message, QStringLiteral("Chave \"%1\" inválida.").arg(typed));
    QVERIFY(query.xMotivo().isEmpty()); // cleared at the start of every query
    QCOMPARE(m_server->requests().size(), 1);
}

void TestDfeServices::statusQueryWithoutAnswer()
{
    // A 503 with a plain-text body, so there is no SOAP answer to read.
    QVERIFY(startServer("{\"status\": [{\"status\": 503, \"body\": \"busy\"}]}"));
    auto c = client();
    StatusQuery query(*c);
    const Result<bool> r = query.execute(kKeySP);
    QVERIFY(r.ok()); // handled by the hook: no error shown
    QVERIFY(!*r);
    QVERIFY(query.xMotivo().isEmpty());
    QVERIFY(query.failureMessage().contains(QStringLiteral("Erro HTTP: 503")));
    // The HTTP failure is logged exactly once through the hook.
    QCOMPARE(m_errors.size(), 1);
}

QTEST_GUILESS_MAIN(TestDfeServices)
#include "tst_dfeservices.moc"
