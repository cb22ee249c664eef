// kesta-cli email: the account set up and notes mailed as a user does it, through the local SMTP
// server, read back byte for byte; the password comes from stdin, the password file or (run inside
// with-keyring.sh) the keyring, and is found nowhere on disk or in any output afterwards.

#include "documents/nfeimport.h"

#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"
#include "support/smtpserver.h"
#include "support/testcerts.h"

#include "../danfe/pdftools.h"

#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace kesta;

namespace {

// The note recipient, registered in initTestCase before the notes are imported.
constexpr qint64 kRecipient = 11444777000161LL;
const QString kUser = QStringLiteral("joao@example.com");
// Password the test SMTP server accepts, holding non-ASCII characters. It is sent as UTF-8 bytes
// and searched for in those bytes.
const QByteArray kPassword = "Senha-Forte-ção-42";

bool withKeyring()
{
    // Only an exact "1" counts. Several tests change their stdin, expected output or skips on this
    // value.
    return qEnvironmentVariable("KESTA_TEST_KEYRING") == QLatin1String("1");
}

} // namespace

// The slots run in declaration order and share one database, whose EMAIL account they each save
// again. Each test starts its own SMTP server on a new port, so it resaves the account with that
// port before sending.
class TestEmailCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::DbFixture> m_db;
    // Accumulated by cli() from stdout and stderr of every run. cleanupTestCase checks that it
    // never holds the raw password.
    QByteArray m_outputs; // everything the program printed
    // Keys of notes 4321 and 4322, in that order. m_files holds the stored XML of each at the same
    // index.
    QStringList m_keys;
    QList<QByteArray> m_files;

    test::CliRun cli(const QStringList &args, const QByteArray &input = {}, const QString &passwordFile = {})
    {
        // Starts from the full system environment, so a keyring run keeps its session bus.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!withKeyring())
            env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // no keyring: asked or read from the file
        if (!passwordFile.isEmpty())
            env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), passwordFile);
        const test::CliRun r = test::runCli(QStringList { QStringLiteral("email") } + args, input, env);
        m_outputs += (r.out + r.err).toUtf8();
        return r;
    }

    QStringList accountArgs(quint16 port) const
    {
        // "--senha" comes last with no value. Every test pairs these arguments with the password
        // on stdin.
        return { QStringLiteral("conta"),
                 QStringLiteral("--remetente"),
                 QStringLiteral("kesta@example.com"),
                 QStringLiteral("--nome"),
                 QStringLiteral("Depósito Fiscal Ltda"),
                 QStringLiteral("--host"),
                 QStringLiteral("127.0.0.1"),
                 QStringLiteral("--porta"),
                 QString::number(port),
                 QStringLiteral("--usuario"),
                 kUser,
                 QStringLiteral("--tls"),
                 QStringLiteral("sim"),
                 QStringLiteral("--senha") };
    }

    // Fails the test when the password, in any of the forms a login sends, is in the file.
    void verifyNoPassword(const QString &path)
    {
        QFile f(path);
        // A file that cannot be opened is skipped without failing.
        if (!f.open(QIODevice::ReadOnly))
            return;
        const QByteArray data = f.readAll();
        // The searched forms are the raw password, its base64, and the two AUTH PLAIN payloads
        // (RFC 4616) in base64: with the user as authorization identity and without one.
        for (const QByteArray &form :
             { kPassword, kPassword.toBase64(), QByteArray(kUser.toUtf8() + '\0' + kUser.toUtf8() + '\0' + kPassword).toBase64(),
               QByteArray('\0' + kUser.toUtf8() + '\0' + kPassword).toBase64() })
            QVERIFY2(!data.contains(form), qPrintable(QStringLiteral("password found in ") + path));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!test::testCertsDir().isEmpty());
        // Set in this process before any run, so every child process inherits the test CA file.
        qputenv("KESTA_CA_FILE", test::testCert(QStringLiteral("ca.crt")).toLocal8Bit());
        m_db = std::make_unique<test::DbFixture>();
        KESTA_REQUIRE_DB(*m_db);
        QVERIFY(test::DbFixture::addRecipient(m_db->conn(), kRecipient, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        for (int n : { 4321, 4322 }) {
            test::NFeRecipe recipe;
            recipe.nNF = n;
            // Note 4322 gets 30 items; 4321 gets one.
            recipe.items = n == 4322 ? 30 : 1;
            const QString path = m_db->env().path(QStringLiteral("in-%1.xml").arg(n));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(test::nfeFile(recipe));
            file.close();
            // Each note is imported on its own through a fresh importer.
            documents::NFeImporter importer(m_db->dm());
            QVERIFY(!importer.importFiles({ path }).fatal);
            m_keys.append(test::nfeKey(recipe));
        }
        // What the store holds is what must arrive.
        for (const QString &key : std::as_const(m_keys)) {
            // The stored bytes, not the generated file, are what the mail attachments must match.
            QDirIterator it(m_db->env().dataDir(), { key + QStringLiteral(".xml") }, QDir::Files, QDirIterator::Subdirectories);
            QVERIFY(it.hasNext());
            QFile f(it.next());
            QVERIFY(f.open(QIODevice::ReadOnly));
            m_files.append(f.readAll());
        }
    }

    void cleanupTestCase()
    {
        // No password in the database, the settings file, the data folder (log, answer copies) or any output.
        if (!m_db)
            return;
        // path(QString()) is the environment's root, so the walk covers the database, settings and
        // data folder.
        QDirIterator it(m_db->env().path(QString()), QDir::Files, QDirIterator::Subdirectories);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            // Excluded because passwordFromTheFile writes the password into that file on purpose.
            if (path == m_db->env().path(QStringLiteral("senhas")))
                continue; // the password file of passwordFromTheFile, made by the test itself
            verifyNoPassword(path);
            ++files;
        }
        // Guards against a walk that found nothing and so checked nothing.
        QVERIFY(files > 0);
        QVERIFY(!m_outputs.contains(kPassword));
    }

    void noAccountYet()
    {
        // Runs before any account is saved, because slots run in declaration order.
        const test::CliRun r = cli({ QStringLiteral("--para"), QStringLiteral("a@example.com"), m_keys.first() });
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.startsWith(QStringLiteral("kesta-cli: nenhuma conta de e-mail cadastrada")), qPrintable(r.err));
        // Exactly one newline means the error is a single line.
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
    }

    // The account is set, the password given once (stdin) and the notes mailed in one message.
    void setsTheAccountAndSends()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        test::CliRun r = cli(accountArgs(server.port()), kPassword + '\n');
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY(r.out.contains(QStringLiteral("Servidor: 127.0.0.1\n")));
        QVERIFY(r.out.contains(QStringLiteral("TLS: sim\n")));
        // "Senha: guardada" is printed only when a keyring took the password.
        QCOMPARE(r.out.contains(QStringLiteral("Senha: guardada\n")), withKeyring());
        // SENHA stays NULL whether or not a keyring is present.
        QVERIFY(m_db->conn().scalar(QStringLiteral("SELECT SENHA FROM EMAIL")).value().isNull());

        // Without a keyring the password is asked again (stdin); with one, nothing is asked.
        const QByteArray input = withKeyring() ? QByteArray() : kPassword + '\n';
        // Two addresses in --para joined by "; ", plus one --cc and one --cco, make the 4
        // recipients counted below.
        r = cli({ QStringLiteral("--para"), QStringLiteral("a@example.com; b@example.com"), QStringLiteral("--cc"),
                  QStringLiteral("c@example.com"), QStringLiteral("--cco"), QStringLiteral("oculto@example.com"), QStringLiteral("--texto"),
                  QStringLiteral("Seguem as notas.\nAtt."), m_keys.at(0), m_keys.at(1) },
                input);
        QVERIFY2(r.code == 0, qPrintable(r.err + server.log()));
        QCOMPARE(r.out, QStringLiteral("Email Enviado: 2 notas para 4 destinatários.\n"));

        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        const test::ReceivedMail &m = got.first();
        QVERIFY(m.tls);
        QCOMPARE(m.login, kUser);
        // The --cco address is an envelope recipient but is not in the To header, which has 2
        // addresses (see the check on `to`).
        QCOMPARE(m.rcptTos,
                 QStringList({ QStringLiteral("a@example.com"), QStringLiteral("b@example.com"), QStringLiteral("c@example.com"),
                               QStringLiteral("oculto@example.com") }));
        QCOMPARE(m.fromList.first(),
                 (QPair<QString, QString> { QStringLiteral("Depósito Fiscal Ltda"), QStringLiteral("kesta@example.com") }));
        QCOMPARE(m.to.size(), 2);
        // With no --assunto, the subject is built from the note numbers: plural and
        // comma-separated here, singular for one note in passwordFromTheFile.
        QCOMPARE(m.subject, QStringLiteral("Notas Fiscais 4321, 4322"));
        // The "\n" in --texto arrives as CRLF.
        QCOMPARE(m.body, QStringLiteral("Seguem as notas.\r\nAtt."));
        QCOMPARE(m.attachments.size(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(m.attachments.at(i).fileName, m_keys.at(i) + QStringLiteral(".xml"));
            // XML attachments are inline; the DANFE PDFs in attachesTheDanfe are "attachment".
            QCOMPARE(m.attachments.at(i).disposition, QStringLiteral("inline"));
            QCOMPARE(m.attachments.at(i).data, m_files.at(i));
        }
    }

    // --danfe: each note's DANFE as a PDF beside its XML, its barcode reading as the key.
    void attachesTheDanfe()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
        const test::CliRun r = cli({QStringLiteral("--para"), QStringLiteral("a@example.com"), QStringLiteral("--danfe"), m_keys.at(0), m_keys.at(1)},
                                   withKeyring() ? QByteArray() : kPassword + '\n');
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.isEmpty(), qPrintable(r.err));
        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        const auto &att = got.first().attachments;
        // Four attachments, ordered per note as its XML then its PDF, so note i sits at indices 2i
        // and 2i + 1.
        QCOMPARE(att.size(), 4);
        QTemporaryDir dir;
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(att.at(2 * i).fileName, m_keys.at(i) + QStringLiteral(".xml"));
            QCOMPARE(att.at(2 * i).data, m_files.at(i));
            const auto &pdf = att.at(2 * i + 1);
            QCOMPARE(pdf.fileName, m_keys.at(i) + QStringLiteral(".pdf"));
            QCOMPARE(pdf.contentType, QStringLiteral("application/pdf"));
            QCOMPARE(pdf.disposition, QStringLiteral("attachment"));
            const QString path = dir.filePath(QStringLiteral("%1.pdf").arg(i));
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pdf.data);
            f.close();
            // The PDF is rendered to PNG pages, and a barcode on the first page must decode to the
            // note's key.
            const QStringList pages = test::pdfToPngs(path, dir.filePath(QStringLiteral("png%1").arg(i)));
            QVERIFY(!pages.isEmpty());
            QVERIFY(test::barcodes(pages.first()).contains(m_keys.at(i)));
        }
    }

    // A headless run reads the password from the owner-only file ("EMAIL=..."), never from "*".
    void passwordFromTheFile()
    {
        // Skipped under a keyring, which would supply the password before the file is read.
        if (withKeyring())
            QSKIP("the keyring answers first");
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
        const QString file = m_db->env().path(QStringLiteral("senhas"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file has a "*" line and an EMAIL line; the send must work with no stdin, using the
        // EMAIL one.
        f.write("*=senha-dos-certificados\nEMAIL=" + kPassword + "\n");
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QStringList send { QStringLiteral("--para"), QStringLiteral("a@example.com"), m_keys.first() };
        test::CliRun r = cli(send, {}, file);
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(server.messages().size(), 1);
        QCOMPARE(server.messages().first().subject, QStringLiteral("Nota Fiscal 4321"));

        // The second run has only a "*" line holding the right password and an empty stdin. It
        // must fail, showing that "*" is not used for the email password.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("*=" + kPassword + "\n");
        f.close();
        r = cli(send, {}, file); // nothing on stdin either
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err, QStringLiteral("kesta-cli: Senha da conta de e-mail não informada.\n"));
    }

    void failures_data()
    {
        // Each row gives extra arguments, stdin for the run, and a fragment the single-line error
        // must contain.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("wrong password") << QStringList { QStringLiteral("--para"), QStringLiteral("a@example.com") }
                                        << QByteArray("errada\n") << "recusou o login do usuário \"joao@example.com\"";
        QTest::newRow("bad address") << QStringList { QStringLiteral("--para"), QStringLiteral("a@example.com;b@@example.com") }
                                     << kPassword + '\n'
                                     << "Para... Endereço de e-mail inválido: \"b@@example.com\".";
        // A CR LF followed by a header line in --assunto must be refused before anything is sent.
        QTest::newRow("subject with a line break") << QStringList { QStringLiteral("--para"), QStringLiteral("a@example.com"),
                                                                    QStringLiteral("--assunto"), QStringLiteral("x\r\nBcc: y@example.com") }
                                                   << kPassword + '\n'
                                                   << "O assunto não pode ter quebras de linha.";
        // --senha is accepted by `email conta`, not when sending, hence "opção desconhecida".
        QTest::newRow("unknown option") << QStringList { QStringLiteral("--senha"), QStringLiteral("x") } << QByteArray()
                                        << "kesta-cli email: opção desconhecida: --senha";
    }
    void failures()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        // Under a keyring the stdin is not given, so a wrong password never reaches the server.
        if (withKeyring() && QTest::currentDataTag() == QByteArray("wrong password"))
            QSKIP("the keyring holds the right password");
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
        // The first note's key is appended to every row's arguments.
        const test::CliRun r = cli(args + QStringList { m_keys.first() }, withKeyring() ? QByteArray() : input);
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        // No message reached the server in any row.
        QVERIFY(server.messages().isEmpty());
    }

    // TLS asked, but the server offers no STARTTLS: refused before any login.
    void noStartTls()
    {
        test::SmtpTestServer server;
        test::SmtpTestServer::Options options;
        // The server offers no TLS at all but would accept a login without it, while the saved
        // account asks for TLS.
        options.tls = QStringLiteral("none");
        options.user = kUser;
        options.password = QString::fromUtf8(kPassword);
        options.authWithoutTls = true;
        QVERIFY(server.start(options));
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
        const test::CliRun r = cli({ QStringLiteral("--para"), QStringLiteral("a@example.com"), m_keys.first() }, kPassword + '\n');
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("não oferece conexão segura (STARTTLS)")), qPrintable(r.err));
        QVERIFY(server.messages().isEmpty());
    }

    // A new account asks for STARTTLS: set up without --tls, its mail goes out over TLS, the login
    // after the upgrade.
    void newAccountRequiresTls()
    {
        // Clearing EMAIL makes the account a new one, so its TLS setting comes from the default.
        QVERIFY(m_db->conn().exec(QStringLiteral("DELETE FROM EMAIL")).ok());
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        QStringList args = accountArgs(server.port());
        // Removes "--tls" and its value: two items starting at the flag.
        args.remove(args.indexOf(QStringLiteral("--tls")), 2);
        test::CliRun r = cli(args, kPassword + '\n');
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.out.contains(QStringLiteral("TLS: sim\n")), qPrintable(r.out));
        // The saved flag is "S" although no --tls was given.
        QCOMPARE(m_db->conn().scalar(QStringLiteral("SELECT SETTLS FROM EMAIL")).value().toString(), QStringLiteral("S"));
        r = cli({ QStringLiteral("--para"), QStringLiteral("a@example.com"), m_keys.first() },
                withKeyring() ? QByteArray() : kPassword + '\n');
        QVERIFY2(r.code == 0, qPrintable(r.err + server.log()));
        const QList<test::ReceivedMail> got = server.messages();
        QCOMPARE(got.size(), 1);
        QVERIFY(got.first().tls);
        QCOMPARE(got.first().login, kUser);
    }

    // The password never leaves in the clear. The account's TLS is off and it logs in; the server,
    // off this machine's loopback, offers STARTTLS and AUTH PLAIN before TLS. Nothing reaches it, no
    // AUTH line above all, and the refusal says how to switch TLS on.
    void noLoginWithoutTls()
    {
        // Skipped when the machine has no address besides loopback.
        const QString address = test::nonLoopbackAddress();
        if (address.isEmpty())
            QSKIP("this machine has no address besides loopback");
        test::SmtpTestServer server;
        test::SmtpTestServer::Options options;
        options.user = kUser;
        options.password = QString::fromUtf8(kPassword);
        options.authWithoutTls = true;
        options.listen = address;
        QVERIFY(server.start(options));
        QStringList args = accountArgs(server.port());
        // Points the account at the outside address and sets TLS to "nao", so the program would
        // log in without encryption.
        args[args.indexOf(QStringLiteral("127.0.0.1"))] = address;
        args[args.indexOf(QStringLiteral("--tls")) + 1] = QStringLiteral("nao");
        test::CliRun r = cli(args, kPassword + '\n');
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QVERIFY2(r.err.contains(QStringLiteral("--tls sim")), qPrintable(r.err)); // warned when saved

        r = cli({ QStringLiteral("--para"), QStringLiteral("a@example.com"), m_keys.first() }, kPassword + '\n');
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("TLS desligado")) && r.err.contains(QStringLiteral("nada foi enviado"))
                     && r.err.contains(QStringLiteral("kesta-cli email conta --tls sim")),
                 qPrintable(r.err));
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY(server.messages().isEmpty());
        const QByteArray said = server.clientBytes();
        // No line the client sent may start with AUTH, in any case or indentation.
        for (const QByteArray &line : said.split('\n'))
            QVERIFY2(!line.trimmed().toUpper().startsWith("AUTH"), said.constData());
        QVERIFY(!said.contains(kPassword));
        // The AUTH PLAIN payload without an authorization identity, in base64, must not appear
        // either.
        QVERIFY(!said.contains(QByteArray('\0' + kUser.toUtf8() + '\0' + kPassword).toBase64()));
    }

    // A password an older version kept in SENHA leaves the database at the first use.
    void movesAnOldPassword()
    {
        test::SmtpTestServer server;
        QVERIFY(server.start(QStringLiteral("starttls"), kUser, QString::fromUtf8(kPassword)));
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
        // Puts a plain-text password into SENHA behind the program's back.
        QVERIFY(m_db->conn().exec(QStringLiteral("UPDATE EMAIL SET SENHA = ?"), { QStringLiteral("senha-velha-em-claro") }).ok());
        // `conta` with no options is enough to move the password out and warn about it.
        const test::CliRun r = cli({ QStringLiteral("conta") });
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains(QStringLiteral("estava gravada no banco de dados")), qPrintable(r.err));
        QVERIFY(m_db->conn().scalar(QStringLiteral("SELECT SENHA FROM EMAIL")).value().isNull());
        if (withKeyring())
            QVERIFY(r.out.contains(QStringLiteral("Senha: guardada\n")));
        // Put the right password back for what follows.
        QVERIFY(cli(accountArgs(server.port()), kPassword + '\n').code == 0);
    }
};

// Runs the slots with a QCoreApplication, no GUI.
QTEST_GUILESS_MAIN(TestEmailCli)
#include "tst_emailcli.moc"
