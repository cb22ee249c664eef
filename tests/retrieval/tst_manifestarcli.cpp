// kesta-cli manifestar and baixar-xml as a headless server runs them: the database and the
// certificate store of the data folder, passwords from the owner-only file, the endpoint table file
// pointing at the test server acting as the national services; one line per note, never a prompt.
#include "browsing/notedata.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/mdeserver.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "common/xmlstorepath.h"

#include <QFile>
#include <QTest>

using namespace kesta;

namespace {

// Registered with the recipient through addRecipient, together with kSerial. The same CNPJ appears
// as text when the stored XML paths are checked.
const qint64 kCnpj = 11222333000181;
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");

} // namespace

class TestManifestarCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::DbFixture> m_db;
    std::unique_ptr<test::TestServer> m_server;
    QString m_passwordFile;
    // The three note keys in creation order; the test manifests the first two and leaves the third
    // alone.
    QStringList m_keys;

    // Runs kesta-cli as a child process. The session bus address is removed, the owner-only
    // password file is named, and KESTA_CA_FILE points at the test CA certificate.
    test::CliRun cli(const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), m_passwordFile);
        env.insert(QStringLiteral("KESTA_CA_FILE"), test::testCert(QStringLiteral("ca.crt")));
        return test::runCli(args, {}, env);
    }

    // Counts the requests the test server recorded for the event service. A single manifest of two
    // keys must count once.
    int events()
    {
        int n = 0;
        for (const auto &r : m_server->requests())
            n += r.service == QLatin1String("event") ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase() { QVERIFY2(!test::testCertsDir().isEmpty(), "no test certificates"); }

    // The steps run in this order: the database fixture, the recipient, three notes, then closing
    // the data module before any CLI run. Next come the server with the notes, the endpoint table
    // aimed at it, the password file and the certificate import.
    void init()
    {
        m_db = std::make_unique<test::DbFixture>();
        QVERIFY2(m_db->ok(), qPrintable(m_db->error()));
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kCnpj, QStringLiteral("EMPRESA TESTE LTDA"), kSerial).ok());
        test::mde::Case c;
        m_keys.clear();
        for (int i = 1; i <= 3; ++i) {
            test::NFeRecipe recipe;
            // The note numbers 701 to 703 give each note a distinct key.
            recipe.nNF = 700 + i;
            const QString file = m_db->env().path(QStringLiteral("nfe%1.xml").arg(i));
            m_keys << test::mde::writeNoteTemplate(file, recipe);
            // Each note file is both served by the test server through the case and inserted into
            // the database under the recipient.
            c.notes.insert(m_keys.last(), file);
            QVERIFY(test::insertNote(m_db->conn(), kCnpj, m_keys.last(), { { QStringLiteral("RAZAO_SOCIAL"), recipe.emitName } }).ok());
        }
        m_db->closeDataModule();
        m_server = std::make_unique<test::TestServer>();
        QVERIFY(m_server->startWithJson(test::mde::caseJson(c)));
        QVERIFY(test::mde::pointNationalServicesAt(m_server->url(QStringLiteral("event")), m_server->url(QStringLiteral("distribution"))));
        m_passwordFile = m_db->env().path(QStringLiteral("senhas"));
        QFile pw(m_passwordFile);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        // The file is restricted to its owner before the password is written into it.
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // A single line keyed by "*", holding the test certificate's password.
        pw.write(QByteArray("*=") + test::kTestCertPassword + "\n");
        pw.close();
        const test::CliRun imported
            = cli({ QStringLiteral("certificados"), QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj.pfx")) });
        // The import goes through the CLI as well, so the certificate lands in the data folder's
        // store, and it must succeed before any test runs.
        QVERIFY2(imported.code == 0, qPrintable(imported.err));
    }

    void cleanup()
    {
        // The server is stopped before the database fixture is released.
        m_server.reset();
        m_db.reset();
    }

    void manifestThenFetchPending()
    {
        // A missing justification is an error line: nothing is sent, nobody is asked.
        test::CliRun r = cli({ QStringLiteral("manifestar"), QStringLiteral("--tipo"), QStringLiteral("nao-realizada"), m_keys[0] });
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("justificativa")), qPrintable(r.err));
        QCOMPARE(events(), 0);

        // A conclusive event is final: without --confirmar nothing is sent.
        r = cli({ QStringLiteral("manifestar"), QStringLiteral("--tipo"), QStringLiteral("confirmacao"), m_keys[0] });
        // The missing --confirmar exits with code 2, apart from the nonzero exit for a missing
        // justification.
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(QStringLiteral("--confirmar")), qPrintable(r.err));
        QCOMPARE(events(), 0);

        r = cli({ QStringLiteral("manifestar"), QStringLiteral("--tipo"), QStringLiteral("ciencia"), m_keys[0], m_keys[1] });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.out,
                 m_keys[0] + QStringLiteral(" Chave: .....") + m_keys[0].right(4) + QStringLiteral(": Nota Manifestada com Sucesso\n")
                     + m_keys[1] + QStringLiteral(" Chave: .....") + m_keys[1].right(4)
                     + QStringLiteral(": Nota Manifestada com Sucesso\nAguarde alguns minutos para baixar o xml da nota manifestada!\n"));
        // Both keys are sent in a single event request.
        QCOMPARE(events(), 1);

        // The third note was never manifested: the service does not hand it out.
        r = cli({ QStringLiteral("baixar-xml"), m_keys[2] });
        // The service rejects the note that was never manifested, and the command exits with code
        // 1.
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.startsWith(m_keys[2] + QStringLiteral(" Item 1. Não foi possivel baixar XML (Rejeição: NF-e indisponível")),
                 qPrintable(r.out));

        r = cli({ QStringLiteral("baixar-xml"), QStringLiteral("--pendentes") });
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // --pendentes fetches only the two manifested notes. Each XML is stored under the path
        // that formataDirFileNFE builds from the emitter's name and CNPJ.
        QCOMPARE(r.out.count(QStringLiteral("XML baixado com sucesso")), 2);
        for (int i = 0; i < 2; ++i)
            QVERIFY(QFile::exists(xmlstore::formataDirFileNFE(QStringLiteral("FORNECEDOR EXEMPLO LTDA"), QStringLiteral("11222333000181"),
                                                              m_keys[i], false)));

        // A second run finds nothing pending and still exits with code 0.
        r = cli({ QStringLiteral("baixar-xml"), QStringLiteral("--pendentes") });
        QCOMPARE(r.code, 0);
        QCOMPARE(r.out, QStringLiteral("Nenhuma nota manifestada sem XML.\n"));

        // A well-formed key (its check digit right) that is not stored.
        r = cli({ QStringLiteral("manifestar"), QStringLiteral("--tipo"), QStringLiteral("ciencia"), QString(43, QLatin1Char('1')) + QLatin1Char('2') });
        // The key is not in the database, so the command exits with code 1 and prints a line
        // instead of sending an event.
        QCOMPARE(r.code, 1);
        QVERIFY(r.out.contains(QStringLiteral("Nota não encontrada na base de dados")));
    }
};

QTEST_GUILESS_MAIN(TestManifestarCli)
#include "tst_manifestarcli.moc"
