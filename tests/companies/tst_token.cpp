// A3 certificates on a real PKCS#11 token: SoftHSM2 with the test PKI's e-CNPJ key and certificate
// (and the CA's certificate beside them) imported into a token of the test's own. The key stays on
// the token: the HTTPS request to the test server and an event signature that xmlsec1 verifies are
// made through it; the PIN is asked once, a wrong one is refused with a clear message, a stored PIN
// costs the token at most one try however often the timer runs (counted through OpenSC's pkcs11-spy in
// front of SoftHSM2), and a certificate whose token is out is listed as absent.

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

#include <sys/stat.h>

using namespace kesta;
using namespace kesta::companies;

namespace {

const QString kSoftHsm = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString kPin = QStringLiteral("4321");
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");
// OpenSC's logging module: loaded as the token module, it passes every call on to PKCS11SPY and
// writes each to PKCS11SPY_OUTPUT (appending, so one log holds the calls of every process).
const QString kSpy = QStringLiteral("/usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so");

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

bool writePrivate(const QString &path, const QString &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content.toUtf8()) < 0)
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), 0600) == 0;
}

// What the token itself says about its user PIN (its flags as pkcs11-tool shows them).
QString tokenFlags()
{
    const Run r = run(QStringLiteral("pkcs11-tool"), { QStringLiteral("--module"), kSoftHsm, QStringLiteral("--list-token-slots") });
    for (const QString &line : r.output.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("token flags")))
            return line;
    }
    return {};
}

} // namespace

class TestToken : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<test::TestEnv> m_env;
    int m_asked = 0;
    QList<bool> m_retries;
    QStringList m_warnings;
    QString m_answer = kPin;

    std::shared_ptr<SessionPasswordSource> prompt()
    {
        return std::make_shared<SessionPasswordSource>([this](const PasswordRequest &r) -> std::optional<QString> {
            ++m_asked;
            m_retries << r.retry;
            m_warnings << r.warning;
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

    // Before any right PIN in this process (a login lasts for the session). A person's PIN is tried as
    // the person answers: SoftHSM2 says after a refusal that few tries remain, and the next questions
    // carry that warning.
    void wrongPinIsRefused()
    {
        m_asked = 0;
        m_retries.clear();
        m_warnings.clear();
        m_answer = QStringLiteral("0000");
        FolderCertificateStore store(prompt());
        auto loaded = store.load(kSerial);
        m_answer = kPin;
        QVERIFY(!loaded);
        QCOMPARE(loaded.error().code, QLatin1String(pinerror::Wrong));
        const QString message = loaded.error().message;
        QVERIFY2(message.startsWith(QLatin1String("PIN do token incorreto. Restam poucas tentativas")), qPrintable(message));
        QCOMPARE(m_retries, (QList<bool> { false, true, true }));
        QCOMPARE(m_warnings.first(), QString());
        QVERIFY2(m_warnings.last().contains(QLatin1String("Restam poucas tentativas")), qPrintable(m_warnings.last()));
    }

    void tlsAndSignatureWithTheKeyOnTheToken()
    {
        m_asked = 0;
        FolderCertificateStore store(prompt());
        auto loaded = store.load(kSerial);
        QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error().fullText()));
        std::shared_ptr<LoadedCertificate> cert = *loaded;
        QCOMPARE(cert->info().kind, QStringLiteral("A3"));
        QCOMPARE(m_asked, 1); // asked, the token's warning shown, and tried
        QVERIFY(m_warnings.last().contains(QLatin1String("Restam poucas tentativas")));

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

    // Separate runs of the command line that need the token's key, nobody at the terminal, the PIN in
    // the password file. Every C_Login any of them makes is in the spy's log.
    void storedPinSpendsOneTry()
    {
        QVERIFY2(QFile::exists(kSpy), "OpenSC's pkcs11-spy.so is not installed");
        QVERIFY2(!tokenFlags().contains(QLatin1String("count low")), qPrintable(tokenFlags())); // a right PIN came last
        const QString spyLog = m_dir.filePath(QStringLiteral("spy.log"));
        const QString passwordFile = m_dir.filePath(QStringLiteral("senhas"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTA_PKCS11_MODULE"), kSpy);
        env.insert(QStringLiteral("PKCS11SPY"), kSoftHsm);
        env.insert(QStringLiteral("PKCS11SPY_OUTPUT"), spyLog);
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), passwordFile);
        env.insert(QStringLiteral("KESTA_USE_KEYRING"), QStringLiteral("0"));
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        const auto logins = [&] {
            QFile log(spyLog);
            return log.open(QIODevice::ReadOnly) ? int(log.readAll().count(": C_Login\n")) : 0;
        };
        const auto headless = [&] {
            return test::runCli({ QStringLiteral("certificados"), QStringLiteral("principal"), kSerial }, {}, env);
        };

        // "*=" answers A1 files, never a token: not even with the right PIN.
        QVERIFY(writePrivate(passwordFile, QStringLiteral("*=%1\n").arg(kPin)));
        test::CliRun r = headless();
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("\"%1=PIN\"").arg(kSerial)) && r.err.contains(QStringLiteral("\"*=\" vale só")),
                 qPrintable(r.err));
        QCOMPARE(logins(), 0);

        // A wrong line for the serial, three runs: one try. The first run's refusal is remembered, and
        // from then on the token also says few tries remain.
        const QString wrong = QStringLiteral("errado-715");
        QVERIFY(writePrivate(passwordFile, QStringLiteral("*=%1\n%2=%3\n").arg(kPin, kSerial, wrong)));
        QStringList errors;
        for (int i = 0; i < 3; ++i) {
            r = headless();
            QVERIFY(r.code != 0);
            QVERIFY2(r.err.contains(passwordFile) && r.err.contains(QStringLiteral("\"%1=\"").arg(kSerial)) && !r.err.contains(wrong),
                     qPrintable(r.err));
            errors << r.err;
        }
        QCOMPARE(logins(), 1);
        QVERIFY2(errors[0].contains(QLatin1String("recusou o PIN guardado")), qPrintable(errors[0]));
        for (const QString &later : { errors[1], errors[2] })
            QVERIFY2(later.contains(QStringLiteral("já foi recusado")) && later.contains(QLatin1String("certificados testar")),
                     qPrintable(later));
        QVERIFY(tokenFlags().contains(QLatin1String("count low")));
        // What is remembered of the refusal is owner-only and holds no PIN.
        const QString refusals = m_env->dataDir() + QStringLiteral("/pins-recusados");
        QFile memory(refusals);
        QVERIFY(memory.open(QIODevice::ReadOnly));
        QVERIFY(!memory.readAll().contains(wrong.toUtf8()));
        QCOMPARE(int(memory.permissions()
                     & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser)),
                 0);

        // A person types the PIN: tried although the token says few tries remain (the warning shown);
        // the stored one is not.
        r = test::runCli({ QStringLiteral("certificados"), QStringLiteral("testar"), kSerial }, kPin.toUtf8() + '\n', env);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("Atenção:")) && r.err.contains(QLatin1String("Restam poucas tentativas")),
                 qPrintable(r.err));
        QCOMPARE(logins(), 2);
        QVERIFY(!tokenFlags().contains(QLatin1String("count low")));

        // The token's flags are clear again, but the refused line is not tried again.
        r = headless();
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("já foi recusado")) && r.err.contains(passwordFile) && !r.err.contains(wrong),
                 qPrintable(r.err));
        QCOMPARE(logins(), 2);

        // The line fixed (another value): tried, and right.
        QVERIFY(writePrivate(passwordFile, QStringLiteral("%1=%2\n").arg(kSerial, kPin)));
        r = headless();
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(logins(), 3);
    }
};

QTEST_GUILESS_MAIN(TestToken)
#include "tst_token.moc"
