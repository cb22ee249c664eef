/*
 * Runs the kesta-cli program as a child process through runCli and checks its exit code, stdout
 * and stderr against databases and files prepared by the test fixtures. Each slot builds its own
 * environment (TestEnv or DbFixture), in some cases a local HTTPS TestServer for the download
 * service, and writes note XML or password files. It then runs one or more commands in order and
 * reads the database back through the fixture's connection to compare. Several slots skip when
 * KESTA_TEST_FB_SERVER is set because they need an embedded database file of their own. The two
 * static helpers check the note store afterwards: every NOTA row has its XML file, and no .kesta-*
 * temporaries remain.
 */
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/dfeanswers.h"
#include "support/nfegen.h"
#include "support/nfesigning.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include "common/paths.h"
#include "common/xmlstorepath.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "database/firebirdenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace kesta;
using namespace kesta::test;
using namespace kesta::test::dfe;

// Each private slot is one QTest case; a slot ending in _data feeds the slot of the same name row
// by row through QFETCH.
class TestCli : public QObject
{
    Q_OBJECT

    // The keys of the rows whose XML is not in the store.
    static QStringList rowsWithoutTheirFile(DbFixture &f)
    {
        // For each NOTA row, builds the XML path the store would use from the issuer name,
        // CPF/CNPJ and key, and collects the keys whose file does not exist; an empty list means
        // every row has its file.
        QStringList missing;
        auto rows = f.conn().query(QStringLiteral("SELECT RAZAO_SOCIAL, CPFCNPJ, CHAVE FROM NOTA"));
        // On a failed query the error text comes back as the only entry, so a comparison against
        // an empty list fails and prints the reason.
        if (!rows)
            return {rows.error().fullText()};
        for (int i = 0; i < rows->size(); ++i) {
            const QString key = rows->value(i, QStringLiteral("CHAVE")).toString();
            if (!QFile::exists(xmlstore::formataDirFileNFE(rows->value(i, QStringLiteral("RAZAO_SOCIAL")).toString(),
                                                           rows->value(i, QStringLiteral("CPFCNPJ")).toString(), key, false)))
                missing << key;
        }
        return missing;
    }

    static QStringList temporaries(const QString &store)
    {
        QStringList found;
        // Hidden files whose names start with .kesta-, searched in every subfolder of the store;
        // the tests that interrupt or starve a write expect none to be left over.
        QDirIterator it(store, {QStringLiteral(".kesta-*")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << it.next();
        return found;
    }

private slots:
    void helpAndUnknownCommand()
    {
        TestEnv env;
        // The general help must list the db and baixar commands, each starting its own indented
        // line.
        const CliRun help = runCli({QStringLiteral("--help")});
        QCOMPARE(help.code, 0);
        QVERIFY(help.out.contains(QStringLiteral("\n  db ")));
        QVERIFY(help.out.contains(QStringLiteral("\n  baixar ")));
        // Settings are listed with the database password hidden.
        qputenv("KESTA_DB_PASSWORD", "segredo-de-teste-123");
        // The variable is removed right after this run, so later runs started by this process do
        // not inherit it.
        const CliRun config = runCli({QStringLiteral("config")});
        qunsetenv("KESTA_DB_PASSWORD");
        QCOMPARE(config.code, 0);
        // The value is masked and its source given as (env); the plain text must appear nowhere in
        // the output.
        QVERIFY(config.out.contains(QStringLiteral("database/password = ****** (env)")));
        QVERIFY(!config.out.contains(QStringLiteral("segredo-de-teste-123")));
        const CliRun bad = runCli({QStringLiteral("voar")});
        QVERIFY(bad.code != 0);
        // An unknown command fails with exactly one line on stderr.
        QCOMPARE(bad.err.count(QLatin1Char('\n')), 1);
    }

    // A fresh data folder is created and brought to the current version by the first command; an
    // existing older database still waits for db upgrade.
    void createUpgradeAndStatus()
    {
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("creates an embedded database of its own");
        {
            // The inner block ends this empty environment before the older fixture below is set
            // up.
            TestEnv env;
            // On an empty data folder the first command creates the database, so status already
            // reports version 1010 and no notes.
            const CliRun fresh = runCli({QStringLiteral("db"), QStringLiteral("status")});
            QVERIFY2(fresh.code == 0, qPrintable(fresh.err));
            QVERIFY2(fresh.out.contains(QStringLiteral("Versão: 1010\n")), qPrintable(fresh.out));
            QVERIFY(fresh.out.contains(QStringLiteral("Notas: 0")));
        }
        // A fixture at version 1005; its data module is closed before the CLI is run against the
        // same database.
        DbFixture older(1005);
        KESTA_REQUIRE_DB(older);
        older.closeDataModule();
        // Any command other than db upgrade is refused on the older database, and the message
        // names the upgrade command; the file argument is never created.
        const CliRun refused = runCli({QStringLiteral("importar"), older.env().path(QStringLiteral("nada.xml"))});
        QVERIFY(refused.code != 0);
        QVERIFY2(refused.err.contains(QStringLiteral("kesta-cli db upgrade")), qPrintable(refused.err));
        const CliRun up = runCli({QStringLiteral("db"), QStringLiteral("upgrade")});
        QCOMPARE(up.code, 0);
        // The upgrade from 1005 to 1010 is expected to print five version lines.
        QCOMPARE(up.out.count(QStringLiteral("Versão....: ")), 5);
        QVERIFY(up.out.contains(QStringLiteral("Convertendo sua versão (1005) para a versão atual (1010)")));
        const CliRun after = runCli({QStringLiteral("db"), QStringLiteral("status")});
        // After the upgrade the same status command reports the current version.
        QVERIFY(after.out.contains(QStringLiteral("Versão: 1010\n")));
    }

    // A headless set-up from nothing, only command lines, nothing typed: certificate, recipients,
    // main certificate, a download from the HTTPS test server, an import, the list.
    void setUpAndUseWithoutWindow()
    {
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("creates an embedded database of its own");
        TestEnv env;
        // Owner-only password file holding the single line *=1234; the CLI reads it through
        // KESTA_CERT_PASSWORD_FILE, so nothing has to be typed.
        const QString pwFile = env.path(QStringLiteral("senhas"));
        {
            QFile pw(pwFile);
            QVERIFY(pw.open(QIODevice::WriteOnly));
            pw.write("*=1234\n");
        }
        QFile::setPermissions(pwFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // The child environment drops the session bus address and points the certificate password
        // file and the CA file at test files; every cli call below uses it.
        QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
        pe.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        pe.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), pwFile);
        pe.insert(QStringLiteral("KESTA_CA_FILE"), testCert(QStringLiteral("ca.crt")));
        const auto cli = [&pe](const QStringList &args) { return runCli(args, {}, pe); };
        const QString cnpj = QStringLiteral("11.222.333/0001-81");

        // Imports the test certificate; destinatarios procurar then reports one recipient found
        // from it.
        CliRun r = cli({QStringLiteral("certificados"), QStringLiteral("importar"), testCert(QStringLiteral("ecnpj.pfx"))});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = cli({QStringLiteral("destinatarios"), QStringLiteral("procurar")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        QCOMPARE(r.out, QStringLiteral("1 Certificado(s) incluído(s)\n"));
        // Sets the recipient's state; the lowercase sp is accepted and listed as SP below.
        r = cli({QStringLiteral("destinatarios"), QStringLiteral("uf"), cnpj, QStringLiteral("sp")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = cli({QStringLiteral("destinatarios"), QStringLiteral("listar")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // Header plus one recipient: the second line must show the formatted CNPJ, the name, a
        // date, S, SP, A1, 0 and the serial.
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[1].contains(QRegularExpression(QStringLiteral("^11\\.222\\.333/0001-81 +EMPRESA TESTE LTDA +\\d\\d/\\d\\d/\\d{4} +S +SP +A1 +0 +0A1B2C3D4E5F6071$"))),
                 qPrintable(lines[1]));
        // The serial is given in lowercase with spaces and must still match the installed
        // certificate; the query form below shows it as 0A1B2C3D4E5F6071.
        r = cli({QStringLiteral("certificados"), QStringLiteral("principal"), QStringLiteral("0a 1b 2c 3d 4e 5f 60 71")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        r = cli({QStringLiteral("certificados"), QStringLiteral("principal")});
        QVERIFY2(r.out.startsWith(QStringLiteral("Certificado principal: 0A1B2C3D4E5F6071  EMPRESA TESTE LTDA  11.222.333/0001-81")), qPrintable(r.out));

        TestServer server;
        // The server answers two notes in the first reply and nothing in the second; the CLI must
        // report both as downloaded.
        QVERIFY(server.startWithJson(distributionCase({wrapped(found(2, 2, {resNFe(1, 1), resNFe(2, 2)})), wrapped(nothing(2))})));
        QVERIFY(pointNationalServicesAt(server.url(QStringLiteral("distribution"))));
        r = cli({QStringLiteral("baixar")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(QStringLiteral("2 nota(s) baixada(s)")), qPrintable(r.out));

        // An unsigned note for the same recipient, numbered 77 so its key differs from the
        // downloaded ones.
        NFeRecipe recipe;
        recipe.destCnpj = QStringLiteral("11222333000181");
        recipe.nNF = 77;
        const QString xml = env.path(QStringLiteral("nota.xml"));
        {
            QFile file(xml);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(nfeFile(recipe));
        }
        r = cli({QStringLiteral("importar"), xml});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // The one file is counted twice: as imported and as imported without signature.
        QCOMPARE(r.out, QStringLiteral("1 XML(s) importado(s), 1 XML(s) importado(s) sem assinatura\n"));
        // The CSV must list the two downloaded keys and the imported one.
        r = cli({QStringLiteral("notas"), QStringLiteral("--csv")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        for (const QString &k : {key(1), key(2), nfeKey(recipe)})
            QVERIFY2(r.out.contains(k), qPrintable(k + QLatin1Char('\n') + r.out));

        // Inactive: left out of the next download, and said so by the list.
        r = cli({QStringLiteral("destinatarios"), QStringLiteral("inativar"), cnpj});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The status column of the recipient list shows N for the inactive recipient.
        QVERIFY(cli({QStringLiteral("destinatarios"), QStringLiteral("listar")}).out.contains(QStringLiteral(" N  ")));
        // Reactivated at the end so the recipient is active again.
        QVERIFY(cli({QStringLiteral("destinatarios"), QStringLiteral("ativar"), cnpj}).code == 0);
    }

    void recipientCommandErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        // Code 1 for a value the program rejects, code 2 for a malformed command line; the message
        // only has to appear somewhere in stderr.
        QTest::newRow("unknown recipient") << QStringList{QStringLiteral("destinatarios"), QStringLiteral("ativar"), QStringLiteral("11444777000161")}
                                           << 1 << "Destinatário não cadastrado: 11.444.777/0001-61";
        QTest::newRow("bad number") << QStringList{QStringLiteral("destinatarios"), QStringLiteral("ativar"), QStringLiteral("abc")} << 1
                                    << "CPF/CNPJ inválido: abc";
        QTest::newRow("bad state") << QStringList{QStringLiteral("destinatarios"), QStringLiteral("uf"), QStringLiteral("11222333000181"), QStringLiteral("XX")}
                                   << 1 << "UF inválida: XX";
        // uf without its state value is a usage error, code 2, with the usage line as message.
        QTest::newRow("missing argument") << QStringList{QStringLiteral("destinatarios"), QStringLiteral("uf"), QStringLiteral("11222333000181")} << 2
                                          << "uso: kesta-cli destinatarios";
        // A serial that no installed certificate has: the message must name it.
        QTest::newRow("main not installed") << QStringList{QStringLiteral("certificados"), QStringLiteral("principal"), QStringLiteral("ABCDEF")} << 1
                                            << "ABCDEF";
    }

    void recipientCommandErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // Every row runs with one registered recipient, 11222333000181, so only 11444777000161
        // fails for not being registered.
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA TESTE LTDA")).ok());
        const CliRun r = runCli(args);
        QCOMPARE(r.code, code);
        // Exactly one line on stderr and nothing on stdout, whatever the error.
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        QCOMPARE(r.out, QString());
    }

    // While this process holds the embedded database open, kesta-cli opens and writes the same file.
    void sharesTheEmbeddedFile()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA")).ok());
        // Runs while the fixture's connection stays open; the recipient just added must be
        // counted.
        const CliRun status = runCli({QStringLiteral("db"), QStringLiteral("status")});
        QCOMPARE(status.code, 0);
        QVERIFY2(status.out.contains(QStringLiteral("Destinatários: 1")), qPrintable(status.out + status.err));
        // After the child has used the file, this process can still write through its own data
        // module.
        QVERIFY(f.dm().GravaParametro(QStringLiteral("CERT"), QStringLiteral("X")).ok());
    }

    // The embedded engine's lock folder is the user's own (in the cache folder, 0700), the one this
    // process and kesta-cli share above; a folder of another user is refused and left as it is.
    void lockFolderIsTheUsers()
    {
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("the embedded engine's folder");
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        const QString lock = db::lockDir();
        // The lock folder must be kesta/firebird-lock under the generic cache location.
        QCOMPARE(
            lock,
            QDir(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)).filePath(QStringLiteral("kesta/firebird-lock")));
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(lock).constData(), &st), 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_uid, ::getuid());
        // Masking with 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly
        // 0700, with none of them set.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));

        QTemporaryDir scratch;
        // For a non-root user / belongs to someone else; as root it does not, so a scratch folder
        // handed to uid 65534 takes its place.
        QString foreign = QStringLiteral("/"); // root's, for anyone else
        if (::geteuid() == 0) {
            foreign = scratch.filePath(QStringLiteral("alheia"));
            QCOMPARE(::mkdir(QFile::encodeName(foreign).constData(), 0755), 0);
            QCOMPARE(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        }
        // The folder's mode and owner before the run, compared after it to show the CLI changed
        // neither.
        struct stat before = {};
        QCOMPARE(::stat(QFile::encodeName(foreign).constData(), &before), 0);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("KESTA_FIREBIRD_LOCK"), foreign);
        // KESTA_FIREBIRD_LOCK points the child at the foreign folder; status must fail with code 1
        // and name the folder.
        const CliRun r = runCli({ QStringLiteral("db"), QStringLiteral("status") }, {}, env);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("A pasta de travas do Firebird %1 pertence a outro usuário.").arg(foreign)),
                 qPrintable(r.err));
        struct stat after = {};
        QCOMPARE(::stat(QFile::encodeName(foreign).constData(), &after), 0);
        QCOMPARE(after.st_mode, before.st_mode);
        QCOMPARE(after.st_uid, before.st_uid);
    }

    // Names from outside printed on a terminal (a recipient's, a note issuer's): the ESC sequences
    // (clear screen, window title, colour) and a C1 CSI lose their control characters, in the plain
    // lists and in the CSV; the visible text stays.
    void outsideNamesLoseControlCharacters()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // Between the control characters the visible words remain; the runs below look for them
        // joined together.
        const QString hostile = QStringLiteral("\x1b[2J\x1b]0;invadido\x07\u009b31mVERMELHA\x1b[0m");
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE ") + hostile).ok());
        QVERIFY(f.conn()
                    .exec(QStringLiteral("INSERT INTO NOTA (CPFCNPJ_CLIENTE, CPFCNPJ, RAZAO_SOCIAL, CHAVE, DATA_EMISSAO, VALOR) "
                                         "VALUES (?, ?, ?, ?, ?, 10)"),
                          { 11444777000161LL, 11222333000181LL, QString(QStringLiteral("FORNECEDOR ") + hostile),
                            QStringLiteral("35230511222333000181550010000099991000099990"), QDateTime(QDate(2023, 5, 20), QTime(9, 0)) })
                    .ok());
        // True only if the text has no C0 control other than newline and carriage return, and no
        // code unit from DEL through the C1 range, 0x7f to 0x9f.
        const auto clean = [](const QString &out) {
            for (const QChar c : out) {
                const char16_t u = c.unicode();
                if ((u < 0x20 && u != u'\n' && u != u'\r') || (u >= 0x7f && u <= 0x9f))
                    return false;
            }
            return true;
        };
        // Each run's arguments and a part of its output that must appear once the control
        // characters are gone; the plain notes list is checked only up to VE of the issuer name.
        const struct
        {
            QStringList args;
            QString shown;
        } runs[] = {
            { { QStringLiteral("destinatarios"), QStringLiteral("listar") }, QStringLiteral("CLIENTE [2J]0;invadido31mVERMELHA[0m") },
            { { QStringLiteral("notas") }, QStringLiteral("FORNECEDOR [2J]0;invadido31mVE") },
            { { QStringLiteral("notas"), QStringLiteral("--csv") }, QStringLiteral("FORNECEDOR [2J]0;invadido31mVERMELHA[0m") },
        };
        // Every listing must succeed, be free of control characters and still show the text.
        for (const auto &run : runs) {
            const CliRun r = runCli(run.args);
            QVERIFY2(r.code == 0, qPrintable(r.err));
            QVERIFY2(clean(r.out), qPrintable(run.args.join(QLatin1Char(' '))));
            QVERIFY2(r.out.contains(run.shown), qPrintable(r.out));
        }
    }

    // A folder gives every XML file below it, whatever the case of its ".xml".
    void importsAFolder()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QDir folder(f.env().path(QStringLiteral("xml")));
        QVERIFY(folder.mkpath(QStringLiteral("sub")));
        // Each file gets its own number so the four notes have distinct keys; d.txt holds a valid
        // note too, so only its extension keeps it out.
        int number = 0;
        for (const char *name : {"a.xml", "B.XML", "sub/c.Xml", "d.txt"}) {
            NFeRecipe recipe;
            recipe.nNF = ++number;
            QFile file(folder.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(nfeFile(recipe));
        }
        const CliRun r = runCli({QStringLiteral("importar"), folder.path()});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // Three files come in: a.xml, B.XML and sub/c.Xml, with d.txt left out.
        QCOMPARE(r.out, QStringLiteral("3 XML(s) importado(s), 3 XML(s) importado(s) sem assinatura\n"));
    }

    // A note whose signature does not hold gets a line of its own and comes in marked; with the
    // setting written by "config" it is refused and the run fails.
    void importMarksOrRefusesByTheSignature()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        // Writes a signed note to NUMBER.xml and returns its path, or an empty string if signing
        // or writing failed; with tamper a 1 is inserted after <vNF>, changing the total after the
        // signature.
        const auto write = [&](int number, bool tamper) {
            NFeRecipe recipe;
            recipe.nNF = number;
            QByteArray xml = signedNFeFile(recipe);
            if (tamper)
                xml.replace("<vNF>", "<vNF>1");
            const QString path = f.env().path(QStringLiteral("%1.xml").arg(number));
            QFile file(path);
            if (xml.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(xml) != xml.size())
                return QString();
            return path;
        };
        // Notes 2 and 3 are both altered: 2 is imported with a mark, 3 is kept for the run that
        // refuses.
        const QString good = write(1, false), changed = write(2, true), refused = write(3, true);
        QVERIFY(!good.isEmpty() && !changed.isEmpty() && !refused.isEmpty());
        // Only used to compute the key of note 2 for the expected message.
        NFeRecipe changedRecipe;
        changedRecipe.nNF = 2;
        CliRun r = runCli({QStringLiteral("importar"), good, changed});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // Both files count as imported, one of them with an invalid signature; the reason for note
        // 2 goes to stderr alone.
        QCOMPARE(r.out, QStringLiteral("2 XML(s) importado(s), 1 XML(s) importado(s) com assinatura inválida\n"));
        QCOMPARE(r.err, changed + QStringLiteral(": NF-e %1: assinatura inválida (o conteúdo da NF-e não confere com a assinatura (alterado "
                                                 "depois de assinado)); importada com marca\n").arg(nfeKey(changedRecipe)));

        // recusa is not an accepted value; the error must name marcar and recusar.
        r = runCli({QStringLiteral("config"), QStringLiteral("importacao/assinaturaInvalida"), QStringLiteral("recusa")});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("use marcar ou recusar")), qPrintable(r.err));
        // A secret never goes to the file.
        r = runCli({QStringLiteral("config"), QStringLiteral("database/password"), QStringLiteral("segredo")});
        QVERIFY(r.code != 0);
        QVERIFY2(r.err.contains(QStringLiteral("é um segredo")), qPrintable(r.err));
        QFile config(f.env().configFile());
        // Passes when the config file cannot be opened or does not contain the word.
        QVERIFY(!config.open(QIODevice::ReadOnly) || !config.readAll().contains("segredo"));
        r = runCli({QStringLiteral("config"), QStringLiteral("importacao/assinaturaInvalida"), QStringLiteral("recusar")});
        QVERIFY2(r.code == 0, qPrintable(r.err));
        // The setting is echoed with its source, (file).
        QCOMPARE(r.out, QStringLiteral("importacao/assinaturaInvalida = recusar (file)\n"));
        r = runCli({QStringLiteral("importar"), refused});
        // With recusar the altered note is not imported and the run exits 1.
        QCOMPARE(r.code, 1);
        QCOMPARE(r.out, QStringLiteral("1 XML(s) recusado(s) por assinatura inválida ou ausente\n"));
        QVERIFY2(r.err.endsWith(QStringLiteral("; recusada (importacao/assinaturaInvalida = recusar)\n")), qPrintable(r.err));
        // Two rows from the first import; the refused note added none.
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), 2);
    }

    // A full store: the documents that could not be stored are counted apart with the system's
    // reason and get no row; the run exits non-zero.
    void importOnAFullDisk()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        if (::geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QString store = paths::notesDir();
        QVERIFY(QDir().mkpath(store));
        // A 64 KiB tmpfs mounted over the notes folder, so the store fills up part way through the
        // import.
        if (QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"), QStringLiteral("size=64k"),
                                                        QStringLiteral("kesta-test"), store})
            != 0)
            QSKIP("cannot mount a tmpfs here");
        // Lazy unmount when the test leaves, also after a failed check.
        const auto unmount = qScopeGuard([&store] { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), store}); });
        const QDir folder(f.env().path(QStringLiteral("xml")));
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        // Forty notes, named 001.xml to 040.xml.
        constexpr int kFiles = 40;
        for (int i = 1; i <= kFiles; ++i) {
            NFeRecipe recipe;
            recipe.nNF = i;
            QFile file(folder.filePath(QStringLiteral("%1.xml").arg(i, 3, 10, QLatin1Char('0'))));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(nfeFile(recipe));
        }
        const CliRun r = runCli({QStringLiteral("importar"), folder.path()});
        QCOMPARE(r.code, 1);
        // The system's text for ENOSPC, in the local encoding, must appear among the errors.
        QVERIFY2(r.err.contains(QString::fromLocal8Bit(std::strerror(ENOSPC))), qPrintable(r.err));
        QVERIFY(!r.err.contains(QStringLiteral("Unknown error")));
        // The \1 back-reference makes the unsigned count equal the imported count; for example 25
        // imported and 15 not saved must add up to 40.
        static const QRegularExpression counts(QStringLiteral("^(\\d+) XML\\(s\\) importado\\(s\\), (\\d+) XML\\(s\\) não salvo\\(s\\), \\1 XML\\(s\\) importado\\(s\\) sem assinatura\n$"));
        const auto m = counts.match(r.out);
        QVERIFY2(m.hasMatch(), qPrintable(r.out));
        const int imported = m.captured(1).toInt();
        QVERIFY(imported > 0);
        QCOMPARE(imported + m.captured(2).toInt(), kFiles);
        // Only the saved documents get rows, each with its file, and no temporary is left in the
        // store.
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), imported);
        QCOMPARE(rowsWithoutTheirFile(f), QStringList());
        QCOMPARE(temporaries(store), QStringList());
    }

    // kesta-cli importar killed with SIGKILL while it writes: no row without its file; the next run
    // clears what was left and finishes the work.
    void killedImportResumes()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        QVERIFY(DbFixture::addRecipient(f.conn(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        const QDir folder(f.env().path(QStringLiteral("xml")));
        QVERIFY(folder.mkpath(QStringLiteral(".")));
        // 600 notes, 0001.xml to 0600.xml, so rows are committed while many files are still
        // waiting.
        constexpr int kFiles = 600;
        for (int i = 1; i <= kFiles; ++i) {
            NFeRecipe recipe;
            recipe.nNF = i;
            QFile file(folder.filePath(QStringLiteral("%1.xml").arg(i, 4, 10, QLatin1Char('0'))));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(nfeFile(recipe));
        }
        QProcess p;
        p.start(cliPath(), {QStringLiteral("importar"), folder.path()});
        QVERIFY(p.waitForStarted());
        // Killed once the first batch is committed, in the middle of the next ones.
        QTRY_VERIFY_WITH_TIMEOUT(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt() > 0 || p.state() == QProcess::NotRunning,
                                 60000);
        ::kill(pid_t(p.processId()), SIGKILL);
        // SIGKILL gives the process no chance to clean up.
        p.waitForFinished(10000);
        // Even killed mid-write, no committed row may lack its XML file.
        QCOMPARE(rowsWithoutTheirFile(f), QStringList());

        const CliRun again = runCli({QStringLiteral("importar"), folder.path()});
        QVERIFY2(again.code == 0, qPrintable(again.out + again.err));
        // The second run reports all 600 as imported, including those whose rows the first run
        // committed.
        QCOMPARE(again.out, QStringLiteral("%1 XML(s) importado(s), %1 XML(s) importado(s) sem assinatura\n").arg(kFiles));
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), kFiles);
        QCOMPARE(rowsWithoutTheirFile(f), QStringList());
        // Whatever the killed run left in the store must have been cleared.
        QCOMPARE(temporaries(paths::notesDir()), QStringList());
    }

    void badDatabases_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::newRow("not a database") << "junk";
        QTest::newRow("version not a number") << "version";
        QTest::newRow("unwritable data folder") << "readonly";
    }

    void badDatabases()
    {
        QFETCH(QString, setup);
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("embedded only");
        TestEnv env;
        // The embedded database file in the environment's data folder.
        const QString db = QDir(env.dataDir()).filePath(QStringLiteral("KESTA.fdb"));
        // Plain text where the database should be: status fails with one line and the bytes stay
        // exactly as written.
        if (setup == QLatin1String("junk")) {
            QFile f(db);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("this is not a database");
            f.close();
            const CliRun r = runCli({QStringLiteral("db"), QStringLiteral("status")});
            QVERIFY(r.code != 0);
            QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray("this is not a database"));
        } else if (setup == QLatin1String("version")) {
            // Creates and upgrades the database before its version is spoiled below.
            QCOMPARE(runCli({QStringLiteral("db"), QStringLiteral("upgrade")}).code, 0);
            {
                // Writes a non-numeric DB_VERSION; the block closes the data module before the CLI
                // runs.
                auto dm = db::DmNota::create({db, QStringLiteral("SYSDBA"), QString()});
                QVERIFY(dm.ok());
                QVERIFY(dm.value()->GravaParametro(QStringLiteral("DB_VERSION"), QStringLiteral("x")).ok());
            }
            const CliRun status = runCli({QStringLiteral("db"), QStringLiteral("status")});
            // status still runs and marks the version as missing, while baixar refuses and asks
            // for db upgrade.
            QVERIFY(status.out.contains(QStringLiteral("(sem versão)")));
            const CliRun baixar = runCli({QStringLiteral("baixar")});
            QVERIFY(baixar.code != 0);
            QVERIFY(baixar.err.contains(QStringLiteral("kesta-cli db upgrade")));
        } else {
            if (::geteuid() == 0)
                QSKIP("root writes anywhere");
            // Read and execute only; the write bit is restored right after the run, before any
            // check that could leave the folder read-only.
            QFile::setPermissions(env.dataDir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            const CliRun r = runCli({QStringLiteral("db"), QStringLiteral("status")});
            QFile::setPermissions(env.dataDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QVERIFY(r.code != 0);
        }
    }

    void serverRefusesLogin()
    {
        if (qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("needs a Firebird server");
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        f.closeDataModule();
        // A wrong password for this one run; afterwards the fixture's own password is put back.
        qputenv("KESTA_DB_PASSWORD", "surely-wrong");
        const CliRun r = runCli({QStringLiteral("db"), QStringLiteral("status")});
        qputenv("KESTA_DB_PASSWORD", f.params().password.toUtf8());
        QVERIFY(r.code != 0);
        QCOMPARE(r.err.count(QLatin1Char('\n')), 1);
        // The error line must not repeat the password.
        QVERIFY(!r.err.contains(QStringLiteral("surely-wrong")));
    }

    // kesta-cli baixar is killed while it waits for the second answer of a recipient; the next run
    // completes the recipient with no duplicate and no missing row.
    void killedRunResumes()
    {
        DbFixture f;
        KESTA_REQUIRE_DB(f);
        // The recipient is bound to the test certificate's serial.
        QVERIFY(DbFixture::addRecipient(f.conn(), 11222333000181, QStringLiteral("EMPRESA TESTE LTDA"), QStringLiteral("0A1B2C3D4E5F6071")).ok());
        // The certificate in the store, its password in an owner-only file (nobody types at a timer).
        auto passwords = std::make_shared<companies::SessionPasswordSource>();
        // The certificate is imported into the folder store in this process; the CLI later unlocks
        // it with the password from the file.
        companies::FolderCertificateStore store(passwords);
        QVERIFY(store.importPkcs12(testCert(QStringLiteral("ecnpj.pfx")), QString::fromLatin1(kTestCertPassword)).ok());
        const QString pwFile = f.env().path(QStringLiteral("senhas"));
        {
            QFile pw(pwFile);
            QVERIFY(pw.open(QIODevice::WriteOnly));
            pw.write("*=1234\n");
        }
        QFile::setPermissions(pwFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        qputenv("KESTA_CERT_PASSWORD_FILE", pwFile.toLocal8Bit());
        qputenv("KESTA_CA_FILE", testCert(QStringLiteral("ca.crt")).toLocal8Bit());

        // 120 summaries in three pages: 1 to 50, 51 to 100 and 101 to 120.
        QList<Doc> first, second, third;
        for (int i = 1; i <= 50; ++i)
            first << resNFe(i, i);
        for (int i = 51; i <= 100; ++i)
            second << resNFe(i, i);
        for (int i = 101; i <= 120; ++i)
            third << resNFe(i, i);

        TestServer server;
        // First reply: the 50 notes with last NSU 50 of 120; the second reply also carries 30000,
        // and the run is killed once two requests have arrived, while that second answer is
        // pending.
        QVERIFY(server.startWithJson(distributionCase({wrapped(found(50, 120, first)), wrapped(found(100, 120, second), 30000)})));
        QVERIFY(pointNationalServicesAt(server.url(QStringLiteral("distribution"))));
        QProcess p;
        p.start(cliPath(), {QStringLiteral("baixar")});
        QTRY_VERIFY_WITH_TIMEOUT(server.requests().size() >= 2, 60000);
        // Only the first page's 50 rows must be committed when the process dies.
        p.kill();
        p.waitForFinished(10000);
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), 50);
        server.stop();

        TestServer again;
        // The new server serves the rest: 51 to 100, then 101 to 120, then nothing.
        QVERIFY(again.startWithJson(distributionCase({wrapped(found(100, 120, second)), wrapped(found(120, 120, third)), wrapped(nothing(120))})));
        QVERIFY(pointNationalServicesAt(again.url(QStringLiteral("distribution"))));
        const CliRun r = runCli({QStringLiteral("baixar")});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // 70 is 120 minus the 50 already stored.
        QVERIFY(r.out.contains(QStringLiteral("70 nota(s) baixada(s)")));
        // The resumed run asks from NSU 50, written with 15 digits.
        QCOMPARE(askedUltNsu(again.requests().first().body), QStringLiteral("000000000000050"));
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"))->toInt(), 120);
        // Same count of rows and of distinct keys means no duplicate; MIN 1 and MAX 120 over 120
        // rows means nothing missing.
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT COUNT(DISTINCT CHAVE) FROM NOTA"))->toInt(), 120);
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT MIN(NSU) FROM NOTA"))->toInt(), 1);
        QCOMPARE(f.conn().scalar(QStringLiteral("SELECT MAX(NSU) FROM NOTA"))->toInt(), 120);

        // Within the hour of that 137, another run sends nothing and still exits 0.
        const QList<RecordedRequest> before = again.requests();
        const CliRun polite = runCli({QStringLiteral("baixar"), QStringLiteral("--cnpj"), QStringLiteral("11.222.333/0001-81")});
        QCOMPARE(polite.code, 0);
        QVERIFY(polite.out.contains(QStringLiteral("Consulta adiada até")));
        // No request reached the server during the postponed run.
        QCOMPARE(again.requests().size(), before.size());
        // Removes the variables set with qputenv above.
        qunsetenv("KESTA_CERT_PASSWORD_FILE");
        qunsetenv("KESTA_CA_FILE");
    }
};

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
