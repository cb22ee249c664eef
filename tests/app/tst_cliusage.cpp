// The conventions every kesta-cli command keeps, taken from the program's own help so that a command
// or an option added later is covered too: COMANDO --help and help COMANDO print the usage on stdout
// with code 0; an unknown option and an option without its value are one line on stderr naming it,
// code 2, and nothing done (the database file and the test server untouched); a malformed access key
// is refused with its reason before any lookup. Then the bash completion, run by bash itself.
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/testcerts.h"
#include "support/testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

using namespace kesta;
using namespace kesta::test;

namespace {

// A 44-digit access key used wherever a command needs a valid key, so only the part under test is
// wrong; its check digit is 6.
const QString kKey = QStringLiteral("35240511222333000181550010000123451123456786");
// A certificate serial passed to consultar --certificado.
const QString kSerial = QStringLiteral("0A1B2C3D4E5F6071");

// An option as a command's help lists it; takesValue is set when a word follows the option in that
// line, as in --tipo TIPO.
struct OptionInfo
{
    QString name;
    bool takesValue = false;
};

// One usage form of a command as its help shows it: "kesta-cli db status", "kesta-cli email --para ...".
struct FormInfo
{
    QString command;
    QString sub; // empty when the form has no subcommand word
    QList<OptionInfo> options;

    // The words that select this form on the command line: the command, plus the subcommand when
    // there is one.
    QStringList prefix() const { return sub.isEmpty() ? QStringList{command} : QStringList{command, sub}; }
};

// SHA-256 of the whole file, or an empty array when it cannot be opened.
QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

} // namespace

class TestCliUsage : public QObject
{
    Q_OBJECT

    std::unique_ptr<DbFixture> m_db;
    std::unique_ptr<TestServer> m_server;
    // The embedded database file, with its digest and modification time taken after initTestCase's
    // last command; verifyNothingDone compares against them.
    QString m_dbFile;
    QByteArray m_dbDigest;
    QDateTime m_dbModified;
    // Environment of every child run: certificate password file, CA file and update URL, without
    // the session bus address.
    QProcessEnvironment m_env;

    CliRun cli(const QStringList &args) { return runCli(args, {}, m_env); }

    // Takes the text between Comandos: and the next blank line of the general help, and keeps the
    // first word of each non-empty line; a line "  db   ..." gives db.
    static QStringList commandsOf(const QString &help)
    {
        QStringList names;
        const QString list = help.section(QStringLiteral("Comandos:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
        for (const QString &line : list.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            names << line.trimmed().section(QLatin1Char(' '), 0, 0);
        return names;
    }

    // The forms and options of a command's help.
    static QList<FormInfo> formsOf(const QString &command, const QString &help)
    {
        // The usage lines ("  kesta-cli db status"), and a heading per form when there are several.
        static const QRegularExpression usage(QStringLiteral("^(?:  )?kesta-cli (\\S+)(?: (\\S+))?"));
        // An option line is indented four spaces: the option, an optional value word, then two
        // spaces before its description.
        static const QRegularExpression option(QStringLiteral("^    (-[-a-z]+)( \\S+)?  "));
        // Only a lowercase word counts as a subcommand; CHAVE, ARQUIVO or an option in the second
        // place leave sub empty.
        static const QRegularExpression subWord(QStringLiteral("^[a-z][a-z-]*$"));
        QList<FormInfo> forms;
        for (const QString &line : help.split(QLatin1Char('\n'))) {
            // A usage line for this command starts or revisits a form; usage lines of other
            // commands are ignored.
            if (const auto m = usage.match(line); m.hasMatch() && m.captured(1) == command) {
                FormInfo f;
                f.command = command;
                if (subWord.match(m.captured(2)).hasMatch())
                    f.sub = m.captured(2);
                // A form seen before is moved to the end instead of added twice: [status, upgrade]
                // seeing status again becomes [upgrade, status].
                const auto same = std::find_if(forms.begin(), forms.end(), [&f](const FormInfo &g) { return g.sub == f.sub; });
                if (same == forms.end())
                    forms << f;
                else
                    std::rotate(same, same + 1, forms.end()); // its options follow: the last form is the current one
            } else if (const auto o = option.match(line); o.hasMatch() && !forms.isEmpty()) {
                // Option lines before any usage line of the command are skipped.
                forms.last().options << OptionInfo{o.captured(1), !o.captured(2).isEmpty()};
            }
        }
        return forms;
    }

    // The usage-error contract: code 2, empty stdout, exactly one newline-terminated line on
    // stderr pointing to --help, the database file unchanged in time and content, and no request
    // at the test server.
    void verifyNothingDone(const CliRun &r, const QString &what)
    {
        QVERIFY2(r.code == 2, qPrintable(what + QStringLiteral(": code %1, ").arg(r.code) + r.err + r.out));
        QVERIFY2(r.out.isEmpty(), qPrintable(what + QStringLiteral(": ") + r.out));
        QVERIFY2(r.err.count(QLatin1Char('\n')) == 1 && r.err.endsWith(QLatin1Char('\n')), qPrintable(what + QStringLiteral(": ") + r.err));
        QVERIFY2(r.err.contains(QStringLiteral("--help")), qPrintable(r.err));
        QCOMPARE(QFileInfo(m_dbFile).lastModified(), m_dbModified);
        QCOMPARE(fileDigest(m_dbFile), m_dbDigest);
        QVERIFY2(m_server->requests().isEmpty(), qPrintable(what));
    }

private slots:
    void initTestCase()
    {
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("watches an embedded database file");
        // A database at an older version: a db upgrade that ran would change it.
        m_db = std::make_unique<DbFixture>(1005);
        KESTA_REQUIRE_DB(*m_db);
        m_dbFile = m_db->params().database;
        m_db->closeDataModule();

        // Every service and the update server point at the test server; the certificate consultar asks for is
        // installed, so a query that slipped through would reach the server.
        m_server = std::make_unique<TestServer>();
        // The server starts with an empty JSON case.
        QVERIFY(m_server->startWithJson("{}"));
        // Service table in the data folder pointing the status query, distribution and event
        // services at the test server.
        QFile table(QDir(m_db->env().dataDir()).filePath(QStringLiteral("ACBrNFeServicos.ini")));
        QVERIFY(table.open(QIODevice::WriteOnly));
        table.write("[NFe_SP_P]\nNfeConsultaProtocolo_4.00=" + m_server->url(QStringLiteral("status")).toUtf8() + "\n[NFe_AN_P]\n"
                    + "NFeDistribuicaoDFe_1.01=" + m_server->url(QStringLiteral("distribution")).toUtf8()
                    + "\nRecepcaoEvento_4.00=" + m_server->url(QStringLiteral("event")).toUtf8() + "\n");
        table.close();
        const QString passwords = m_db->env().path(QStringLiteral("senhas"));
        QFile pw(passwords);
        QVERIFY(pw.open(QIODevice::WriteOnly));
        // Permissions are set before the password is written, so the file never holds the secret
        // while readable by others.
        pw.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        pw.write(QByteArray("*=") + kTestCertPassword + "\n");
        pw.close();
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        m_env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), passwords);
        m_env.insert(QStringLiteral("KESTA_CA_FILE"), testCert(QStringLiteral("ca.crt")));
        m_env.insert(QStringLiteral("KESTA_UPDATE_URL"), m_server->url(QStringLiteral("update")));
        // Installs a certificate through the CLI; this changes the database, so the baseline is
        // taken only afterwards.
        const CliRun imported = cli({QStringLiteral("certificados"), QStringLiteral("importar"), testCert(QStringLiteral("ecnpj-legacy.pfx"))});
        QVERIFY2(imported.code == 0, qPrintable(imported.err));
        m_dbDigest = fileDigest(m_dbFile);
        m_dbModified = QFileInfo(m_dbFile).lastModified();
        // An empty digest would mean the file could not be read, and two empty digests would
        // compare equal in every later check.
        QVERIFY(!m_dbDigest.isEmpty());
    }

    // Stops the server before the fixture is released.
    void cleanupTestCase()
    {
        m_server.reset();
        m_db.reset();
    }

    // Every command, every form, every option, as the help lists them.
    void everyCommandKeepsTheConventions()
    {
        const CliRun general = cli({QStringLiteral("--help")});
        QCOMPARE(general.code, 0);
        QVERIFY(general.err.isEmpty());
        const QStringList commands = commandsOf(general.out);
        // At least 15 commands must be parsed from the help; fewer means commandsOf no longer
        // reads it.
        QVERIFY2(commands.size() >= 15, qPrintable(general.out));
        QVERIFY(general.out.contains(QStringLiteral("Códigos de saída")));
        // The help speaks Portuguese, like the messages.
        for (const char *english : {" the ", " and ", "download the", "where the", " every "})
            QVERIFY2(!general.out.contains(QLatin1String(english)), english);

        int forms = 0, options = 0;
        for (const QString &command : commands) {
            const CliRun help = cli({command, QStringLiteral("--help")});
            QVERIFY2(help.code == 0 && help.err.isEmpty(), qPrintable(command + QLatin1Char(' ') + help.err));
            QVERIFY2(help.out.contains(QStringLiteral("Uso:\n  kesta-cli ") + command), qPrintable(help.out));
            QVERIFY2(help.out.contains(QStringLiteral("Códigos de saída: 0 feito; 1 falhou")), qPrintable(help.out));
            // help COMANDO and COMANDO -h must print exactly the same text as COMANDO --help.
            QCOMPARE(cli({QStringLiteral("help"), command}).out, help.out);
            QCOMPARE(cli({command, QStringLiteral("-h")}).out, help.out);

            const QList<FormInfo> found = formsOf(command, help.out);
            QVERIFY2(!found.isEmpty(), qPrintable(help.out));
            for (const FormInfo &f : found) {
                ++forms;
                // --help anywhere among the words, even after an unknown option: the usage, nothing else.
                const CliRun late = cli(f.prefix() + QStringList{QStringLiteral("--xyz"), QStringLiteral("--help")});
                QCOMPARE(late.code, 0);
                QCOMPARE(late.out, help.out);

                // With a valid key after it, only the unknown option can be the reason for
                // refusing, and nothing may be done.
                const CliRun unknown = cli(f.prefix() + QStringList{QStringLiteral("--xyz"), kKey});
                verifyNothingDone(unknown, f.prefix().join(QLatin1Char(' ')) + QStringLiteral(" --xyz"));
                QVERIFY2(unknown.err.startsWith(QStringLiteral("kesta-cli %1: opção desconhecida: --xyz").arg(command)), qPrintable(unknown.err));

                // Options without a value are only counted; each one that takes a value is given
                // last, with nothing after it.
                for (const OptionInfo &o : f.options) {
                    ++options;
                    if (!o.takesValue)
                        continue;
                    const CliRun missing = cli(f.prefix() + QStringList{o.name});
                    verifyNothingDone(missing, f.prefix().join(QLatin1Char(' ')) + QLatin1Char(' ') + o.name);
                    QVERIFY2(missing.err.contains(QStringLiteral("falta o valor de ") + o.name), qPrintable(missing.err));
                }
            }
        }
        qInfo("%d commands, %d forms, %d options", int(commands.size()), forms, options);
        // At least 25 forms across all commands, so a parsing change that drops forms fails here.
        QVERIFY(forms >= 25);
    }

    // The cases the office met, and the top level.
    void namedCases_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message"); // on stdout for code 0, else on stderr
        QTest::newRow("consultar --help") << QStringList{"consultar", "--help"} << 0 << "kesta-cli consultar [--certificado SERIE] CHAVE";
        QTest::newRow("certificados importar --help") << QStringList{"certificados", "importar", "--help"} << 0 << "kesta-cli certificados importar ARQUIVO";
        QTest::newRow("db upgrade --help") << QStringList{"db", "upgrade", "--help"} << 0 << "kesta-cli db upgrade";
        QTest::newRow("danfe --help") << QStringList{"danfe", "--help"} << 0 << "-o SAIDA.pdf";
        QTest::newRow("help alone") << QStringList{"help"} << 0 << "Comandos:";
        // An unknown option after a valid certificate and key: the query must not be sent.
        QTest::newRow("query not sent") << QStringList{"consultar", "--certificado", kSerial, "--xyz", kKey} << 2
                                        << "kesta-cli consultar: opção desconhecida: --xyz";
        QTest::newRow("db status --xyz") << QStringList{"db", "status", "--xyz"} << 2 << "kesta-cli db: opção desconhecida: --xyz";
        QTest::newRow("db status extra") << QStringList{"db", "status", "agora"} << 2 << "argumento inesperado: agora";
        QTest::newRow("no subcommand") << QStringList{"db"} << 2 << "falta o subcomando (status, upgrade)";
        QTest::newRow("unknown subcommand") << QStringList{"certificados", "apagar"} << 2 << "subcomando desconhecido: apagar";
        QTest::newRow("missing type value") << QStringList{"manifestar", kKey, "--tipo"} << 2 << "falta o valor de --tipo (TIPO)";
        // An option word where --tipo's value should be is reported as a missing value.
        QTest::newRow("option for a value") << QStringList{"manifestar", "--tipo", "--confirmar", kKey} << 2 << "falta o valor de --tipo";
        QTest::newRow("unknown type") << QStringList{"manifestar", "--tipo", "aceite", kKey} << 2 << "tipo desconhecido: aceite";
        QTest::newRow("csv and json") << QStringList{"notas", "--csv", "--json"} << 2 << "use --csv ou --json, não os dois";
        QTest::newRow("help of nothing") << QStringList{"help", "voar"} << 2 << "comando desconhecido: voar";
        QTest::newRow("unknown command") << QStringList{"voar"} << 2 << "kesta-cli: comando desconhecido: voar (veja kesta-cli --help)";
    }
    void namedCases()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, message);
        const CliRun r = cli(args);
        // Code 0 rows only look for the text in stdout; the others go through the full usage-error
        // contract.
        if (code == 0) {
            QVERIFY2(r.code == 0 && r.err.isEmpty(), qPrintable(r.err));
            QVERIFY2(r.out.contains(message), qPrintable(r.out));
        } else {
            verifyNothingDone(r, args.join(QLatin1Char(' ')));
            QVERIFY2(r.err.contains(message), qPrintable(r.err));
        }
    }

    // Keys are checked before any lookup, the reason named: length, letters out of place, check digit, and
    // for the status query the state, month and issuer too.
    void badKeys_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("reason");
        // 43 characters: one short of a key.
        const QString short43 = kKey.left(43);
        QString wrongDigit = kKey;
        // Index 43 is the check digit; kKey's is 6, so 7 makes it wrong.
        wrongDigit[43] = QLatin1Char('7');
        QString letterOutside = kKey;
        // A letter at index 30, reported as position 31 because positions count from 1.
        letterOutside[30] = QLatin1Char('A');
        // Every command that takes a key, with the options it needs before the key.
        const QStringList sending[] = {
            {"manifestar", "--tipo", "ciencia"}, {"baixar-xml"}, {"eventos"}, {"eventos", "--json"},
            {"email", "--para", "a@example.com"}, {"danfe", "-o", "/tmp/kesta-nunca.pdf"},
            {"consultar", "--certificado", kSerial},
        };
        for (const QStringList &s : sending) {
            const QString name = s.join(QLatin1Char(' '));
            QTest::addRow("%s: 43", qPrintable(name)) << s + QStringList{short43} << "tem 43 caracteres; a chave de acesso tem 44";
            QTest::addRow("%s: digit", qPrintable(name)) << s + QStringList{wrongDigit}
                                                         << "tem o dígito verificador errado: termina em 7, o dígito desta chave é 6";
            QTest::addRow("%s: letter", qPrintable(name)) << s + QStringList{letterOutside} << "tem a letra A na posição 31";
        }
        // A valid key with the month 13 (its check digit made right): only the status query looks at the month.
        QString month = kKey.left(43);
        // Characters at index 4 and 5 are replaced by 13, which the status query reports as the
        // month.
        month.replace(4, 2, QStringLiteral("13"));
        // Check digit by modulo 11: digits from the right are weighted 2, 3, up to 9, then 2
        // again; a remainder of 0 or 1 gives 0, otherwise 11 minus it, so a remainder of 5 gives
        // 6.
        int sum = 0, weight = 2;
        for (int i = 42; i >= 0; --i) {
            sum += (month.at(i).unicode() - '0') * weight;
            weight = weight == 9 ? 2 : weight + 1;
        }
        month += QString::number(sum % 11 < 2 ? 0 : 11 - sum % 11);
        QTest::newRow("consultar: month") << QStringList{"consultar", "--certificado", kSerial, month} << "tem o mês 13";
        // Groups separated by spaces are not joined: "3524 0511 2223" is reported as 12
        // characters.
        QTest::newRow("consultar: groups") << QStringList{"consultar", "--certificado", kSerial, "3524 0511 2223"} << "tem 12 caracteres";
    }
    void badKeys()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, reason);
        const CliRun r = cli(args);
        verifyNothingDone(r, args.join(QLatin1Char(' ')));
        QVERIFY2(r.err.contains(QStringLiteral("chave de acesso inválida: \"")) && r.err.contains(reason), qPrintable(r.err));
        // The danfe rows must not have written the PDF.
        QVERIFY(!QFile::exists(QStringLiteral("/tmp/kesta-nunca.pdf")));
    }

    // The completion, sourced into bash as bash-completion would load it.
    void bashCompletion_data()
    {
        QTest::addColumn<QStringList>("words"); // the last one is being completed
        QTest::addColumn<QStringList>("offered"); // all of these
        QTest::addColumn<QStringList>("notOffered");
        QTest::newRow("commands") << QStringList{""} << QStringList{"db", "notas", "baixar-xml", "manifestar", "help"} << QStringList{};
        QTest::newRow("prefix") << QStringList{"ba"} << QStringList{"baixar", "baixar-xml"} << QStringList{"db"};
        QTest::newRow("subcommands") << QStringList{"db", ""} << QStringList{"status", "upgrade"} << QStringList{"--help"};
        QTest::newRow("options") << QStringList{"notas", "--"} << QStringList{"--csv", "--json", "--prazo", "--help"} << QStringList{"--tipo"};
        QTest::newRow("tipo values") << QStringList{"manifestar", "--tipo", ""}
                                     << QStringList{"ciencia", "confirmacao", "desconhecimento", "nao-realizada"} << QStringList{"--tipo"};
        QTest::newRow("filter values") << QStringList{"notas", "--download", "s"} << QStringList{"site"} << QStringList{"local"};
        QTest::newRow("mail account") << QStringList{"email", "conta", "--"} << QStringList{"--tls", "--senha"} << QStringList{"--para"};
        QTest::newRow("mail") << QStringList{"email", "--"} << QStringList{"--para", "--danfe"} << QStringList{"--tls"};
        // After an option with a free value nothing is offered, so replies must be empty.
        QTest::newRow("free value") << QStringList{"notas", "--emitente", ""} << QStringList{} << QStringList{"--csv"};
        QTest::newRow("state") << QStringList{"destinatarios", "uf", "11222333000181", "s"} << QStringList{"SP", "SC", "SE"} << QStringList{"RJ"};
        QTest::newRow("help of") << QStringList{"help", "ex"} << QStringList{"exportar"} << QStringList{};
    }
    void bashCompletion()
    {
        QFETCH(QStringList, words);
        QFETCH(QStringList, offered);
        QFETCH(QStringList, notOffered);
        const QStringList replies = complete(words);
        for (const QString &w : offered)
            QVERIFY2(replies.contains(w), qPrintable(w + QStringLiteral(" not in ") + replies.join(QLatin1Char(' '))));
        for (const QString &w : notOffered)
            QVERIFY2(!replies.contains(w), qPrintable(w));
        // When nothing is expected, the reply must be empty too.
        if (offered.isEmpty())
            QVERIFY2(replies.isEmpty(), qPrintable(replies.join(QLatin1Char(' '))));
    }

    // Files: XML files and folders for the import, the certificate files for the certificate import.
    void bashCompletionOfFiles()
    {
        QTemporaryDir dir;
        for (const char *name : {"a.xml", "B.XML", "c.txt", "cert.pfx", "cert.p12", "pasta/x.xml"}) {
            // Creates the folder part of each name; for a top-level name that is the directory
            // itself, so pasta exists for pasta/x.xml.
            QDir(dir.path()).mkpath(QFileInfo(QLatin1String(name)).path());
            QFile f(dir.filePath(QLatin1String(name)));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QString p = dir.path() + QLatin1Char('/');
        QStringList r = complete({QStringLiteral("importar"), p});
        r.sort();
        // Sorted, uppercase B.XML comes first; c.txt and the certificate files are left out of
        // importar, and the folder is offered in both cases.
        QCOMPARE(r, (QStringList{p + "B.XML", p + "a.xml", p + "pasta"}));
        r = complete({QStringLiteral("certificados"), QStringLiteral("importar"), p});
        r.sort();
        QCOMPARE(r, (QStringList{p + "cert.p12", p + "cert.pfx", p + "pasta"}));
        // After danfe --pasta only folders are offered.
        r = complete({QStringLiteral("danfe"), QStringLiteral("--pasta"), p});
        QCOMPARE(r, (QStringList{p + "pasta"}));
    }

    // Printer queues (a shared print server names them) are offered as data: a name holding $(...) or
    // backquotes runs nothing.
    void bashCompletionQueueNamesAreData()
    {
        QTemporaryDir dir;
        const QString mark = dir.filePath(QStringLiteral("ran"));
        QFile lpstat(dir.filePath(QStringLiteral("lpstat")));
        QVERIFY(lpstat.open(QIODevice::WriteOnly));
        // A fake lpstat printing four queue names; the single quotes keep $(...) and the
        // backquotes literal in its output.
        lpstat.write(QStringLiteral("#!/bin/sh\necho 'fila$(touch %1)'\necho 'fila`touch %1`'\necho fila1\necho outra\n").arg(mark).toUtf8());
        lpstat.close();
        QVERIFY(lpstat.setPermissions(lpstat.permissions() | QFileDevice::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        // The fake comes first on PATH for the completion run, and PATH is restored right after.
        qputenv("PATH", dir.path().toUtf8() + ':' + path);
        QStringList r = complete({QStringLiteral("danfe"), QStringLiteral("x.xml"), QStringLiteral("--impressora"), QStringLiteral("fila")});
        qputenv("PATH", path);
        r.sort();
        // outra is left out by the prefix fila; the two names with shell syntax come back as plain
        // text, and the marker file must not exist.
        QCOMPARE(r, (QStringList{QStringLiteral("fila$(touch %1)").arg(mark), QStringLiteral("fila1"), QStringLiteral("fila`touch %1`").arg(mark)}));
        QVERIFY(!QFileInfo::exists(mark));
    }

    // What the help lists, the completion offers: a command or option added to one and not to the other fails here.
    void bashCompletionKnowsEveryOption()
    {
        const QStringList commands = commandsOf(cli({QStringLiteral("--help")}).out);
        const QStringList top = complete({QString()});
        for (const QString &command : commands) {
            QVERIFY2(top.contains(command), qPrintable(command));
            for (const FormInfo &f : formsOf(command, cli({command, QStringLiteral("--help")}).out)) {
                // Every subcommand in a command's help must be offered after that command.
                if (!f.sub.isEmpty())
                    QVERIFY2(complete({command, QString()}).contains(f.sub), qPrintable(command + QLatin1Char(' ') + f.sub));
                // A lone - asks for the options of that form.
                const QStringList offered = complete(f.prefix() + QStringList{QStringLiteral("-")});
                for (const OptionInfo &o : f.options)
                    QVERIFY2(offered.contains(o.name), qPrintable(f.prefix().join(QLatin1Char(' ')) + QLatin1Char(' ') + o.name));
            }
        }
    }

private:
    static QStringList complete(const QStringList &words)
    {
        // The completion script from the source tree, loaded with source in the way
        // bash-completion would load it.
        const QString script = QStringLiteral(KESTA_SOURCE_DIR "/contrib/bash-completion/kesta-cli");
        QStringList all{QStringLiteral("kesta-cli")};
        all << words;
        QString array;
        // Each word is single-quoted for the bash array, with an inner ' written as '\'' so it
        // closes, escapes and reopens the quote.
        for (const QString &w : all)
            array += QStringLiteral(" '") + QString(w).replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
        // COMP_CWORD is the index of the last word, since kesta-cli itself is word 0; a failed
        // source exits 9 and a failed completion function 8.
        const QString program = QStringLiteral("source '%1' || exit 9\nCOMP_WORDS=(%2)\nCOMP_CWORD=%3\n"
                                               "_kesta_cli || exit 8\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n")
                                    .arg(script, array)
                                    .arg(all.size() - 1);
        QProcess bash;
        bash.start(QStringLiteral("bash"), {QStringLiteral("--norc"), QStringLiteral("--noprofile"), QStringLiteral("-c"), program});
        // On a timeout or a non-zero exit the reply is a single entry, <bash failed>, which
        // matches no expected word and fails an empty-reply check.
        if (!bash.waitForFinished(20000) || bash.exitCode() != 0) {
            qWarning() << "bash:" << bash.exitCode() << bash.readAllStandardError();
            return {QStringLiteral("<bash failed>")};
        }
        QStringList replies = QString::fromUtf8(bash.readAllStandardOutput()).split(QLatin1Char('\n'));
        // printf prints a blank line for an empty COMPREPLY; removing empty strings turns that
        // into an empty list.
        replies.removeAll(QString());
        return replies;
    }
};

QTEST_GUILESS_MAIN(TestCliUsage)
#include "tst_cliusage.moc"
