// kesta-cli consultar as a user runs it: the certificate from the store, the endpoint table file in
// the data folder pointing at the local test server, the answer's xMotivo on stdout.
#include "support/clirun.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QTest>

using namespace kesta;

namespace {

using Run = test::CliRun;

const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");

} // namespace

class TestConsultarCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    std::unique_ptr<test::TestServer> m_server;
    QString m_passwordFile;

    Run cli(const QStringList &args, const QByteArray &stdinData = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        env.insert(QStringLiteral("KESTA_CA_FILE"), test::testCert(QStringLiteral("ca.crt")));
        return test::runCli(args, stdinData, env);
    }

private slots:
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        m_server = std::make_unique<test::TestServer>();
        QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_authorised.xml\"}]}",
                                        test::testDataDir() + QStringLiteral("/retrieval")));
        QVERIFY(QDir().mkpath(m_env->dataDir()));
        QFile table(QDir(m_env->dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
        QVERIFY(table.open(QIODevice::WriteOnly));
        table.write("[NFe_SP_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("status")).toUtf8() + "\n");
        table.close();
        m_passwordFile = m_env->path(QStringLiteral("senhas"));
        QFile pw(m_passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        pw.write(QByteArray("*=") + test::kTestCertPassword + "\n");
        pw.close();
        const Run imported = cli({QStringLiteral("certificados"), QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj-legacy.pfx"))});
        QVERIFY2(imported.code == 0, qPrintable(imported.err));
    }

    void cleanup()
    {
        m_server.reset();
        m_env.reset();
    }

    void answerIsShown()
    {
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial, QStringLiteral("3524 0511 2223 3300 0181"),
                           QStringLiteral("5500 1000 0123 4511 2345 6786")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("Autorizado o uso da NF-e\n"));
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent[0].body.contains("<chNFe>35240511222333000181550010000123451123456786</chNFe>"));
    }

    void invalidKeyIsRefusedBeforeSending()
    {
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial,
                           QStringLiteral("35240511222333000181550010000123451123456787")});
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, QStringLiteral("kesta-cli: Chave \"35240511222333000181550010000123451123456787\" inválida.\n"));
        QVERIFY(m_server->requests().isEmpty());
    }

    void mainCertificateFromTheDatabase()
    {
        // A fresh database has no CERT row yet: no main certificate.
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("35240511222333000181550010000123451123456786")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Nenhum certificado principal")), qPrintable(r.err));
        QVERIFY(m_server->requests().isEmpty());
    }

    void withoutCertificate()
    {
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), QStringLiteral("0"),
                           QStringLiteral("35240511222333000181550010000123451123456786")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Nenhum certificado principal")), qPrintable(r.err));
        QVERIFY(m_server->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestConsultarCli)
#include "tst_consultarcli.moc"
