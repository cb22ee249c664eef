// The transport and the service client against the local HTTPS test server, with real TLS and the
// test PKI (client certificates required by the server, the server verified by the client).
#include "common/clock.h"
#include "common/formats.h"
#include "common/paths.h"
#include "companies/certificatestore.h"
#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/schemaversion.h"
#include "retrieval/soapenvelope.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpServer>
#include <QTcpSocket>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

std::shared_ptr<const companies::LoadedCertificate> certificate(const char *name)
{
    QFile file(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    auto loaded = companies::loadPkcs12(file.readAll(), QString::fromLatin1(test::kTestCertPassword));
    return loaded.ok() ? std::shared_ptr<const companies::LoadedCertificate>(*loaded) : nullptr;
}

const QByteArray kRet138 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" "
                           "versao=\"1.01\"><tpAmb>1</tpAmb><cStat>138</cStat><xMotivo>Documento(s) localizado(s)</xMotivo>"
                           "<ultNSU>000000000000001</ultNSU><maxNSU>000000000000001</maxNSU></retDistDFeInt>";

} // namespace

class TestTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void successfulExchange();
    void prefixedResultIsFound();
    void copiesOfTheSameSecondAreKept();
    void http500WithFault();
    void longErrorBodyIsQuotedInPart();
    void failurePolicy();
    void timeout_data();
    void timeout();
    void redirects();
    void wrongCaClientIsRefused();
    void unknownServerCaIsRefused();
    void expiredCertificateSendsNothing();
    void emptySchemaFolderSendsNothing();
    void scriptedCaseFolders_data();
    void scriptedCaseFolders();
    void shippedRootsAreIcpBrasil();
    void cbcOnlyServer();
    void clientCertificateByRenegotiation();

private:
    // A client whose table points every service used here at the server.
    std::unique_ptr<ServiceClient> client(const char *cert = "ecnpj");
    ExchangeRequest request(ServiceKind kind, const QString &message = QStringLiteral("<consSitNFe versao=\"4.00\"/>"));

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<test::TestServer> m_server;
    std::unique_ptr<EndpointTable> m_table;
    QStringList m_info, m_errors;
};

void TestTransport::initTestCase()
{
    QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates");
}

void TestTransport::init()
{
    m_env = std::make_unique<test::TestEnv>();
    m_server = std::make_unique<test::TestServer>();
    m_info.clear();
    m_errors.clear();
    forgetSchemaList();
    qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
    qunsetenv("KESTA_EXTRA_CA_FILES");
}

void TestTransport::cleanup()
{
    m_server.reset();
    m_env.reset();
    qunsetenv("KESTA_CA_FILE");
}

std::unique_ptr<ServiceClient> TestTransport::client(const char *cert)
{
    const QByteArray ini = "[NFe_AN_P]\nNFeDistribuicaoDFe_1.01=" + m_server->url(QStringLiteral("distribution")).toUtf8()
        + "\nRecepcaoEvento_4.00=" + m_server->url(QStringLiteral("event")).toUtf8()
        + "\n[NFe_SC_P]\nUsar=NFe_SVRS_P\n[NFe_SVRS_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("status")).toUtf8()
        + "\n";
    m_table = std::make_unique<EndpointTable>(EndpointTable::fromText(ini));
    auto c = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
    c->setEndpointTable(m_table.get());
    c->setEnvironment(Environment::Production);
    c->setSchemaFolder(paths::schemaDir());
    c->setTimeouts(5000, 5000);
    if (cert)
        c->setCertificate(certificate(cert));
    LogHook hook;
    hook.info = [this](const QString &line) { m_info.append(line); };
    hook.error = [this](const QString &message, bool raising) {
        m_errors.append(message);
        return !raising;
    };
    c->setLogHook(hook);
    return c;
}

ExchangeRequest TestTransport::request(ServiceKind kind, const QString &message)
{
    ExchangeRequest r;
    r.kind = kind;
    r.authoriser = kind == ServiceKind::StatusQuery ? QStringLiteral("SC") : QStringLiteral("AN");
    r.copyPrefix = QStringLiteral("42240111222333000181550010000012341000012345");
    r.buildMessage = [message](const QString &) { return Result<QString>(message); };
    r.raiseErrors = false;
    return r;
}

void TestTransport::successfulExchange()
{
    QVERIFY(m_server->startWithJson("{\"distribution\": [{\"wrap\": true, \"body\": " + QByteArray("\"")
                                    + QByteArray(kRet138).replace('"', "\\\"") + "\"}]}"));
    auto c = client();
    QVERIFY(c->certificate());
    FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 11, 12)));
    ScopedClock scoped(&clock);

    ExchangeRequest r = request(ServiceKind::Distribution);
    r.copyPrefix.clear(); // the distribution names its copies by the moment
    QString askedVersion;
    r.buildMessage = [&](const QString &version) {
        askedVersion = version;
        return Result<QString>(QStringLiteral("<nfeDadosMsg><distDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"")
                               + version + QStringLiteral("\"><tpAmb>1</tpAmb><xServ>ação</xServ></distDFeInt></nfeDadosMsg>"));
    };
    r.summary = [](const QString &answer) { return QStringList{QStringLiteral("Status Código: ") + answer.mid(answer.indexOf(QLatin1String("<cStat>")) + 7, 3)}; };
    auto outcome = c->exchange(r);
    QVERIFY2(outcome.ok(), qPrintable(outcome.ok() ? QString() : outcome.error().message));
    QVERIFY2(outcome->success, qPrintable(outcome->message));
    QCOMPARE(askedVersion, QStringLiteral("1.01"));
    QCOMPARE(outcome->answer, QString::fromUtf8(kRet138.mid(kRet138.indexOf("?>") + 2)));
    QCOMPARE(m_info, (QStringList{QStringLiteral("Inicio NFeDistribuicaoDFe"), QStringLiteral("Status Código: 138")}));

    const auto sent = m_server->requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].requestLine, QByteArray("POST /distribution HTTP/1.1"));
    QList<QByteArray> names;
    for (const auto &h : sent[0].headers)
        names.append(h.first);
    QCOMPARE(names, (QList<QByteArray>{"Host", "Content-Type", "Accept-Charset", "SOAPAction", "User-Agent", "Content-Length"}));
    QCOMPARE(sent[0].header("Host"), "127.0.0.1:" + QByteArray::number(m_server->port()));
    QCOMPARE(sent[0].header("Content-Type"), QByteArray("application/soap+xml; charset=utf-8"));
    QCOMPARE(sent[0].header("Accept-Charset"), QByteArray("utf-8"));
    QCOMPARE(sent[0].header("SOAPAction"), QByteArray("\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe/nfeDistDFeInteresse\""));
    QCOMPARE(sent[0].header("User-Agent"), QByteArray("WinINet ACBr/1.0"));
    QCOMPARE(sent[0].body,
             QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                        "<soap12:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                        "xmlns:soap12=\"http://www.w3.org/2003/05/soap-envelope\"><soap12:Body>"
                        "<nfeDistDFeInteresse xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe\"><nfeDadosMsg>"
                        "<distDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb><xServ>a\xC3\xA7\xC3\xA3o</xServ>"
                        "</distDFeInt></nfeDadosMsg></nfeDistDFeInteresse></soap12:Body></soap12:Envelope>"));

    // The copies in Docs, named by the moment, each starting with the UTF-8 declaration.
    QFile requestCopy(QDir(paths::docsDir()).filePath(QStringLiteral("20240520101112-con-dist-dfe.xml")));
    QFile answerCopy(QDir(paths::docsDir()).filePath(QStringLiteral("20240520101112-dist-dfe.xml")));
    QVERIFY(requestCopy.open(QIODevice::ReadOnly));
    QVERIFY(answerCopy.open(QIODevice::ReadOnly));
    QVERIFY(requestCopy.readAll().startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?><nfeDadosMsg>"));
    QCOMPARE(answerCopy.readAll(), QByteArray(kXmlDeclaration) + kRet138.mid(kRet138.indexOf("?>") + 2));
}

// Two answers in the same second: each keeps its own copy in Docs (a sequence tells them apart).
void TestTransport::copiesOfTheSameSecondAreKept()
{
    QByteArray second = kRet138;
    second.replace("000000000000001</ultNSU>", "000000000000002</ultNSU>");
    const auto answer = [](const QByteArray &body) -> QByteArray {
        return "{\"wrap\": true, \"body\": \"" + QByteArray(body).replace('"', "\\\"") + "\"}";
    };
    QVERIFY(m_server->startWithJson("{\"distribution\": [" + answer(kRet138) + ", " + answer(second) + "]}"));
    auto c = client();
    FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 11, 12)));
    ScopedClock scoped(&clock);
    ExchangeRequest r = request(ServiceKind::Distribution);
    r.copyPrefix.clear();
    for (int i = 0; i < 2; ++i) {
        auto outcome = c->exchange(r);
        QVERIFY(outcome.ok());
        QVERIFY2(outcome->success, qPrintable(outcome->message));
    }
    const QDir docs(paths::docsDir());
    QCOMPARE(docs.entryList({QStringLiteral("*.xml")}, QDir::Files, QDir::Name),
             (QStringList{QStringLiteral("20240520101112-con-dist-dfe.xml"), QStringLiteral("20240520101112-dist-dfe.xml"),
                          QStringLiteral("20240520101112_2-con-dist-dfe.xml"), QStringLiteral("20240520101112_2-dist-dfe.xml")}));
    QFile firstCopy(docs.filePath(QStringLiteral("20240520101112-dist-dfe.xml")));
    QFile secondCopy(docs.filePath(QStringLiteral("20240520101112_2-dist-dfe.xml")));
    QVERIFY(firstCopy.open(QIODevice::ReadOnly));
    QVERIFY(secondCopy.open(QIODevice::ReadOnly));
    QVERIFY(firstCopy.readAll().contains("000000000000001</ultNSU>"));
    QVERIFY(secondCopy.readAll().contains("000000000000002</ultNSU>"));
}

void TestTransport::prefixedResultIsFound()
{
    QVERIFY(m_server->startWithJson(
        "{\"status\": [{\"wrap\": true, \"prefix\": \"ns2\", \"body\": \"<retConsSitNFe versao=\\\"4.00\\\"><cStat>100</cStat></retConsSitNFe>\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY2(outcome->success, qPrintable(outcome->message));
    QCOMPARE(outcome->answer, QStringLiteral("<retConsSitNFe versao=\"4.00\"><cStat>100</cStat></retConsSitNFe>"));
    QCOMPARE(outcome->endpoint.section, QStringLiteral("NFe_SVRS_P"));
    QVERIFY(QFile::exists(QDir(paths::docsDir()).filePath(QStringLiteral("42240111222333000181550010000012341000012345-ped-sit.xml"))));
    QVERIFY(QFile::exists(QDir(paths::docsDir()).filePath(QStringLiteral("42240111222333000181550010000012341000012345-sit.xml"))));
}

void TestTransport::http500WithFault()
{
    const QByteArray fault = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body><soap:Fault>"
                             "<soap:Code><soap:Value>soap:Receiver</soap:Value></soap:Code><soap:Reason><soap:Text xml:lang=\"pt\">"
                             "Falha interna do servico</soap:Text></soap:Reason></soap:Fault></soap:Body></soap:Envelope>";
    QVERIFY(m_server->startWithJson("{\"status\": [{\"status\": 500, \"body\": \"" + QByteArray(fault).replace('"', "\\\"") + "\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok()); // handled: a false result, no error
    QVERIFY(!outcome->success);
    const QString expected = QStringLiteral("Erro Interno: 0\r\nErro HTTP: 500\r\nURL: ") + m_server->url(QStringLiteral("status"))
        + QStringLiteral("\r\nHTTP/1.1 500 Internal Server Error\r\n") + QString::fromUtf8(fault);
    QCOMPARE(outcome->message, expected);
    QCOMPARE(m_errors, QStringList{QStringLiteral("ERRO: ") + expected});
    // No answer copy for a failed exchange; its body is kept apart.
    QVERIFY(!QFile::exists(QDir(paths::docsDir()).filePath(QStringLiteral("42240111222333000181550010000012341000012345-sit.xml"))));
    QFile kept(QDir(paths::docsDir()).filePath(QStringLiteral("42240111222333000181550010000012341000012345-sit-erro.xml")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), fault);
}

// A long error page is quoted in part in the error text; the copy in Docs keeps all of it.
void TestTransport::longErrorBodyIsQuotedInPart()
{
    const QByteArray page = "<html>" + QByteArray(200000, 'x') + "</html>";
    QVERIFY(m_server->startWithJson("{\"status\": [{\"status\": 503, \"body\": \"" + page + "\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    QVERIFY2(outcome->message.size() < HttpsTransport::kQuotedBodyChars + 400, qPrintable(QString::number(outcome->message.size())));
    QVERIFY(outcome->message.contains(QStringLiteral("Erro HTTP: 503")));
    QVERIFY(outcome->message.contains(QStringLiteral("<html>xxxx")));
    QVERIFY(outcome->message.contains(QStringLiteral("200013 bytes")));
    QFile kept(QDir(paths::docsDir()).filePath(QStringLiteral("42240111222333000181550010000012341000012345-sit-erro.xml")));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), page);
}

void TestTransport::failurePolicy()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"status\": 503, \"body\": \"busy\"}]}"));
    auto c = client();
    ExchangeRequest r = request(ServiceKind::StatusQuery);

    r.raiseErrors = true; // `ExibirErroSchema` on for this call
    auto raised = c->exchange(r);
    QVERIFY(!raised.ok());
    QVERIFY(raised.error().message.startsWith(QLatin1String("Erro Interno: 0\r\nErro HTTP: 503\r\n")));

    // Unset: the setting decides; its default is off (handled, false result).
    r.raiseErrors.reset();
    auto handled = c->exchange(r);
    QVERIFY(handled.ok());
    QVERIFY(!handled->success);
    qputenv("KESTA_EXIBIR_ERRO_SCHEMA", "1");
    auto bySetting = c->exchange(r);
    qunsetenv("KESTA_EXIBIR_ERRO_SCHEMA");
    QVERIFY(!bySetting.ok());

    // A service's own false result goes the same way.
    auto falseResult = c->fail(QStringLiteral("Rejeição: 656 - Consumo Indevido"), false);
    QVERIFY(falseResult.ok());
    QCOMPARE(*falseResult, false);
    QCOMPARE(m_errors.last(), QStringLiteral("ERRO: Rejeição: 656 - Consumo Indevido"));
    QVERIFY(!c->fail(QStringLiteral("x"), true).ok());
}

void TestTransport::timeout_data()
{
    QTest::addColumn<int>("connectMs");
    QTest::addColumn<int>("receiveMs");
    QTest::addColumn<int>("limitMs");
    QTest::newRow("short connect") << 2000 << 400 << 2900;
    // The wait for the answer is its own limit, not added to the connect time-out.
    QTest::newRow("long connect, short receive") << 10000 << 800 << 2500;
}

void TestTransport::timeout()
{
    QFETCH(int, connectMs);
    QFETCH(int, receiveMs);
    QFETCH(int, limitMs);
    QVERIFY(m_server->startWithJson("{\"status\": [{\"delay_ms\": 3000, \"body\": \"late\"}]}"));
    auto c = client();
    c->setTimeouts(connectMs, receiveMs);
    QElapsedTimer timer;
    timer.start();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY2(timer.elapsed() < limitMs, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(timer.elapsed() >= receiveMs);
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    QVERIFY2(outcome->message.startsWith(QStringLiteral("Erro Interno: 28\r\nErro HTTP: 0\r\nURL: ") + m_server->url(QStringLiteral("status"))),
             qPrintable(outcome->message));
    QVERIFY(outcome->message.contains(QLatin1String("O tempo de espera pela resposta do servidor se esgotou.")));
}

void TestTransport::redirects()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"status\": 307, \"location\": \"moved/SC\"}],"
                                    " \"moved\": [{\"status\": 302, \"location\": \"/final\"}],"
                                    " \"final\": [{\"wrap\": \"nfeResultMsg\", \"body\": \"<ok/>\"}],"
                                    " \"event\": [{\"status\": 301, \"location\": \"/event\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY2(outcome->success, qPrintable(outcome->message));
    QCOMPARE(outcome->answer, QStringLiteral("<ok/>"));
    auto sent = m_server->requests();
    QCOMPARE(sent.size(), 3);
    // A relative Location resolves against the folder of the current address; the POST is repeated.
    QCOMPARE(sent[1].requestLine, QByteArray("POST /moved/SC HTTP/1.1"));
    QCOMPARE(sent[2].requestLine, QByteArray("POST /final HTTP/1.1"));
    QCOMPARE(sent[2].body, sent[0].body);
    QCOMPARE(sent[2].header("SOAPAction"), sent[0].header("SOAPAction"));

    // A redirect that never ends: the first answer plus ten followed, then the last status is judged.
    auto loop = c->exchange(request(ServiceKind::Event, QStringLiteral("<envEvento/>")));
    QVERIFY(loop.ok());
    QVERIFY(!loop->success);
    QVERIFY2(loop->message.startsWith(QLatin1String("Erro Interno: 0\r\nErro HTTP: 301\r\n")), qPrintable(loop->message));
    QCOMPARE(m_server->requests().size(), 3 + 1 + HttpsTransport::kMaxRedirects);
}

void TestTransport::wrongCaClientIsRefused()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    auto c = client("wrongca");
    QVERIFY(c->certificate());
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    QVERIFY2(outcome->message.contains(QStringLiteral("A conexão segura com o servidor falhou")), qPrintable(outcome->message));
    QVERIFY(m_server->requests().isEmpty());
    // Without any client certificate the server refuses as well.
    auto none = client(nullptr);
    auto anonymous = none->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(anonymous.ok() && !anonymous->success);
    QVERIFY(m_server->requests().isEmpty());
}

void TestTransport::unknownServerCaIsRefused()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    qunsetenv("KESTA_CA_FILE"); // only the system's CAs: the test CA is not among them
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    QVERIFY2(outcome->message.startsWith(QLatin1String("Erro Interno: 60\r\n")), qPrintable(outcome->message));
    // The error names the host and the issuer it could not verify.
    QVERIFY2(outcome->message.contains(QStringLiteral("O certificado do servidor 127.0.0.1 não foi reconhecido")), qPrintable(outcome->message));
    QVERIFY2(outcome->message.contains(QStringLiteral("\"CN=AC KESTA TESTE RAIZ,OU=Testes KESTA,O=ICP-Brasil,C=BR\"")), qPrintable(outcome->message));
    QVERIFY(m_server->requests().isEmpty());

    // Named through the extra CA list instead, it is trusted.
    qputenv("KESTA_EXTRA_CA_FILES", ("/nonexistent-is-not-used:" + test::testCert(QStringLiteral("ca.crt"))).toLocal8Bit());
    auto broken = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(broken.ok() && !broken->success); // an unreadable CA file is an error, not silently skipped
    qputenv("KESTA_EXTRA_CA_FILES", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
    auto trusted = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(trusted.ok());
    QVERIFY2(trusted->success, qPrintable(trusted->message));
}

void TestTransport::expiredCertificateSendsNothing()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    auto c = client("ecnpj-expired");
    QVERIFY(c->certificate());
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    QCOMPARE(outcome->message, QStringLiteral("Data de Validade do Certificado já expirou: ")
                                   + formats::date(c->certificate()->info().notAfter.date()));
    QVERIFY(m_server->requests().isEmpty());
    // Raised when asked to.
    ExchangeRequest r = request(ServiceKind::StatusQuery);
    r.raiseErrors = true;
    QVERIFY(!c->exchange(r).ok());
    QVERIFY(m_server->requests().isEmpty());
}

void TestTransport::emptySchemaFolderSendsNothing()
{
    QVERIFY(m_server->startWithJson("{\"distribution\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    QTemporaryDir empty;
    auto c = client();
    c->setSchemaFolder(empty.path());
    bool built = false;
    ExchangeRequest r = request(ServiceKind::Distribution);
    r.buildMessage = [&](const QString &) {
        built = true;
        return Result<QString>(QStringLiteral("<x/>"));
    };
    auto outcome = c->exchange(r); // raising is off, and still it is an error
    QVERIFY(!outcome.ok());
    QCOMPARE(outcome.error().message, QStringLiteral("Nenhum arquivo de Schema encontrado na pasta: \r\n") + empty.path());
    QVERIFY(!built);
    QVERIFY(m_errors.isEmpty());
    QVERIFY(m_server->requests().isEmpty());
}

void TestTransport::scriptedCaseFolders_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QStringList>("answers"); // per request: text the answer holds, or "!" + text of the failure
    QTest::addColumn<int>("requests");

    QTest::newRow("batches") << "distribution-batches"
                             << QStringList{QStringLiteral("<cStat>138</cStat>"), QStringLiteral("<cStat>137</cStat>")} << 2;
    QTest::newRow("blocked") << "distribution-blocked" << QStringList{QStringLiteral("<maxNSU>000000000000000</maxNSU>")} << 1;
    QTest::newRow("unknown schema") << "distribution-unknown-schema" << QStringList{QStringLiteral("<cStat>138</cStat>")} << 1;
    QTest::newRow("prefixed") << "distribution-prefixed" << QStringList{QStringLiteral("<cStat>137</cStat>")} << 1;
    QTest::newRow("redirect") << "distribution-redirect" << QStringList{QStringLiteral("<cStat>137</cStat>")} << 2;
    QTest::newRow("fault") << "fault-500" << QStringList{QStringLiteral("!Erro HTTP: 500")} << 1;
    QTest::newRow("timeout") << "timeout" << QStringList{QStringLiteral("!Erro Interno: 28")} << 1;
}

void TestTransport::scriptedCaseFolders()
{
    QFETCH(QString, folder);
    QFETCH(QStringList, answers);
    QFETCH(int, requests);

    QVERIFY(m_server->start(test::testDataDir() + QStringLiteral("/soapserver/") + folder));
    auto c = client();
    c->setTimeouts(2000, 500);
    for (const QString &expected : answers) {
        auto outcome = c->exchange(request(ServiceKind::Distribution, QStringLiteral("<distDFeInt/>")));
        QVERIFY(outcome.ok());
        if (expected.startsWith(QLatin1Char('!'))) {
            QVERIFY(!outcome->success);
            QVERIFY2(outcome->message.contains(expected.mid(1)), qPrintable(outcome->message));
        } else {
            QVERIFY2(outcome->success, qPrintable(outcome->message));
            QVERIFY2(outcome->answer.contains(expected), qPrintable(outcome->answer));
        }
    }
    QCOMPARE(m_server->requests().size(), requests);
}

void TestTransport::shippedRootsAreIcpBrasil()
{
    // v5, v10, v11, v12, v13 as the ITI publishes them (SHA-256 of the DER), in the file's order.
    const QList<QByteArray> expected{
        "caa53fc6091c6951887c976e378f6ef89aa6377c55d97b6475422b71ed7e9b17",
        "6e0bff069a26994c15de2c4888cc54af84882e5495b7fbf66be9ccffec7489f6",
        "1406710058180fa4081aab3f246f1702429c552a11fa3143b84c88cb3ab8e5e7",
        "d8478e37ce19c690cf657381e68fe600e4e1a042536830f06847e03e554c4b01",
        "2b07d0bc02c4a6e0478ed22d0d99e8f97e1827b269097696a7feb6aad30c3ac8",
    };
    QFile bundle(paths::icpBrasilRootsFile());
    QVERIFY2(bundle.open(QIODevice::ReadOnly), qPrintable(bundle.fileName()));
    QList<QByteArray> found;
    const QByteArray text = bundle.readAll();
    for (qsizetype at = 0; (at = text.indexOf("-----BEGIN CERTIFICATE-----", at)) >= 0;) {
        const qsizetype end = text.indexOf("-----END CERTIFICATE-----", at);
        QVERIFY(end > at);
        const QByteArray body = text.mid(at + 27, end - at - 27);
        found.append(QCryptographicHash::hash(QByteArray::fromBase64(body), QCryptographicHash::Sha256).toHex());
        at = end;
    }
    QCOMPARE(found, expected);
    // Trusted by default, before any configured file.
    qunsetenv("KESTA_CA_FILE");
    QCOMPARE(HttpsTransport::trustedCaFiles(), QStringList{paths::icpBrasilRootsFile()});
}

// Some tax-authority hosts offer only CBC suites over TLS 1.2.
void TestTransport::cbcOnlyServer()
{
    m_server->setTls(QStringLiteral("server.crt"), QStringLiteral("server.key"), QStringLiteral("ECDHE-RSA-AES256-SHA384"));
    QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body\": \"<ok/>\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY2(outcome->success, qPrintable(outcome->message + QString::fromUtf8(m_server->log())));
    QCOMPARE(outcome->answer, QStringLiteral("<ok/>"));
    QCOMPARE(m_server->requests().size(), 1);
}

// Some IIS hosts ask for the client certificate only by renegotiating after the first handshake.
// Debian's Apache httpd does the same with TLS 1.2 and "SSLVerifyClient require" inside a <Location>:
// a private instance on a free loopback port, configured here in a temporary folder.
void TestTransport::clientCertificateByRenegotiation()
{
    const QString apache = QStringLiteral("/usr/sbin/apache2");
    QVERIFY2(QFile::exists(apache), "Debian's apache2 is needed (.ci/install-deps installs it)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The workers drop to www-data when started by root: they must reach the folder.
    QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("htdocs/status"))));
    const QByteArray answer = "<soap:Envelope xmlns:soap=\"http://www.w3.org/2003/05/soap-envelope\"><soap:Body>"
                              "<nfeResultMsg xmlns=\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeConsultaProtocolo4\"><ok/></nfeResultMsg>"
                              "</soap:Body></soap:Envelope>";
    QFile page(dir.filePath(QStringLiteral("htdocs/status/SC")));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write(answer);
    page.close();

    quint16 port = 0;
    {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        port = probe.serverPort();
    }
    const QString certs = test::testCertsDir();
    const QString modules = QStringLiteral("/usr/lib/apache2/modules/");
    QString conf = QStringLiteral("ServerRoot \"%1\"\nServerName localhost\nListen 127.0.0.1:%2\nPidFile %1/httpd.pid\n"
                                  "ErrorLog %1/error.log\nLogLevel warn ssl:debug\nMutex file:%1 default\nDefaultRuntimeDir %1\n")
                       .arg(dir.path())
                       .arg(port);
    for (const char *module : {"mpm_prefork", "authz_core", "mime", "ssl"})
        conf += QStringLiteral("LoadModule %1_module %2mod_%1.so\n").arg(QLatin1String(module), modules);
    if (geteuid() == 0)
        conf += QStringLiteral("User www-data\nGroup www-data\n");
    conf += QStringLiteral("TypesConfig /dev/null\nStartServers 1\nMinSpareServers 1\nMaxSpareServers 2\n"
                           "DocumentRoot %1/htdocs\n<Directory %1/htdocs>\n  Require all granted\n</Directory>\n"
                           "SSLEngine on\nSSLProtocol -all +TLSv1.2\nSSLCertificateFile %2/server.crt\n"
                           "SSLCertificateKeyFile %2/server.key\nSSLCACertificateFile %2/ca.crt\n"
                           "<Location /status>\n  SSLVerifyClient require\n  SSLVerifyDepth 3\n"
                           "  ForceType \"application/soap+xml; charset=utf-8\"\n</Location>\n")
                .arg(dir.path(), certs);
    QFile confFile(dir.filePath(QStringLiteral("httpd.conf")));
    QVERIFY(confFile.open(QIODevice::WriteOnly));
    confFile.write(conf.toUtf8());
    confFile.close();

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // A session of its own: when it stops, httpd signals its whole process group.
    server.setChildProcessModifier([] { ::setsid(); });
    server.start(apache, {QStringLiteral("-d"), dir.path(), QStringLiteral("-f"), confFile.fileName(), QStringLiteral("-DFOREGROUND")});
    QVERIFY(server.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        server.terminate(); // the parent stops its workers
        if (!server.waitForFinished(10000)) {
            server.kill();
            server.waitForFinished(3000);
        }
    });
    QFile errorLog(dir.filePath(QStringLiteral("error.log")));
    bool listening = false;
    for (int i = 0; i < 100 && !listening && server.state() == QProcess::Running; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        listening = socket.waitForConnected(100);
        if (!listening)
            QTest::qWait(100);
    }
    QVERIFY2(listening, server.readAll().constData());

    const QByteArray ini = "[NFe_SC_P]\nUsar=NFe_SVRS_P\n[NFe_SVRS_P]\nNfeConsultaProtocolo_4.00=https://127.0.0.1:" + QByteArray::number(port)
        + "/status/SC\n";
    m_table = std::make_unique<EndpointTable>(EndpointTable::fromText(ini));
    for (const char *cert : {"ecnpj", static_cast<const char *>(nullptr)}) {
        auto c = std::make_unique<ServiceClient>(std::make_shared<HttpsTransport>());
        c->setEndpointTable(m_table.get());
        c->setEnvironment(Environment::Production);
        c->setSchemaFolder(paths::schemaDir());
        c->setTimeouts(5000, 5000);
        if (cert)
            c->setCertificate(certificate(cert));
        auto outcome = c->exchange(request(ServiceKind::StatusQuery));
        QVERIFY(outcome.ok());
        QVERIFY(errorLog.open(QIODevice::ReadOnly));
        const QByteArray log = errorLog.readAll();
        errorLog.close();
        // The server asked for the certificate by renegotiating (it logs that it did).
        QVERIFY2(log.contains("AH02260"), log.constData());
        if (cert) {
            QVERIFY2(outcome->success, qPrintable(outcome->message + QString::fromUtf8(log)));
            QCOMPARE(outcome->answer, QStringLiteral("<ok/>"));
        } else {
            QVERIFY(!outcome->success); // refused without a certificate: the location really needs one
        }
    }
}

QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
