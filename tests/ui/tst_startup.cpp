// Runs the desktop program itself through its start-up paths.
#include "support/dbfixture.h"
#include "support/portalstandin.h"
#include "support/testcerts.h"

#include "database/connection.h"
#include "ui/singleinstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace {

QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The processes whose parent is pid (the embedded browser's helpers, were it started).
QStringList childProcesses(qint64 pid)
{
    QStringList children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        // pid (comm) state ppid ...: the name may hold blanks, so read after its closing bracket.
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1 && rest.at(1).toLongLong() == pid)
            children << QString::fromUtf8(stat.left(stat.lastIndexOf(')') + 1));
    }
    return children;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void freshDataFolderUpgradesAndRestartsIntoMainWindow();
    void currentDatabaseOpensMainWindow();
    void databaseErrorEndsWithoutWindow();
    void versionAndHelpWithoutDisplay();
    void oneCopyPerDataFolder();
    void startsWithoutThePortal();
    void signalClosesTheWindow_data();
    void signalClosesTheWindow();

private:
    // Starts kesta in the test's data folder; returns its exit code (-1 when it did not end).
    int run(kesta::test::TestEnv &env, const QMap<QString, QString> &extra = {});
    QString m_shown, m_boxes;
};

int TestStartup::run(kesta::test::TestEnv &env, const QMap<QString, QString> &extra)
{
    m_shown = env.path(QStringLiteral("shown.txt"));
    m_boxes = env.path(QStringLiteral("boxes.txt"));
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert(QStringLiteral("KESTA_SPLASH_MS"), QStringLiteral("0"));
    pe.insert(QStringLiteral("KESTA_REPORT_SHOWN"), m_shown);
    pe.insert(QStringLiteral("KESTA_TEST_MESSAGEBOX_LOG"), m_boxes);
    for (auto it = extra.begin(); it != extra.end(); ++it)
        pe.insert(it.key(), it.value());
    QProcess p;
    p.setProcessEnvironment(pe);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KESTA_GUI_PATH), {});
    // This process keeps handling events meanwhile (a copy it holds the folder for may call on it).
    const QDeadlineTimer deadline(60000);
    while (p.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents();
        p.waitForFinished(20);
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void TestStartup::freshDataFolderUpgradesAndRestartsIntoMainWindow()
{
    kesta::test::TestEnv env;
    // The first copy creates the database at 1000, upgrades it in automatic mode and starts a new copy
    // (which must not be refused), which opens the main window.
    QCOMPARE(run(env), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_shown), QStringLiteral("shown\n"), 60000);
    QCOMPARE(readAll(m_boxes), QString()); // no message in automatic mode

    auto c = kesta::db::Connection::open({QDir(env.dataDir()).filePath(QStringLiteral("KESTA.fdb")), QStringLiteral("SYSDBA"), QString()});
    QVERIFY2(c.ok(), c.ok() ? "" : qPrintable(c.error().fullText()));
    auto v = c.value()->scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'DB_VERSION'"));
    QVERIFY(v.ok());
    QCOMPARE(v->toString().trimmed(), QStringLiteral("1010"));
}

void TestStartup::currentDatabaseOpensMainWindow()
{
    kesta::test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    fx.closeDataModule();
    QCOMPARE(run(fx.env()), 0);
    QCOMPARE(readAll(m_shown), QStringLiteral("shown\n"));
    QCOMPARE(readAll(m_boxes), QString());
}

void TestStartup::databaseErrorEndsWithoutWindow()
{
    kesta::test::TestEnv env;
    QCOMPARE(run(env, {{QStringLiteral("KESTA_DATABASE"), env.path(QStringLiteral("sem-pasta/KESTA.fdb"))}}), 1);
    QCOMPARE(readAll(m_shown), QString());
    const QStringList boxes = readAll(m_boxes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().startsWith(QStringLiteral("KESTA - Visualizador de NF-e|")), qPrintable(boxes.first()));
    QVERIFY(boxes.first().size() > 30);
}

void TestStartup::versionAndHelpWithoutDisplay()
{
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        pe.remove(QString::fromLatin1(name));
    for (const QString &arg : {QStringLiteral("--version"), QStringLiteral("--help")}) {
        QProcess p;
        p.setProcessEnvironment(pe);
        p.start(QStringLiteral(KESTA_GUI_PATH), {arg});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.startsWith(arg == QLatin1String("--version") ? QStringLiteral("kesta 1.") : QStringLiteral("KESTA - Visualizador de NF-e")),
                 qPrintable(out + QString::fromUtf8(p.readAllStandardError())));
    }
}

// The single-instance key is the data folder: a copy on another folder starts, a second copy on the
// same folder raises the first one's window and ends.
void TestStartup::oneCopyPerDataFolder()
{
    kesta::test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    fx.closeDataModule();
    QTemporaryDir otherFolder;
    kesta::ui::SingleInstance other(otherFolder.path());
    QVERIFY(!other.ActivatePreviousInstance());
    QCOMPARE(run(fx.env()), 0);
    QCOMPARE(readAll(m_shown), QStringLiteral("shown\n"));

    kesta::ui::SingleInstance same(fx.env().dataDir());
    QVERIFY(!same.ActivatePreviousInstance());
    int raised = 0;
    connect(&same, &kesta::ui::SingleInstance::activationRequested, this, [&raised] { ++raised; });
    QFile::remove(m_shown);
    QCOMPARE(run(fx.env()), 0);
    QCOMPARE(readAll(m_shown), QString());
    QTRY_COMPARE(raised, 1);
}

// The main window comes up without the portal's browser: no request reaches the portal (a stand-in
// set as the portal counts none while the program runs) and no browser process is started.
void TestStartup::startsWithoutThePortal()
{
    kesta::test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    fx.closeDataModule();
    kesta::test::PortalStandIn portal;
    QVERIFY(portal.start());
    m_shown = fx.env().path(QStringLiteral("shown.txt"));
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert(QStringLiteral("KESTA_SPLASH_MS"), QStringLiteral("0"));
    pe.insert(QStringLiteral("KESTA_REPORT_SHOWN"), m_shown);
    pe.insert(QStringLiteral("KESTA_REPORT_SHOWN_STAY"), QStringLiteral("1"));
    pe.insert(QStringLiteral("KESTA_TEST_MESSAGEBOX_LOG"), fx.env().path(QStringLiteral("boxes.txt")));
    pe.insert(QStringLiteral("KESTA_PORTAL_HOST"), portal.host());
    pe.insert(QStringLiteral("KESTA_PORTAL_TRUSTED_CERT"), kesta::test::testCert(QStringLiteral("server.crt")));
    pe.insert(QStringLiteral("KESTA_UPDATE_URL"), QString());
    if (::geteuid() == 0)
        pe.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(pe);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KESTA_GUI_PATH), {});
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_shown), QStringLiteral("shown\n"), 60000);
    // A page prepared at start-up was asked for well within this.
    QTest::qWait(3000);
    const QStringList children = childProcesses(p.processId());
    const QByteArray log = portal.log();
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished();
    }
    QVERIFY2(log.isEmpty(), log.constData());
    QVERIFY2(children.isEmpty(), qPrintable(children.join(QLatin1Char(' '))));
}

void TestStartup::signalClosesTheWindow_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// SIGTERM and SIGINT close the main window as the user would: the program ends within two seconds with
// 128 + the signal, lets go of its instance record (a new copy starts) and leaves the database usable.
void TestStartup::signalClosesTheWindow()
{
    QFETCH(int, sig);
    kesta::test::DbFixture fx;
    KESTA_REQUIRE_DB(fx);
    fx.closeDataModule();
    m_shown = fx.env().path(QStringLiteral("shown.txt"));
    m_boxes = fx.env().path(QStringLiteral("boxes.txt"));
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    pe.insert(QStringLiteral("KESTA_SPLASH_MS"), QStringLiteral("0"));
    pe.insert(QStringLiteral("KESTA_REPORT_SHOWN"), m_shown);
    pe.insert(QStringLiteral("KESTA_REPORT_SHOWN_STAY"), QStringLiteral("1"));
    pe.insert(QStringLiteral("KESTA_TEST_MESSAGEBOX_LOG"), m_boxes);
    QProcess p;
    p.setProcessEnvironment(pe);
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(QStringLiteral(KESTA_GUI_PATH), {});
    QTRY_COMPARE_WITH_TIMEOUT(readAll(m_shown), QStringLiteral("shown\n"), 60000);
    QTest::qWait(300); // the database is in use by the window's own queries by now

    QElapsedTimer t;
    t.start();
    ::kill(pid_t(p.processId()), sig);
    const bool ended = p.waitForFinished(2000);
    if (!ended) {
        p.kill();
        p.waitForFinished();
    }
    QVERIFY2(ended, qPrintable(QStringLiteral("still running %1 ms after the signal").arg(t.elapsed())));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 128 + sig);
    QCOMPARE(readAll(m_boxes), QString());

    QFile::remove(m_shown);
    QCOMPARE(run(fx.env()), 0);
    QCOMPARE(readAll(m_shown), QStringLiteral("shown\n"));
    auto c = kesta::db::Connection::open(fx.params());
    QVERIFY(c.ok());
    QVERIFY(c.value()->scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA")).ok());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
