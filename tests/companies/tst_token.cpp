// A3 certificates on a real PKCS#11 token: SoftHSM2 with the test PKI's e-CNPJ key and certificate
// (and the CA's certificate beside them) imported into a token of the test's own. The key stays on
// the token: the HTTPS request to the test server and an event signature that xmlsec1 verifies are
// made through it; the PIN is asked once, a wrong one is refused with a clear message, and a
// certificate whose token is out is listed as absent.

#include "companies/certificatestore.h"
#include "companies/tokenstore.h"
#include "documents/xmlsigner.h"
#include "retrieval/httpstransport.h"

#include "support/clirun.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;
using namespace kesta::companies;

namespace {

const QString kSoftHsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString kPin = QStringLiteral("4321");
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");

struct Run
{
    int code = -1;
    QString output;
};

Run run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(60000))
        return {};
    return { p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll()) };
}

} // namespace

class TestToken : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::TestEnv> m_env;
    int m_asked = 0;
    QList<bool> m_retries;
    QString m_answer = kPin;

    std::shared_ptr<SessionPasswordSource> prompt()
    {
        return std::make_shared<SessionPasswordSource>([this](const PasswordRequest &r) -> std::optional<QString> {
            ++m_asked;
            m_retries << r.retry;
            if (!r.pin || r.serial != kSerial)
                return std::nullopt;
            return m_answer;
        });
    }

    QString tokenDir() const { return m_dir.filePath(QStringLiteral("tokens")); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY2(QFile::exists(kSoftHsm), "softhsm2 is not installed");
        QVERIFY(!test::testCertsDir().isEmpty());
        m_env = std::make_unique<test::TestEnv>();
        // A token of our own, in the test's folder: the module reads this at start.
        QVERIFY(QDir().mkpath(tokenDir()));
        QFile conf(m_dir.filePath(QStringLiteral("softhsm2.conf")));
        QVERIFY(conf.open(QIODevice::WriteOnly));
        conf.write("directories.tokendir = " + QFile::encodeName(tokenDir()) + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        conf.close();
        qputenv("SOFTHSM2_CONF", QFile::encodeName(conf.fileName()));

        Run r = run(QStringLiteral("softhsm2-util"),
                    { QStringLiteral("--init-token"), QStringLiteral("--free"), QStringLiteral("--label"), QStringLiteral("KESTA TESTE"),
                      QStringLiteral("--pin"), kPin, QStringLiteral("--so-pin"), QStringLiteral("87654321") });
        QVERIFY2(r.code == 0, qPrintable(r.output));
        r = run(QStringLiteral("softhsm2-util"),
                { QStringLiteral("--import"), test::testCert(QStringLiteral("ecnpj.key")), QStringLiteral("--token"),
                  QStringLiteral("KESTA TESTE"), QStringLiteral("--label"), QStringLiteral("ecnpj"), QStringLiteral("--id"),
                  QStringLiteral("01"), QStringLiteral("--pin"), kPin });
        QVERIFY2(r.code == 0, qPrintable(r.output));
        // The certificates, DER: the e-CNPJ under the key's id, and its authority's (not to be listed).
        for (const auto &[name, id] :
             { std::pair { QStringLiteral("ecnpj"), QStringLiteral("01") }, std::pair { QStringLiteral("ca"), QStringLiteral("02") } }) {
            const QString der = m_dir.filePath(name + QStringLiteral(".der"));
            r = run(QStringLiteral("openssl"),
                    { QStringLiteral("x509"), QStringLiteral("-in"), test::testCert(name + QStringLiteral(".crt")),
                      QStringLiteral("-outform"), QStringLiteral("DER"), QStringLiteral("-out"), der });
            QVERIFY2(r.code == 0, qPrintable(r.output));
            r = run(QStringLiteral("pkcs11-tool"),
                    { QStringLiteral("--module"), kSoftHsm, QStringLiteral("--token-label"), QStringLiteral("KESTA TESTE"),
                      QStringLiteral("--login"), QStringLiteral("--pin"), kPin, QStringLiteral("--write-object"), der,
                      QStringLiteral("--type"), QStringLiteral("cert"), QStringLiteral("--id"), id, QStringLiteral("--label"), name });
            QVERIFY2(r.code == 0, qPrintable(r.output));
        }
        // Found the way a user's token is: through the modules registered with p11-kit.
        qunsetenv("KESTA_PKCS11_MODULE");
        QVERIFY2(pkcs11Module().endsWith(QLatin1String("p11-kit-proxy.so")), qPrintable(pkcs11Module()));
    }

    void listsTheTokenCertificate()
    {
        FolderCertificateStore store(prompt());
        auto listed = store.list();
        QVERIFY2(listed, qPrintable(listed ? QString() : listed.error().fullText()));
        QFile pem(test::testCert(QStringLiteral("ecnpj.crt")));
        QVERIFY(pem.open(QIODevice::ReadOnly));
        auto expected = describePemCertificate(pem.readAll());
        QVERIFY(expected);
        QCOMPARE(listed->size(), 1); // not the authority's certificate, nor p11-kit's trusted list
        const CertificateInfo &c = listed->first();
        QCOMPARE(c.kind, QStringLiteral("A3"));
        QVERIFY(!c.absent);
        QCOMPARE(c.serial, expected->serial);
        QCOMPARE(c.subject, expected->subject);
        QCOMPARE(c.holderName, expected->holderName);
        QCOMPARE(c.cpfCnpj, QStringLiteral("11222333000181"));
        QCOMPARE(c.uf, QStringLiteral("SP"));
        QCOMPARE(c.notAfter, expected->notAfter);
        QCOMPARE(m_asked, 0); // listing needs no PIN
    }

    // Before any right PIN in this process (a login lasts for the session).
    void wrongPinIsRefused()
    {
        m_asked = 0;
        m_retries.clear();
        m_answer = QStringLiteral("0000");
        FolderCertificateStore store(prompt());
        auto loaded = store.load(kSerial);
        m_answer = kPin;
        QVERIFY(!loaded);
        QCOMPARE(loaded.error().code, QStringLiteral("cert.pin.wrong"));
        const QString message = loaded.error().message;
        QVERIFY2(message.startsWith(QLatin1String("PIN do token incorreto.")), qPrintable(message));
        // SoftHSM2 says after a refusal that few tries remain: the question is not asked again, and the
        // message passes the warning on. (A token that says nothing is asked up to three times.)
        QCOMPARE(m_retries.first(), false);
        if (message.contains(QStringLiteral("tentativa")))
            QCOMPARE(m_retries.size(), 1);
        else
            QCOMPARE(m_retries, (QList<bool> { false, true, true }));
    }

    void tlsAndSignatureWithTheKeyOnTheToken()
    {
        m_asked = 0;
        FolderCertificateStore store(prompt());
        auto loaded = store.load(kSerial);
        QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error().fullText()));
        std::shared_ptr<LoadedCertificate> cert = *loaded;
        QCOMPARE(cert->info().kind, QStringLiteral("A3"));
        QCOMPARE(m_asked, 1);

        // The HTTPS request: the server requires a client certificate of the test CA.
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        test::TestServer server;
        QVERIFY(server.startWithJson("{\"status\": [{\"body\": \"<ok>token</ok>\"}]}"));
        retrieval::HttpsTransport transport;
        retrieval::SoapRequest request;
        request.url = server.url(QStringLiteral("status"));
        request.soapAction = QStringLiteral("x");
        request.envelope = "<e/>";
        request.certificate = cert;
        request.connectTimeoutMs = 5000;
        request.receiveTimeoutMs = 10000;
        auto answer = transport.post(request);
        QVERIFY2(answer, qPrintable(answer ? QString() : answer.error().fullText() + QString::fromUtf8(server.log())));
        QCOMPARE(answer->body, QByteArray("<ok>token</ok>"));
        QCOMPARE(server.requests().size(), 1);

        // An event signed by the token, verified by xmlsec1 against the test CA.
        const QByteArray event
            = "<envEvento xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.00\"><idLote>1</idLote><evento versao=\"1.00\">"
              "<infEvento Id=\"ID2102003523051122233300018155001000000101100000101001\"><cOrgao>91</cOrgao><tpAmb>2</tpAmb>"
              "<CNPJ>11222333000181</CNPJ><chNFe>35230511222333000181550010000001011000001010</chNFe>"
              "<dhEvento>2023-05-10T10:00:00-03:00</dhEvento><tpEvento>210200</tpEvento><nSeqEvento>1</nSeqEvento>"
              "<verEvento>1.00</verEvento><detEvento versao=\"1.00\"><descEvento>Confirmacao da Operacao</descEvento></detEvento>"
              "</infEvento></evento></envEvento>";
        auto signedXml = documents::signEnveloped(event, "infEvento", { cert->privateKey(), cert->der() });
        QVERIFY2(signedXml, qPrintable(signedXml ? QString() : signedXml.error().fullText()));
        const QString path = m_dir.filePath(QStringLiteral("signed.xml"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(*signedXml);
        out.close();
        const QStringList verify = { QStringLiteral("--verify"), QStringLiteral("--id-attr:Id"), QStringLiteral("infEvento"),
                                     QStringLiteral("--trusted-pem"), test::testCert(QStringLiteral("ca.crt")) };
        Run r = run(QStringLiteral("xmlsec1"), verify + QStringList { path });
        QVERIFY2(r.code == 0, qPrintable(r.output));
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(QByteArray(*signedXml).replace("<nSeqEvento>1<", "<nSeqEvento>2<"));
        out.close();
        QVERIFY(run(QStringLiteral("xmlsec1"), verify + QStringList { path }).code != 0);

        // Loaded again in the same session: no second question.
        auto again = store.load(kSerial);
        QVERIFY(again);
        QCOMPARE(m_asked, 1);
    }

    // The command line with the module named in the settings; then the token taken out.
    void absentTokenIsListedNotRemoved()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTA_PKCS11_MODULE"), kSoftHsm);
        test::CliRun r = test::runCli({ QStringLiteral("certificados"), QStringLiteral("listar") }, {}, env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(kSerial) && r.out.contains(QLatin1String("A3")) && !r.out.contains(QLatin1String("ausente")),
                 qPrintable(r.out));
        // "Procura Certificados" records the company of the token's certificate, kind A3.
        r = test::runCli({ QStringLiteral("destinatarios"), QStringLiteral("procurar") }, {}, env);
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        r = test::runCli({ QStringLiteral("destinatarios"), QStringLiteral("listar") }, {}, env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        bool recorded = false;
        for (const QString &line : r.out.split(QLatin1Char('\n')))
            recorded = recorded
                || (line.startsWith(QLatin1String("11.222.333/0001-81")) && line.contains(QLatin1String(" A3 ")) && line.endsWith(kSerial));
        QVERIFY2(recorded, qPrintable(r.out));

        const QString away = m_dir.filePath(QStringLiteral("away"));
        QVERIFY(QDir().rename(tokenDir(), away));
        QVERIFY(QDir().mkpath(tokenDir()));
        r = test::runCli({ QStringLiteral("certificados"), QStringLiteral("listar") }, {}, env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(kSerial) && r.out.contains(QLatin1String("A3 (token ausente)")), qPrintable(r.out));
        // Choosing it says what is wrong, at once.
        r = test::runCli({ QStringLiteral("certificados"), QStringLiteral("principal"), kSerial }, {}, env);
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("não está conectado")), qPrintable(r.err));
        QVERIFY(QDir(tokenDir()).removeRecursively());
        QVERIFY(QDir().rename(away, tokenDir()));
    }
};

QTEST_GUILESS_MAIN(TestToken)
#include "tst_token.moc"
