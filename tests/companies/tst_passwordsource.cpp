// Where certificate passwords come from: the owner-only password file, the session (asked once), the
// desktop keyring (only when run by with-keyring.sh), and a search for leaked password bytes.

#include "common/settings.h"
#include "companies/certificatestore.h"
#include "companies/passwordsource.h"
#include "companies/pinrefusals.h"
#include "support/testcerts.h"
#include "support/testenv.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace kesta;
using namespace kesta::companies;

namespace {

// Writes the content with truncation, then sets the exact mode with chmod. chmod does not go
// through the umask, so the permission bits under test are exactly the ones given. It returns
// false if the open fails, the write is short, or the chmod fails.
bool writeFile(const QString &path, const QByteArray &content, int mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// True only when KESTA_TEST_KEYRING is exactly "1". The keyring test runs only then, and the
// session test is skipped then.
bool keyringRun()
{
    return qEnvironmentVariable("KESTA_TEST_KEYRING") == QLatin1String("1");
}

} // namespace

class TstPasswordSource : public QObject
{
    Q_OBJECT

    std::unique_ptr<test::TestEnv> m_env;

private slots:
    // Runs once before every test. The variable is removed for the whole process, so every source
    // built later in this run starts from that environment.
    void initTestCase()
    {
        // Outside with-keyring.sh no keyring may answer: the session path is what is tested there.
        if (!keyringRun())
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Each test gets a new TestEnv, and cleanup destroys it. Paths from path(), dataDir() and
    // configFile() therefore belong to a single test.
    void init() { m_env = std::make_unique<test::TestEnv>(); }
    void cleanup() { m_env.reset(); }

    // Only modes with no group or other bits are accepted. 0620 shows that group write alone is
    // refused, not just read.
    void passwordFileModes_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("0600") << 0600 << true;
        QTest::newRow("0400") << 0400 << true;
        QTest::newRow("0640 group reads") << 0640 << false;
        QTest::newRow("0604 others read") << 0604 << false;
        QTest::newRow("0620 group writes") << 0620 << false;
        QTest::newRow("0644") << 0644 << false;
    }
    // password() and the static checkFile() must agree on every mode. A refusal must carry the
    // code cert.password.file and name the path, and its full text must not contain the file's
    // value "1234".
    void passwordFileModes()
    {
        QFETCH(int, mode);
        QFETCH(bool, accepted);
        const QString path = m_env->path(QStringLiteral("senhas"));
        QVERIFY(writeFile(path, "0AA6FFD20BF3C79B=1234\n", mode));
        FilePasswordSource source(path);
        // The braces fill serial, a second string and the retry flag, in that order.
        auto pw = source.password({ QStringLiteral("0AA6FFD20BF3C79B"), QString(), false });
        QCOMPARE(bool(pw), accepted);
        QCOMPARE(bool(FilePasswordSource::checkFile(path)), accepted);
        if (!accepted) {
            QCOMPARE(pw.error().code, QStringLiteral("cert.password.file"));
            QVERIFY(pw.error().message.contains(path));
            QVERIFY(!pw.error().fullText().contains(QLatin1String("1234")));
        }
    }

    // A symlink is refused even when its target is a valid 0600 file. A folder and a missing path
    // are refused too.
    void passwordFileRefusesOthers()
    {
        const QString target = m_env->path(QStringLiteral("senhas"));
        QVERIFY(writeFile(target, "*=1234\n", 0600));
        const QString link = m_env->path(QStringLiteral("atalho"));
        QVERIFY(QFile::link(target, link));
        QVERIFY(!FilePasswordSource::checkFile(link));
        QVERIFY(!FilePasswordSource::checkFile(m_env->dataDir())); // a folder
        QVERIFY(!FilePasswordSource::checkFile(m_env->path(QStringLiteral("nao-existe"))));
        // Only root can give a file to uid 65534, so the foreign-owner case runs only under root.
        // It must fail with a message mentioning "outro usuário".
        if (::geteuid() == 0) {
            QVERIFY(::chown(QFile::encodeName(target).constData(), 65534, 65534) == 0);
            const Status other = FilePasswordSource::checkFile(target);
            QVERIFY(!other);
            QVERIFY(other.error().message.contains(QStringLiteral("outro usuário")));
        }
    }

    // The file mixes a "#" comment, the "*" default, a serial line whose value holds "=" and
    // spaces and ends in CRLF, a blank line, a line with no "=", and an empty value. The lookups
    // show how each is read.
    void passwordFileLines()
    {
        const QString path = m_env->path(QStringLiteral("senhas"));
        QVERIFY(writeFile(path,
                          "# senhas dos certificados\n"
                          "*=padrao\n"
                          "0a1b2c3d4e5f6071=com = e espaços \r\n"
                          "\n"
                          "semigual\n"
                          "4D00000000000004=\n",
                          0600));
        FilePasswordSource source(path);
        // The requested serial has a space and upper case, and it still matches the lower-case
        // line, so serials compare without case or spaces. The value is everything after the first
        // "=", "com = e espaços ": the \r is dropped and the trailing space kept.
        QCOMPARE(source.password({ QStringLiteral("0A1B 2C3D4E5F6071"), {}, false }).value(), QStringLiteral("com = e espaços "));
        QCOMPARE(source.password({ QStringLiteral("5E00000000000005"), {}, false }).value(), QStringLiteral("padrao"));
        // With no serial, only the second field set, the "*" line still answers.
        QCOMPARE(source.password({ QString(), QStringLiteral("arquivo.pfx"), false }).value(), QStringLiteral("padrao"));
        // An empty value after "=" is an empty password. It does not fall back to the "*" line.
        QCOMPARE(source.password({ QStringLiteral("4D00000000000004"), {}, false }).value(), QString());
        // A retry means the file's answer was wrong: it has no other.
        QCOMPARE(source.password({ QStringLiteral("5E00000000000005"), {}, true }).error().code, QStringLiteral("cert.password.none"));

        // With the "*" line gone, a serial with no line of its own gets cert.password.none.
        QVERIFY(writeFile(path, "0AA6FFD20BF3C79B=x\n", 0600));
        QCOMPARE(source.password({ QStringLiteral("5E00000000000005"), {}, false }).error().code, QStringLiteral("cert.password.none"));
    }

    // A token's PIN comes only from a line naming its certificate's serial: "*" answers A1 files alone.
    void passwordFileTokenPin()
    {
        const QString path = m_env->path(QStringLiteral("senhas"));
        QVERIFY(writeFile(path, "*=padrao\n0AA6FFD20BF3C79B=pin-certo\n", 0600));
        FilePasswordSource source(path);
        PasswordRequest named { QStringLiteral("0AA6FFD20BF3C79B"), {}, false };
        // pin is set after the brace initialization, which fills only the first three fields.
        named.pin = true;
        PasswordRequest other { QStringLiteral("5E00000000000005"), {}, false };
        other.pin = true;
        // kept() returns a result holding an optional secret. `kept && *kept` means no error and a
        // secret found. The secret records its value, its place (File) and where it came from (the
        // file's path).
        auto kept = source.kept(named);
        QVERIFY(kept && *kept);
        QCOMPARE((*kept)->value, QStringLiteral("pin-certo"));
        QCOMPARE((*kept)->place, KeptSecret::Place::File);
        QCOMPARE((*kept)->where, path);
        // For a PIN whose serial has no line, kept() succeeds but is empty, because "*" is not
        // used. password() then reports cert.password.none, while the same request with pin false
        // gets "padrao".
        kept = source.kept(other);
        QVERIFY(kept && !*kept);
        QCOMPARE(source.password(other).error().code, QStringLiteral("cert.password.none"));
        other.pin = false;
        QCOMPARE(source.password(other).value(), QStringLiteral("padrao"));

        // The program's chain without a keyring: the file's line, and nobody else is asked for it.
        Settings::instance().setValue(QStringLiteral("certificates/password_file"), path);
        // With the keyring setting at "0", the chain below is the password file and then the
        // prompt.
        Settings::instance().setValue(QStringLiteral("certificates/use_keyring"), QStringLiteral("0"));
        int asked = 0;
        // The prompt counts its calls, so `asked` shows whether the chain reached it.
        DefaultPasswordSource chain([&](const PasswordRequest &) -> std::optional<QString> {
            ++asked;
            return QStringLiteral("digitado");
        });
        // kept() on the chain returns the file's line. For the unnamed serial it returns empty
        // without prompting (asked stays 0). Only ask() reaches the callback.
        QCOMPARE(chain.kept(named).value()->value, QStringLiteral("pin-certo"));
        other.pin = true;
        QVERIFY(!chain.kept(other).value());
        QCOMPARE(asked, 0);
        QCOMPARE(chain.ask(other).value(), QStringLiteral("digitado"));
        QCOMPARE(asked, 1);
    }

    // The refused PINs' memory: per serial and place, the value never written, a changed value not matched.
    void pinRefusals()
    {
        // Refusals are kept in the file at this path, keyed by serial and place and matched
        // against a value.
        const QString path = m_env->path(QStringLiteral("pins-recusados"));
        const QString serial = QStringLiteral("0AA6FFD20BF3C79B");
        PinRefusals refusals(path);
        QVERIFY(!refusals.refused(serial, KeptSecret::Place::File, QStringLiteral("1234")));
        QVERIFY(refusals.record(serial, KeptSecret::Place::File, QStringLiteral("1234")));
        QVERIFY(refusals.record(QStringLiteral("5E00000000000005"), KeptSecret::Place::Keyring, QStringLiteral("1234")));
        // A serial written in lower case with a space matches the one recorded in upper case.
        QVERIFY(refusals.refused(QStringLiteral("0a1b 2c3d4e5f6071"), KeptSecret::Place::File, QStringLiteral("1234")));
        QVERIFY(!refusals.refused(serial, KeptSecret::Place::File, QStringLiteral("12345"))); // the line changed
        QVERIFY(!refusals.refused(serial, KeptSecret::Place::Keyring, QStringLiteral("1234"))); // another place
        // A new PinRefusals on the same path still sees the Keyring refusal, so record() persists
        // to the file.
        QVERIFY(PinRefusals(path).refused(QStringLiteral("5E00000000000005"), KeptSecret::Place::Keyring, QStringLiteral("1234")));

        // The file must not hold the refused value as plain text, and it must have no group or
        // other read or write bits.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(!f.readAll().contains("1234"));
        QCOMPARE(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther | QFileDevice::WriteOther),
                 QFileDevice::Permissions());

        // A newer refusal of the same line replaces the older one.
        QVERIFY(refusals.record(serial, KeptSecret::Place::File, QStringLiteral("5678")));
        // After recording 5678 for the same serial and place, 1234 no longer matches: one refusal
        // is kept per serial and place.
        QVERIFY(!refusals.refused(serial, KeptSecret::Place::File, QStringLiteral("1234")));
        QVERIFY(refusals.refused(serial, KeptSecret::Place::File, QStringLiteral("5678")));
        // The token took the value after all (its PIN was set to it): the refusal goes, the others stay.
        refusals.accepted(serial, QStringLiteral("5678"));
        QVERIFY(!refusals.refused(serial, KeptSecret::Place::File, QStringLiteral("5678")));
        QVERIFY(refusals.refused(QStringLiteral("5E00000000000005"), KeptSecret::Place::Keyring, QStringLiteral("1234")));
    }

    // Without a keyring the password is asked once and kept in memory for the session.
    void sessionAsksOnce()
    {
        // Under with-keyring.sh this source would use the keyring, which is covered by keyring()
        // instead.
        if (keyringRun())
            QSKIP("keyring session");
        // The setting asks for the keyring, yet usesKeyring() is false, because initTestCase
        // removed the D-Bus address.
        Settings::instance().setValue(QStringLiteral("certificates/use_keyring"), QStringLiteral("1"));
        int asked = 0;
        DefaultPasswordSource source([&](const PasswordRequest &) -> std::optional<QString> {
            ++asked;
            return QStringLiteral("1234");
        });
        QVERIFY(!source.usesKeyring());
        const PasswordRequest request { QStringLiteral("0AA6FFD20BF3C79B"), QStringLiteral("EMPRESA"), false };
        // The first request reaches the prompt (asked 1). After remember(), the next two requests
        // are answered from memory without prompting.
        QCOMPARE(source.password(request).value(), QStringLiteral("1234"));
        QCOMPARE(asked, 1);
        source.remember(request.serial, QStringLiteral("1234"));
        QCOMPARE(source.password(request).value(), QStringLiteral("1234"));
        QCOMPARE(source.password(request).value(), QStringLiteral("1234"));
        QCOMPARE(asked, 1);
        // retry=true skips the remembered value and prompts again, making asked 2.
        QCOMPARE(source.password({ request.serial, {}, true }).value(), QStringLiteral("1234")); // retry asks again
        QCOMPARE(asked, 2);
        // forget() drops the session copy, so the next request prompts once more (asked 3).
        source.forget(request.serial);
        QVERIFY(source.password(request));
        QCOMPARE(asked, 3);

        // A source built with no prompt has nothing to ask, and reports cert.password.none.
        DefaultPasswordSource silent;
        QCOMPARE(silent.password(request).error().code, QStringLiteral("cert.password.none"));
    }

    // The chain: the password file answers before the prompt; a refused file is reported.
    void defaultChainWithFile()
    {
        const QString path = m_env->path(QStringLiteral("senhas"));
        QVERIFY(writeFile(path, "*=1234\n", 0600));
        Settings::instance().setValue(QStringLiteral("certificates/password_file"), path);
        Settings::instance().setValue(QStringLiteral("certificates/use_keyring"), QStringLiteral("0"));
        int asked = 0;
        // The store takes the source as a shared pointer. The prompt returns nothing, so import
        // and load succeed only if the file's "*" line answers, and asked stays 0.
        auto source = std::make_shared<DefaultPasswordSource>([&](const PasswordRequest &) -> std::optional<QString> {
            ++asked;
            return std::nullopt;
        });
        QVERIFY(!source->usesKeyring());
        FolderCertificateStore store(source);
        QVERIFY(store.importPkcs12Asking(test::testCert(QStringLiteral("ecnpj-legacy.pfx"))));
        QVERIFY(store.load(QStringLiteral("0AA6FFD20BF3C79B")));
        QCOMPARE(asked, 0);

        // A wrong password in the file, and nobody to ask: the answer says the password is wrong.
        QVERIFY(writeFile(path, "*=errada\n", 0600));
        // No prompt and a wrong "*" value: loading reports cert.password.wrong, not
        // cert.password.none.
        FolderCertificateStore headless(std::make_shared<DefaultPasswordSource>());
        QCOMPARE(headless.load(QStringLiteral("0AA6FFD20BF3C79B")).error().code, QStringLiteral("cert.password.wrong"));

        // After chmod 0644 the file configured in the settings is refused. A source built
        // afterwards reports cert.password.file instead of silently finding no password.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
        auto refused = DefaultPasswordSource().password({ QStringLiteral("0AA6FFD20BF3C79B"), {}, false });
        QCOMPARE(refused.error().code, QStringLiteral("cert.password.file"));
    }

    // Inside with-keyring.sh: the password given at import is found by a later session in the keyring.
    void keyring()
    {
        if (!keyringRun())
            QSKIP("needs with-keyring.sh (a D-Bus session with an unlocked keyring)");
        // available() must hold before anything else is tried.
        QVERIFY(KeyringPasswordSource::available());
        {
            // One instance remembers and a separate instance reads back. The lookup uses lower
            // case, so the entry lives in the keyring, not in the object, and serial case does not
            // matter.
            KeyringPasswordSource ring;
            ring.remember(QStringLiteral("ABC123"), QStringLiteral("segredo com espaço"));
            QCOMPARE(KeyringPasswordSource().password({ QStringLiteral("abc123"), {}, false }).value(),
                     QStringLiteral("segredo com espaço"));
            ring.forget(QStringLiteral("ABC123"));
            // After forget() a new instance finds nothing.
            QVERIFY(!KeyringPasswordSource().password({ QStringLiteral("ABC123"), {}, false }));
        }

        Settings::instance().setValue(QStringLiteral("certificates/use_keyring"), QStringLiteral("1"));
        {
            int asked = 0;
            // The prompt returns the test certificate's password. Import must prompt exactly once.
            // The inner scope destroys this source, so the next one starts with nothing in memory.
            auto first = std::make_shared<DefaultPasswordSource>([&](const PasswordRequest &) -> std::optional<QString> {
                ++asked;
                return QString::fromLatin1(test::kTestCertPassword);
            });
            QVERIFY(first->usesKeyring());
            QVERIFY(FolderCertificateStore(first).importPkcs12Asking(test::testCert(QStringLiteral("ecpf.pfx"))));
            QCOMPARE(asked, 1);
        }
        // A new session (new source, nothing in memory) finds it in the keyring and asks nothing.
        auto second
            = std::make_shared<DefaultPasswordSource>([](const PasswordRequest &) -> std::optional<QString> { return std::nullopt; });
        // This prompt never answers, so the load can only succeed through the keyring entry
        // written at import.
        FolderCertificateStore store(second);
        auto loaded = store.load(QStringLiteral("4D00000000000004"));
        QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error().fullText()));

        // Later loads take the password this session keeps and leave the keyring alone: an entry
        // dropped behind its back stays dropped.
        KeyringPasswordSource().forget(QStringLiteral("4D00000000000004"));
        // The load still succeeds after the keyring entry is removed, and the following check
        // shows the store did not write the entry back.
        QVERIFY(store.load(QStringLiteral("4D00000000000004")));
        QVERIFY(!KeyringPasswordSource().password({ QStringLiteral("4D00000000000004"), {}, false }));

        // Removing the certificate drops its password from the keyring too.
        QVERIFY(store.remove(QStringLiteral("4D00000000000004")));
        QVERIFY(!KeyringPasswordSource().password({ QStringLiteral("4D00000000000004"), {}, false }));

        // A token's PIN comes from the keyring only with "pkcs11/use_keyring" = 1.
        KeyringPasswordSource().remember(QStringLiteral("0AA6FFD20BF3C79B"), QStringLiteral("pin-no-chaveiro"));
        PasswordRequest pin { QStringLiteral("0AA6FFD20BF3C79B"), {}, false };
        pin.pin = true;
        // With pkcs11/use_keyring at "0", kept() returns empty even though the keyring holds an
        // entry for this serial. At "1" the entry is returned, marked Place::Keyring, with a
        // `where` naming "certificado/<serial>".
        Settings::instance().setValue(QStringLiteral("pkcs11/use_keyring"), QStringLiteral("0"));
        QVERIFY(!DefaultPasswordSource().kept(pin).value());
        Settings::instance().setValue(QStringLiteral("pkcs11/use_keyring"), QStringLiteral("1"));
        auto fromKeyring = DefaultPasswordSource().kept(pin);
        QVERIFY(fromKeyring && *fromKeyring);
        QCOMPARE((*fromKeyring)->value, QStringLiteral("pin-no-chaveiro"));
        QCOMPARE((*fromKeyring)->place, KeptSecret::Place::Keyring);
        QVERIFY((*fromKeyring)->where.contains(QLatin1String("certificado/0AA6FFD20BF3C79B")));
        // The entry is deleted so the PIN does not outlive the test in the keyring.
        KeyringPasswordSource().forget(QStringLiteral("0AA6FFD20BF3C79B"));
    }

    // Import, load, list and remove with a distinctive password; it must appear in no file of the
    // data folder, in the settings file, nor in anything the program printed.
    void passwordNeverLeaks()
    {
        // The secret is a distinctive byte string, so searching for it cannot match by chance.
        const QByteArray secret = "Kesta-Segredo-8c1f2e";
        QTemporaryDir tmp;
        const QString pfx = tmp.filePath(QStringLiteral("segredo.pfx"));
        // openssl builds a PKCS#12 file from the test key and certificate. Its password comes from
        // the PFXPW environment variable, which keeps it off the command line. The run must finish
        // within 20 seconds with exit code 0.
        QProcess make;
        make.setProcessChannelMode(QProcess::MergedChannels);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PFXPW"), QString::fromLatin1(secret));
        make.setProcessEnvironment(env);
        make.start(QStringLiteral("openssl"),
                   { QStringLiteral("pkcs12"), QStringLiteral("-export"), QStringLiteral("-legacy"), QStringLiteral("-inkey"),
                     test::testCert(QStringLiteral("ecnpj-renewed.key")), QStringLiteral("-in"),
                     test::testCert(QStringLiteral("ecnpj-renewed.crt")), QStringLiteral("-passout"), QStringLiteral("env:PFXPW"),
                     QStringLiteral("-out"), pfx });
        QVERIFY(make.waitForFinished(20000));
        QCOMPARE(make.exitCode(), 0);

        // A QtMessageHandler must be a plain function pointer, so the lambda cannot capture. The
        // buffer is a static that it reaches directly, and it is cleared first. Every Qt message
        // is appended to it.
        static QByteArray captured;
        captured.clear();
        const QtMessageHandler previous
            = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &msg) { captured += msg.toUtf8() + '\n'; });
        Settings::instance().setValue(QStringLiteral("certificates/use_keyring"), QStringLiteral("1"));
        {
            auto source = std::make_shared<DefaultPasswordSource>([&](const PasswordRequest &r) -> std::optional<QString> {
                // The first prompt returns a wrong value and only the retry gives the secret. The
                // import therefore goes through a failed attempt, and whatever that path logs is
                // captured too.
                return r.retry ? QString::fromLatin1(secret) : QStringLiteral("tentativa errada");
            });
            FolderCertificateStore store(source);
            auto imported = store.importPkcs12Asking(pfx);
            QVERIFY(imported);
            // The subject, a failed import's error text and every line of Settings::describe() are
            // added, so all of them are checked for the secret.
            captured += imported->subject.toUtf8();
            FolderCertificateStore again(std::make_shared<DefaultPasswordSource>(
                [&](const PasswordRequest &) -> std::optional<QString> { return QString::fromLatin1(secret); }));
            auto loaded = again.load(imported->serial);
            QVERIFY(loaded);
            // importPkcs12 with the password "x" must fail. Its full error text is captured.
            auto bad = store.importPkcs12(pfx, QStringLiteral("x"));
            captured += bad.error().fullText().toUtf8();
            for (const QString &line : Settings::instance().describe())
                captured += line.toUtf8() + '\n';
        }
        // The previous handler is restored before the checks, so their output is not captured.
        qInstallMessageHandler(previous);

        // The secret is ASCII, so its UTF-16 form is exactly twice its size. Files are searched
        // for both encodings.
        const QByteArray utf16(reinterpret_cast<const char *>(QString::fromLatin1(secret).utf16()), secret.size() * 2);
        QStringList files { m_env->configFile() };
        QDirIterator it(m_env->dataDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        // At least the settings file plus the two files of the stored certificate must be
        // searched, so an empty folder cannot pass.
        QVERIFY(files.size() >= 3); // the settings file and the stored certificate's two files
        for (const QString &file : files) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray content = f.readAll();
            QVERIFY2(!content.contains(secret) && !content.contains(utf16), qPrintable(file));
        }
        QVERIFY(!captured.contains(secret));
    }
};

// Builds main() for this test without a GUI application.
QTEST_GUILESS_MAIN(TstPasswordSource)
#include "tst_passwordsource.moc"
