// kesta-cli certificados: the commands as a user runs them, passwords through stdin or the
// password file, never through the arguments, and never echoed back.

#include "support/clirun.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

using namespace kesta;

using Run = test::CliRun;

class TstCertificadosCli : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;
    QByteArray m_everything; // all output of the test, searched for passwords at the end

    // Runs "certificados" with the given arguments, stdin bytes and optional password file. It
    // appends the output to m_everything and returns the exit code and texts.
    Run cli(const QStringList &args, const QByteArray &stdinData = {}, const QString &passwordFile = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")); // no keyring: the session path
        // KESTA_CERT_PASSWORD_FILE is set only when a file is given, so the other runs take
        // passwords from stdin.
        if (!passwordFile.isEmpty())
            env.insert(QStringLiteral("KESTA_CERT_PASSWORD_FILE"), passwordFile);
        const Run r = test::runCli(QStringList { QStringLiteral("certificados") } + args, stdinData, env);
        m_everything += (r.out + r.err).toUtf8();
        return r;
    }

private slots:
    // A fresh TestEnv is made before each test function and each data row, so certificates
    // imported in one never reach the next.
    void init() { m_env = std::make_unique<test::TestEnv>(); }
    void cleanup() { m_env.reset(); }

    void importListRemove()
    {
        // The password goes to stdin as one line ended by a newline.
        const QByteArray pw = QByteArray(test::kTestCertPassword) + '\n';
        Run r = cli({ QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj-legacy.pfx")) }, pw);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(QStringLiteral("Certificado importado: 0A1B2C3D4E5F6071  EMPRESA TESTE LTDA  11.222.333/0001-81")),
                 qPrintable(r.out));
        QCOMPARE(cli({ QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj-expired.pfx")) }, pw).code, 0);

        r = cli({ QStringLiteral("listar") });
        QCOMPARE(r.code, 0);
        const QStringList lines = r.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // One header line plus one line per imported certificate.
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].startsWith(QStringLiteral("Série")));
        // Columns are separated by at least two spaces: index 0 holds the serial, 2 the punctuated
        // CPF/CNPJ, 3 the UF and 5 the status.
        const QStringList valid = lines[1].split(QStringLiteral("  "), Qt::SkipEmptyParts);
        QCOMPARE(valid.value(0).trimmed(), QStringLiteral("0A1B2C3D4E5F6071"));
        QCOMPARE(valid.value(2).trimmed(), QStringLiteral("11.222.333/0001-81"));
        QCOMPARE(valid.value(3).trimmed(), QStringLiteral("SP"));
        QCOMPARE(valid.value(5).trimmed(), QStringLiteral("válido"));
        // The second certificate is listed with its expiry date and marked as expired.
        QVERIFY(lines[2].contains(QStringLiteral("01/01/2021")) && lines[2].contains(QStringLiteral("vencido")));

        // The serial given in lower case still matches.
        r = cli({ QStringLiteral("remover"), QStringLiteral("11a0000000000001") });
        QCOMPARE(r.code, 0);
        // The same serial a second time is already gone, so the exit code is 1 and the message
        // names the serial in upper case.
        r = cli({ QStringLiteral("remover"), QStringLiteral("11A0000000000001") });
        QCOMPARE(r.code, 1);
        QCOMPARE(r.err.trimmed(), QStringLiteral("kesta-cli: Certificado digital de número de série 11A0000000000001 não encontrado."));
        // Two newline-ended lines remain: the header and the certificate still stored.
        QCOMPARE(cli({ QStringLiteral("listar") }).out.count(QLatin1Char('\n')), 2);
    }

    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("message");
        const QString pfx = test::testCert(QStringLiteral("ecpf.pfx"));
        // Stdin holds three lines, each one a wrong password.
        QTest::newRow("three wrong passwords") << QStringList { QStringLiteral("importar"), pfx } << QByteArray("a\nb\nc\n") << 1
                                               << "Senha do certificado digital incorreta.";
        // Empty stdin means no password at all.
        QTest::newRow("no password given") << QStringList { QStringLiteral("importar"), pfx } << QByteArray() << 1
                                           << "Senha do certificado não informada.";
        // An extra argument is a usage error with exit code 2, even with a password on stdin.
        QTest::newRow("password as an argument is not taken")
            << QStringList { QStringLiteral("importar"), pfx, QStringLiteral("1234") } << QByteArray("1234\n") << 2 << "uso:";
        QTest::newRow("key-less file") << QStringList { QStringLiteral("importar"), test::testCert(QStringLiteral("nokey.pfx")) }
                                       << QByteArray("1234\n") << 1 << "O arquivo não contém a chave privada do certificado digital.";
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QFETCH(QString, message);
        const Run r = cli(args, input);
        QTEST(r.code, "code");
        QVERIFY2(r.err.contains(message), qPrintable(r.err));
        // A refused import must leave nothing behind: the certificados directory is either absent
        // or empty.
        QVERIFY(!QDir(QDir(m_env->dataDir()).filePath(QStringLiteral("certificados"))).exists()
                || QDir(QDir(m_env->dataDir()).filePath(QStringLiteral("certificados"))).isEmpty());
    }

    // The headless form: the password file answers, and is refused when others could read it.
    void passwordFile()
    {
        const QString file = m_env->path(QStringLiteral("senhas"));
        {
            // The inner block closes the file, flushing it before chmod and the run.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The file holds a single entry, whose pattern is *.
            f.write("*=1234\n");
        }
        // Mode 0644 lets group and others read the file, so the import is refused with exit code
        // 1.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        Run r = cli({ QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj.pfx")) }, {}, file);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(QStringLiteral("O arquivo de senhas dos certificados foi recusado")), qPrintable(r.err));

        // Owner-only 0600 is accepted, and the import succeeds with nothing on stdin.
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0600) == 0);
        r = cli({ QStringLiteral("importar"), test::testCert(QStringLiteral("ecnpj.pfx")) }, {}, file);
        QCOMPARE(r.code, 0);
    }

    // A distinctive password goes in through stdin and comes out nowhere.
    void passwordNotEchoedOrStored()
    {
        // This password appears nowhere else, so finding it in any output or file means it was
        // written out.
        const QByteArray secret = "Cli-Segredo-7d41a0";
        QTemporaryDir tmp;
        const QString pfx = tmp.filePath(QStringLiteral("s.pfx"));
        QProcess make;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // openssl reads the password from the PFXPW variable, which keeps it out of the process
        // arguments.
        env.insert(QStringLiteral("PFXPW"), QString::fromLatin1(secret));
        make.setProcessEnvironment(env);
        make.start(QStringLiteral("openssl"),
                   { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-inkey"),
                     test::testCert(QStringLiteral("ecpf.key")), QStringLiteral("-in"), test::testCert(QStringLiteral("ecpf.crt")),
                     QStringLiteral("-passout"), QStringLiteral("env:PFXPW"), QStringLiteral("-out"), pfx });
        // openssl gets up to 20 seconds to build the file.
        QVERIFY(make.waitForFinished(20000));
        QCOMPARE(make.exitCode(), 0);

        // The first stdin line is wrong and the second is right, and the import still succeeds.
        QCOMPARE(cli({ QStringLiteral("importar"), pfx }, "errada\n" + secret + '\n').code, 0);
        QCOMPARE(cli({ QStringLiteral("listar") }).code, 0);
        // Removes the certificate just imported, by its serial, so the next import starts from an
        // empty store.
        QCOMPARE(cli({ QStringLiteral("remover"), QStringLiteral("4D00000000000004") }).code, 0);
        QCOMPARE(cli({ QStringLiteral("importar"), pfx }, secret + '\n').code, 0);

        // The password must be absent from every stdout and stderr text of the test, from the
        // config file and from every file under the data directory, hidden files and
        // subdirectories included.
        QVERIFY(!m_everything.contains(secret));
        QStringList files { m_env->configFile() };
        QDirIterator it(m_env->dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        for (const QString &f : files) {
            QFile file(f);
            // Files that cannot be opened are skipped.
            if (file.open(QIODevice::ReadOnly))
                QVERIFY2(!file.readAll().contains(secret), qPrintable(f));
        }
    }
};

QTEST_GUILESS_MAIN(TstCertificadosCli)
#include "tst_certificadoscli.moc"
