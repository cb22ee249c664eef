// kesta-cli consultar as a user runs it: the certificate from the store, the endpoint table file in
// the data folder pointing at the local test server, the answer's xMotivo on stdout.
#include "support/clirun.h"
#include "support/testcerts.h"
#include "support/testenv.h"
#include "support/testserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;

namespace {

using Run = test::CliRun;

// Certificate serial given to --certificado. The tests that expect a request to reach the server
// rely on it naming the certificate imported in init.
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");

} // namespace

class TestConsultarCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    // Made again for each test by init and dropped by cleanup, the server before the environment.
    std::unique_ptr<test::TestServer> m_server;
    // Given to the program through KESTA_CERT_PASSWORD_FILE for each run.
    QString m_passwordFile;

    // Starts from the system environment but removes KESTA_RESOURCES, so only the resources
    // argument can set it. An empty caFile removes KESTA_CA_FILE, which leaves the program with
    // its own bundle of roots.
    Run cli(const QStringList &args, const QByteArray &stdinData = {}, const QString &caFile = test::testCert(QStringLiteral("ca.crt")),
            const QString &resources = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("KESTA_RESOURCES"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        if (!caFile.isEmpty())
            env.insert(QStringLiteral("KESTA_CA_FILE"), caFile);
        else
            env.remove(QStringLiteral("KESTA_CA_FILE"));
        if (!resources.isEmpty())
            env.insert(QStringLiteral("KESTA_RESOURCES"), resources);
        return test::runCli(args, stdinData, env);
    }

    // Writes the endpoint table so the query service points at the test server's "status" URL. The
    // URL depends on the running server, so the table must be rewritten after every start. Returns
    // false only if the file cannot be opened.
    bool writeTable()
    {
        QFile table(QDir(m_env->dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
        if (!table.open(QIODevice::WriteOnly))
            return false;
        table.write("[NFe_SP_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("status")).toUtf8() + "\n");
        return true;
    }

private slots:
    // The whole run stops if the test certificates cannot be found.
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    // Starts a server answering with an authorised status, then writes the endpoint table into the
    // data folder. It then writes a password file whose "*" line holds the test password. Last, it
    // imports the test certificate with the CLI itself, so each test finds it in the store.
    void init()
    {
        m_env = std::make_unique<test::TestEnv>();
        m_server = std::make_unique<test::TestServer>();
        QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_authorised.xml\"}]}",
                                        test::testDataDir() + QStringLiteral("/retrieval")));
        QVERIFY(QDir().mkpath(m_env->dataDir()));
        QVERIFY(writeTable());
        m_passwordFile = m_env->path(QStringLiteral("senhas"));
        QFile pw(m_passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        // The permissions are narrowed to the owner before the password is written.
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
        // The key is given in blank-separated groups across two arguments. The request checked
        // below must carry the 44 digits joined together.
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial, QStringLiteral("3524 0511 2223 3300 0181"),
                           QStringLiteral("5500 1000 0123 4511 2345 6786")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("Autorizado o uso da NF-e\n"));
        const auto sent = m_server->requests();
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent[0].body.contains("<chNFe>35240511222333000181550010000123451123456786</chNFe>"));
    }

    // A state authoriser's chain: a root no system store holds, the intermediate sent by the server.
    // Trusted through the ICP-Brasil roots shipped with the program, with no CA setting at all.
    void stateChainTrustedByShippedRoots()
    {
        // The server from init is started again with the state's certificate chain. The URL
        // changes with it, so the table is rewritten.
        m_server->setTls(QStringLiteral("sefaz-server-chain.pem"), QStringLiteral("sefaz-server.key"));
        QVERIFY(m_server->startWithJson("{\"status\": [{\"wrap\": true, \"body_file\": \"retConsSitNFe_authorised.xml\"}]}",
                                        test::testDataDir() + QStringLiteral("/retrieval")));
        QVERIFY(writeTable());
        const QStringList query{QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial,
                                QStringLiteral("35240511222333000181550010000123451123456786")};

        // The program's own bundle (the real ICP-Brasil roots): the test root is not among them.
        const Run refused = cli(query, {}, QString());
        QCOMPARE(refused.code, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("O certificado do servidor 127.0.0.1 não foi reconhecido")), qPrintable(refused.err));
        QVERIFY2(refused.err.contains(QStringLiteral("CN=Autoridade Certificadora Raiz Brasileira v10 TESTE")), qPrintable(refused.err));
        QVERIFY(m_server->requests().isEmpty());

        // The same installation whose bundle also holds the test root (as the real one holds v10).
        QTemporaryDir resources;
        // This resources folder copies an installation: the schemas linked from the source data,
        // and a bundle holding the shipped roots followed by the test root.
        const QString source = QStringLiteral(KESTA_SOURCE_DIR "/data");
        QVERIFY(QDir().mkpath(resources.filePath(QStringLiteral("icp-brasil"))));
        QVERIFY(QFile::link(source + QStringLiteral("/Schemas_NF-e"), resources.filePath(QStringLiteral("Schemas_NF-e"))));
        QFile shipped(source + QStringLiteral("/icp-brasil/icp-brasil-roots.pem"));
        QFile testRoot(test::testCert(QStringLiteral("sefaz-root.crt")));
        QFile bundle(resources.filePath(QStringLiteral("icp-brasil/icp-brasil-roots.pem")));
        QVERIFY(shipped.open(QIODevice::ReadOnly) && testRoot.open(QIODevice::ReadOnly) && bundle.open(QIODevice::WriteOnly));
        bundle.write(shipped.readAll() + testRoot.readAll());
        bundle.close();
        const Run trusted = cli(query, {}, QString(), resources.path());
        QVERIFY2(trusted.code == 0, qPrintable(trusted.err));
        QCOMPARE(trusted.out, QStringLiteral("Autorizado o uso da NF-e\n"));
        QCOMPARE(m_server->requests().size(), 1);
    }

    // The service's xMotivo reaches the terminal without the control characters an XML answer can
    // carry (a C1 CSI or NEL, raw or as a reference; a bidirectional override).
    void answerLosesControlCharacters()
    {
        QFile authorised(test::testDataDir() + QStringLiteral("/retrieval/retConsSitNFe_authorised.xml"));
        QVERIFY(authorised.open(QIODevice::ReadOnly));
        QString body = QString::fromUtf8(authorised.readAll());
        // The new xMotivo carries a C1 CSI written as a character reference, a raw CSI, a
        // right-to-left override and a NEL written as a reference.
        body.replace(QStringLiteral("<xMotivo>Autorizado o uso da NF-e</xMotivo>"),
                     QStringLiteral("<xMotivo>Autorizado&#x9b;2J o uso \u009b31m\u202eda NF-e&#x85;</xMotivo>"));
        const QJsonObject answer { { QStringLiteral("wrap"), true }, { QStringLiteral("body"), body } };
        // The body is inline, so no data folder is given for answer files.
        QVERIFY(m_server->startWithJson(QJsonDocument(QJsonObject { { QStringLiteral("status"), QJsonArray { answer } } }).toJson()));
        QVERIFY(writeTable());
        const Run r = cli({ QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial,
                            QStringLiteral("35240511222333000181550010000123451123456786") });
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Only the control characters are removed. The text after them, "2J" and "31m", stays, so
        // the output reads "Autorizado2J o uso 31mda NF-e".
        QCOMPARE(r.out, QStringLiteral("Autorizado2J o uso 31mda NF-e\n"));
    }

    void invalidKeyIsRefusedBeforeSending()
    {
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), kSerial,
                           QStringLiteral("35240511222333000181550010000123451123456787")});
        // Exit code 2, unlike the 1 of the other failures. The message gives the last digit found
        // and the digit the key should have, and no request is sent.
        QCOMPARE(r.code, 2);
        QCOMPARE(r.err, QStringLiteral("kesta-cli consultar: chave de acesso inválida: \"35240511222333000181550010000123451123456787\" tem o "
                                       "dígito verificador errado: termina em 7, o dígito desta chave é 6 (veja kesta-cli consultar --help)\n"));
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
        // Serial "0" ends with the same exit code and message as having no main certificate.
        const Run r = cli({QStringLiteral("consultar"), QStringLiteral("--certificado"), QStringLiteral("0"),
                           QStringLiteral("35240511222333000181550010000123451123456786")});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Nenhum certificado principal")), qPrintable(r.err));
        QVERIFY(m_server->requests().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestConsultarCli)
#include "tst_consultarcli.moc"
