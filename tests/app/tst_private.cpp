// What the program writes is its user's alone: the data folder 0700, its files owner-only, the embedded
// database included, and no core dump that would carry a decrypted key or a password.
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"
#include "support/testcerts.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

using namespace kesta;
using namespace kesta::test;

namespace {

mode_t modeOf(const QString &path)
{
    struct stat st = {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 0777 : 0777;
}

// Every entry below `dir` (and `dir`) that group or others may use.
QStringList openToOthers(const QString &dir)
{
    QStringList open;
    if (modeOf(dir) & 077)
        open << dir;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (modeOf(path) & 077)
            open << QStringLiteral("%1 %2").arg(path).arg(modeOf(path), 0, 8);
    }
    return open;
}

} // namespace

class TestPrivate : public QObject
{
    Q_OBJECT

private slots:
    void dataFolderIsPrivate_data()
    {
        QTest::addColumn<bool>("olderVersion");
        QTest::newRow("new data folder") << false;
        QTest::newRow("folder and database of an older version") << true;
    }

    void dataFolderIsPrivate()
    {
        QFETCH(bool, olderVersion);
        if (!qEnvironmentVariable("KESTA_TEST_FB_SERVER").isEmpty())
            QSKIP("the embedded database file only");
        TestEnv env;
        // Files made the way an older version made them: 0755 folder, 0660 database.
        if (olderVersion) {
            QVERIFY(QDir().mkpath(env.dataDir()));
            ::chmod(QFile::encodeName(env.dataDir()).constData(), 0755);
            QCOMPARE(runCli({QStringLiteral("db"), QStringLiteral("upgrade")}).code, 0);
            ::chmod(QFile::encodeName(env.dataDir()).constData(), 0755);
            ::chmod(QFile::encodeName(QDir(env.dataDir()).filePath(QStringLiteral("KESTA.fdb"))).constData(), 0660);
        } else {
            QVERIFY(QDir(env.dataDir()).removeRecursively());
        }
        const CliRun up = runCli({QStringLiteral("db"), QStringLiteral("upgrade")});
        QVERIFY2(up.code == 0, qPrintable(up.out + up.err));
        {
            auto dm = db::DmNota::create({QDir(env.dataDir()).filePath(QStringLiteral("KESTA.fdb")), QStringLiteral("SYSDBA"), QString()});
            QVERIFY(dm.ok());
            QVERIFY(DbFixture::addRecipient(dm.value()->connection(), 11444777000161, QStringLiteral("CLIENTE EXEMPLO SA")).ok());
        }
        const QString xml = env.path(QStringLiteral("nota.xml"));
        QFile file(xml);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(nfeFile(NFeRecipe()));
        file.close();
        const CliRun imported = runCli({QStringLiteral("importar"), xml});
        QVERIFY2(imported.code == 0, qPrintable(imported.out + imported.err));

        QCOMPARE(modeOf(env.dataDir()), mode_t(0700));
        QCOMPARE(modeOf(QDir(env.dataDir()).filePath(QStringLiteral("KESTA.fdb"))), mode_t(0600));
        QVERIFY(QFileInfo::exists(QDir(env.dataDir()).filePath(QStringLiteral("Arquivos_de_Notas"))));
        const QStringList open = openToOthers(env.dataDir());
        QVERIFY2(open.isEmpty(), qPrintable(open.join(QLatin1Char('\n'))));
    }

    // A core dump of a process that holds a password (here: waiting for the rest of one on its input)
    // is not written. Where this machine writes no core files at all, there is nothing to show.
    void noCoreDump()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto coreFiles = [&dir] { return QDir(dir.path()).entryList({QStringLiteral("core*")}, QDir::Files); };
        {
            QProcess probe;
            probe.setWorkingDirectory(dir.path());
            probe.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -c unlimited 2>/dev/null; kill -QUIT $$")});
            probe.waitForFinished();
        }
        if (coreFiles().isEmpty())
            QSKIP("this machine writes no core files (core_pattern, limits or a container)");
        for (const QString &f : coreFiles())
            QFile::remove(QDir(dir.path()).filePath(f));

        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -c unlimited 2>/dev/null; exec \"$0\" certificados importar \"$1\""),
                                           cliPath(), testCert(QStringLiteral("ecnpj.pfx"))});
        QVERIFY(p.waitForStarted());
        p.write("12"); // half a password, no end of line: it waits for the rest
        QTest::qWait(1500);
        QCOMPARE(p.state(), QProcess::Running);
        ::kill(pid_t(p.processId()), SIGQUIT);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(coreFiles(), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestPrivate)
#include "tst_private.moc"
