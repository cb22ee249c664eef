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

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::retrieval;

namespace {

// Loads a test .pfx with the shared test password; returns null when the file can't be opened or
// the load fails, which callers catch by checking c->certificate().
std::shared_ptr<const companies::LoadedCertificate> certificate(const char *name)
{
    QFile file(test::testCert(QString::fromLatin1(name) + QStringLiteral(".pfx")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    auto loaded = companies::loadPkcs12(file.readAll(), QString::fromLatin1(test::kTestCertPassword));
    return loaded.ok() ? std::shared_ptr<const companies::LoadedCertificate>(*loaded) : nullptr;
}

// A complete answer including its XML declaration; the checks compare against the part after "?>",
// since the outcome's answer leaves the declaration out.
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

private:
    // A client whose table points every service used here at the server.
    std::unique_ptr<ServiceClient> client(const char *cert = "ecnpj");
    ExchangeRequest request(ServiceKind kind, const QString &message = QStringLiteral("<consSitNFe versao=\"4.00\"/>"));

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<test::TestServer> m_server;
    // Owned here because the client keeps only a raw pointer to it.
    std::unique_ptr<EndpointTable> m_table;
    // Filled by the log hook each client installs; init clears them.
    QStringList m_info, m_errors;
};

void TestTransport::initTestCase()
{
    QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates");
}

void TestTransport::init()
{
    // Built before the server and the clients, so both start from the slot's own environment.
    m_env = std::make_unique<test::TestEnv>();
    m_server = std::make_unique<test::TestServer>();
    m_info.clear();
    m_errors.clear();
    // Drops the remembered schema list so each slot's lookup starts from the folder set on its own
    // client.
    forgetSchemaList();
    qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
    // Cleared here because unknownServerCaIsRefused sets it and leaves it set.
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
    // The national section holds the distribution and event addresses; the SC section points on to
    // the SVRS section with Usar, where the status query lives.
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
    // A null name leaves the client with no certificate at all.
    if (cert)
        c->setCertificate(certificate(cert));
    LogHook hook;
    hook.info = [this](const QString &line) { m_info.append(line); };
    // The hook records the message and returns the negation of the raising flag it was given.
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
    // Status queries go to SC, which the table forwards to SVRS; everything else goes to the
    // national section.
    r.authoriser = kind == ServiceKind::StatusQuery ? QStringLiteral("SC") : QStringLiteral("AN");
    // Names the Docs copies, as in "<prefix>-ped-sit.xml" for the request and "<prefix>-sit.xml"
    // for the answer.
    r.copyPrefix = QStringLiteral("42240111222333000181550010000012341000012345");
    r.buildMessage = [message](const QString &) { return Result<QString>(message); };
    // Off so failures come back as handled results that the checks can read.
    r.raiseErrors = false;
    return r;
}

void TestTransport::successfulExchange()
{
    // wrap asks the server to put the body inside a SOAP envelope; the quotes are escaped so the
    // answer fits inside a JSON string.
    QVERIFY(m_server->startWithJson("{\"distribution\": [{\"wrap\": true, \"body\": " + QByteArray("\"")
                                    + QByteArray(kRet138).replace('"', "\\\"") + "\"}]}"));
    auto c = client();
    QVERIFY(c->certificate());
    // The fixed moment becomes the copies' names as year, month, day, hour, minute and second
    // digits.
    FixedClock clock(QDateTime(QDate(2024, 5, 20), QTime(10, 11, 12)));
    ScopedClock scoped(&clock);

    ExchangeRequest r = request(ServiceKind::Distribution);
    r.copyPrefix.clear(); // the distribution names its copies by the moment
    QString askedVersion;
    // Records the version the client asks for, so the check can confirm distribution asks for
    // 1.01.
    r.buildMessage = [&](const QString &version) {
        askedVersion = version;
        return Result<QString>(QStringLiteral("<nfeDadosMsg><distDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"")
                               + version + QStringLiteral("\"><tpAmb>1</tpAmb><xServ>ação</xServ></distDFeInt></nfeDadosMsg>"));
    };
    // Takes the three characters after "<cStat>", which is seven characters long; for kRet138 this
    // yields "Status Código: 138".
    r.summary = [](const QString &answer) { return QStringList{QStringLiteral("Status Código: ") + answer.mid(answer.indexOf(QLatin1String("<cStat>")) + 7, 3)}; };
    auto outcome = c->exchange(r);
    QVERIFY2(outcome.ok(), qPrintable(outcome.ok() ? QString() : outcome.error().message));
    QVERIFY2(outcome->success, qPrintable(outcome->message));
    QCOMPARE(askedVersion, QStringLiteral("1.01"));
    QCOMPARE(outcome->answer, QString::fromUtf8(kRet138.mid(kRet138.indexOf("?>") + 2)));
    // The info log holds the start line, then the summary's lines, in that order.
    QCOMPARE(m_info, (QStringList{QStringLiteral("Inicio NFeDistribuicaoDFe"), QStringLiteral("Status Código: 138")}));

    const auto sent = m_server->requests();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent[0].requestLine, QByteArray("POST /distribution HTTP/1.1"));
    QList<QByteArray> names;
    for (const auto &h : sent[0].headers)
        names.append(h.first);
    // Header names are compared as a list, so their order matters as well as their presence.
    QCOMPARE(names, (QList<QByteArray>{"Host", "Content-Type", "Accept-Charset", "SOAPAction", "User-Agent", "Content-Length"}));
    QCOMPARE(sent[0].header("Host"), "127.0.0.1:" + QByteArray::number(m_server->port()));
    QCOMPARE(sent[0].header("Content-Type"), QByteArray("application/soap+xml; charset=utf-8"));
    QCOMPARE(sent[0].header("Accept-Charset"), QByteArray("utf-8"));
    QCOMPARE(sent[0].header("SOAPAction"), QByteArray("\"http://www.portalfiscal.inf.br/nfe/wsdl/NFeDistribuicaoDFe/nfeDistDFeInteresse\""));
    QCOMPARE(sent[0].header("User-Agent"), QByteArray("WinINet ACBr/1.0"));
    // The message is placed unchanged inside the envelope's operation element, and its non-ASCII
    // text is sent UTF-8 encoded.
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
    // The answer copy gets the declaration put back in front of the answer.
    QCOMPARE(answerCopy.readAll(), QByteArray(kXmlDeclaration) + kRet138.mid(kRet138.indexOf("?>") + 2));
}

// Two answers in the same second: each keeps its own copy in Docs (a sequence tells them apart).
void TestTransport::copiesOfTheSameSecondAreKept()
{
    // The two answers differ only in ultNSU, so each copy can be told apart by content.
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
    // Both exchanges happen at the same fixed moment, so their copy names would collide without a
    // suffix.
    for (int i = 0; i < 2; ++i) {
        auto outcome = c->exchange(r);
        QVERIFY(outcome.ok());
        QVERIFY2(outcome->success, qPrintable(outcome->message));
    }
    const QDir docs(paths::docsDir());
    // The second pair gets "_2" after the moment.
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
    // prefix makes the server write the result under the ns2 namespace prefix; the client must
    // still find retConsSitNFe.
    QVERIFY(m_server->startWithJson(
        "{\"status\": [{\"wrap\": true, \"prefix\": \"ns2\", \"body\": \"<retConsSitNFe versao=\\\"4.00\\\"><cStat>100</cStat></retConsSitNFe>\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY2(outcome->success, qPrintable(outcome->message));
    QCOMPARE(outcome->answer, QStringLiteral("<retConsSitNFe versao=\"4.00\"><cStat>100</cStat></retConsSitNFe>"));
    // The section that actually answered, reached from SC through its Usar line.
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
    // The failure text joins internal code, HTTP status, URL, the status line and the body with
    // CRLF.
    const QString expected = QStringLiteral("Erro Interno: 0\r\nErro HTTP: 500\r\nURL: ") + m_server->url(QStringLiteral("status"))
        + QStringLiteral("\r\nHTTP/1.1 500 Internal Server Error\r\n") + QString::fromUtf8(fault);
    QCOMPARE(outcome->message, expected);
    // The hook gets the same text with "ERRO: " in front.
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
    // 6 + 200000 + 7 bytes gives the 200013 the message reports.
    const QByteArray page = "<html>" + QByteArray(200000, 'x') + "</html>";
    QVERIFY(m_server->startWithJson("{\"status\": [{\"status\": 503, \"body\": \"" + page + "\"}]}"));
    auto c = client();
    auto outcome = c->exchange(request(ServiceKind::StatusQuery));
    QVERIFY(outcome.ok());
    QVERIFY(!outcome->success);
    // Allows the quoted part plus 400 characters for the code, status and URL lines.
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
    // With raiseErrors unset, this variable switches raising on.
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
    // The server answers after 3000 ms; a 400 ms wait must give up before 2900 ms.
    QTest::newRow("short connect") << 2000 << 400 << 2900;
    // The wait for the answer is its own limit, not added to the connect time-out.
    QTest::newRow("long connect, short receive") << 10000 << 800 << 2500;
}

// The elapsed time must be at least the receive limit and below the row's limit.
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
    // No status line arrived, so the HTTP code is 0.
    QVERIFY2(outcome->message.startsWith(QStringLiteral("Erro Interno: 28\r\nErro HTTP: 0\r\nURL: ") + m_server->url(QStringLiteral("status"))),
             qPrintable(outcome->message));
    QVERIFY(outcome->message.contains(QLatin1String("O tempo de espera pela resposta do servidor se esgotou.")));
}

void TestTransport::redirects()
{
    // A 307 to the relative "moved/SC", then a 302 to the absolute "/final"; the event path sends
    // a 301 back to itself.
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
    // Each hop repeats the body and SOAPAction unchanged, for the 302 as well as the 307.
    QCOMPARE(sent[2].body, sent[0].body);
    QCOMPARE(sent[2].header("SOAPAction"), sent[0].header("SOAPAction"));

    // A redirect that never ends: the first answer plus ten followed, then the last status is judged.
    auto loop = c->exchange(request(ServiceKind::Event, QStringLiteral("<envEvento/>")));
    QVERIFY(loop.ok());
    QVERIFY(!loop->success);
    QVERIFY2(loop->message.startsWith(QLatin1String("Erro Interno: 0\r\nErro HTTP: 301\r\n")), qPrintable(loop->message));
    // The three earlier requests, the first event request, then kMaxRedirects more before the last
    // 301 is judged as a failure.
    QCOMPARE(m_server->requests().size(), 3 + 1 + HttpsTransport::kMaxRedirects);
}

void TestTransport::wrongCaClientIsRefused()
{
    QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    // The certificate loads, but the server rejects it during the handshake, so no HTTP request is
    // ever recorded.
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
    QVERIFY(outcome->message.contains(QStringLiteral("O certificado do servidor não foi reconhecido")));
    QVERIFY(m_server->requests().isEmpty());

    // Named through the extra CA list instead, it is trusted.
    qputenv("KESTA_EXTRA_CA_FILES", ("/nonexistent-is-not-used:" + test::testCert(QStringLiteral("ca.crt"))).toLocal8Bit());
    // The client was built before either variable changed, so the CA variables are read at each
    // exchange.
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
    // The expired certificate loads, and the client checks its end date before connecting.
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
    // Raising turns the same check into an error, and still nothing is sent.
    QVERIFY(!c->exchange(r).ok());
    QVERIFY(m_server->requests().isEmpty());
}

void TestTransport::emptySchemaFolderSendsNothing()
{
    QVERIFY(m_server->startWithJson("{\"distribution\": [{\"wrap\": true, \"body\": \"<x/>\"}]}"));
    QTemporaryDir empty;
    auto c = client();
    // An empty temporary folder: the schema check fails before the message is built.
    c->setSchemaFolder(empty.path());
    bool built = false;
    ExchangeRequest r = request(ServiceKind::Distribution);
    r.buildMessage = [&](const QString &) {
        built = true;
        return Result<QString>(QStringLiteral("<x/>"));
    };
    auto outcome = c->exchange(r); // raising is off, and still it is an error
    QVERIFY(!outcome.ok());
    // Returned as an error although raising is off, and the log hook never sees it.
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

    // Each row names a folder of scripted answers under the test data, the checks for each
    // exchange, and how many requests the server must record; a redirect counts two requests for
    // one answer.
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
    // A 500 ms receive limit keeps the timeout folder short.
    c->setTimeouts(2000, 500);
    for (const QString &expected : answers) {
        auto outcome = c->exchange(request(ServiceKind::Distribution, QStringLiteral("<distDFeInt/>")));
        QVERIFY(outcome.ok());
        // A "!" prefix means the exchange must fail with the rest of the text in its message.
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

// Runs without a GUI application; the .moc include that follows is needed because the Q_OBJECT
// class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
