/*
 * Checks that a SingleInstance lock, keyed by an executable path and a user, lets only the first
 * holder run and has later copies ask that holder to raise itself. Later copies are separate runs
 * of a helper program, started with an identity path and a mode. The tests expect exit code 3 from
 * a refused copy and 0 from one that ran. Each identity is a path in one temporary folder, so
 * different tests do not share a lock. While a helper runs, this process keeps handling events, so
 * its own SingleInstance can answer the helper.
 */
#include "ui/singleinstance.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using kesta::ui::SingleInstance;

class TestSingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void keyDependsOnPathAndUser();
    void laterCopyIsRefusedAndRaisesFirst();
    void copyOfAnotherExecutableRuns();
    void crashedCopyLeavesNothingBehind();
    void restartedCopyWaitsForTheEndingOne();
    void runningCopiesCountsLiveHolders();

private:
    // Runs the helper without blocking this process's event loop (the first copy must answer).
    int runHelper(const QString &identity, const QStringList &args, QProcess::ExitStatus *status = nullptr, QByteArray *out = nullptr);
    // Each name gives its own key: "a/kesta" and "c/kesta" count as two executables.
    QString identity(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    // Path of the helper program, expected beside this test's executable.
    QString m_helper;
};

void TestSingleInstance::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_helper = QCoreApplication::applicationDirPath() + QStringLiteral("/singleinstance_helper");
    // On failure the message shows the path that was looked for.
    QVERIFY2(QFileInfo(m_helper).isExecutable(), qPrintable(m_helper));
}

// Returns -1 when the helper does not start within 5 s and -2 when it does not end within 15 s.
// Otherwise it returns the exit code and fills status and out, if given.
int TestSingleInstance::runHelper(const QString &ident, const QStringList &args, QProcess::ExitStatus *status, QByteArray *out)
{
    QProcess p;
    // The helper's errors go to the test log, and its standard output stays readable for out.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The spy exists before start, so a helper that ends at once is still caught.
    QSignalSpy finished(&p, &QProcess::finished);
    p.start(m_helper, QStringList{ident} + args);
    if (!p.waitForStarted(5000))
        return -1;
    if (!finished.wait(15000))
        return -2;
    if (status)
        *status = p.exitStatus();
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode();
}

void TestSingleInstance::keyDependsOnPathAndUser()
{
    // The path is normalised before hashing: "bin/../bin" gives the same key. Another folder or
    // another user gives a different one.
    const QString a = SingleInstance::keyFor(QStringLiteral("/opt/kesta/bin/kesta"), QStringLiteral("1000"));
    QCOMPARE(SingleInstance::keyFor(QStringLiteral("/opt/kesta/bin/../bin/kesta"), QStringLiteral("1000")), a);
    QVERIFY(SingleInstance::keyFor(QStringLiteral("/opt/kesta2/bin/kesta"), QStringLiteral("1000")) != a);
    QVERIFY(SingleInstance::keyFor(QStringLiteral("/opt/kesta/bin/kesta"), QStringLiteral("1001")) != a);
    QVERIFY(a.startsWith(QStringLiteral("kesta-")));
}

void TestSingleInstance::laterCopyIsRefusedAndRaisesFirst()
{
    SingleInstance first(identity(QStringLiteral("a/kesta")));
    // False means no other holder was found, so this object took the lock and is primary.
    QVERIFY(!first.ActivatePreviousInstance());
    QVERIFY(first.isPrimary());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);

    // The refused copy exits 3. The spy's wait keeps events flowing, so the activation reaches
    // first before runHelper returns.
    QCOMPARE(runHelper(identity(QStringLiteral("a/kesta")), {QStringLiteral("try")}), 3);
    QCOMPARE(raised.size(), 1);

    // A second refused copy asks again; the first copy stays the only one.
    QCOMPARE(runHelper(identity(QStringLiteral("a/kesta")), {QStringLiteral("try")}), 3);
    QCOMPARE(raised.size(), 2);
    QVERIFY(first.isPrimary());

    // Once the first copy has ended, a new copy runs.
    first.release();
    // release() frees the lock, so the same identity now runs and exits 0.
    QCOMPARE(runHelper(identity(QStringLiteral("a/kesta")), {QStringLiteral("try")}), 0);
}

void TestSingleInstance::copyOfAnotherExecutableRuns()
{
    SingleInstance first(identity(QStringLiteral("b/kesta")));
    QVERIFY(!first.ActivatePreviousInstance());
    QSignalSpy raised(&first, &SingleInstance::activationRequested);
    // Another folder means another key: the helper runs, and first hears nothing.
    QCOMPARE(runHelper(identity(QStringLiteral("c/kesta")), {QStringLiteral("try")}), 0);
    QCOMPARE(raised.size(), 0);
}

void TestSingleInstance::crashedCopyLeavesNothingBehind()
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    QByteArray out;
    // In "crash" mode the helper takes the lock, prints "locked" and dies, so nothing releases its
    // file.
    runHelper(identity(QStringLiteral("d/kesta")), {QStringLiteral("crash")}, &status, &out);
    QCOMPARE(out.trimmed(), QByteArray("locked"));
    QCOMPARE(status, QProcess::CrashExit);

    SingleInstance next(identity(QStringLiteral("d/kesta")));
    QVERIFY(QFileInfo::exists(next.lockFilePath())); // the dead copy's file is still there...
    QVERIFY(!next.ActivatePreviousInstance());       // ...and does not block
    QVERIFY(next.isPrimary());
    QSignalSpy raised(&next, &SingleInstance::activationRequested);
    // The survivor of the crash now refuses copies and is raised like any first copy.
    QCOMPARE(runHelper(identity(QStringLiteral("d/kesta")), {QStringLiteral("try")}), 3);
    QCOMPARE(raised.size(), 1);
}

void TestSingleInstance::restartedCopyWaitsForTheEndingOne()
{
    SingleInstance ending(identity(QStringLiteral("e/kesta")));
    QVERIFY(!ending.ActivatePreviousInstance());
    // The release comes 400 ms into the helper's run. The timer fires only because runHelper keeps
    // the event loop going. Given 5000, the helper is expected to wait out the release and run (0)
    // rather than be refused.
    QTimer::singleShot(400, this, [&ending] { ending.release(); });
    QCOMPARE(runHelper(identity(QStringLiteral("e/kesta")), {QStringLiteral("try"), QStringLiteral("5000")}), 0);
}

// The update counts the copies this user runs over every data folder: live holders of a lock, each
// process once; a crashed copy's leftover file does not count.
void TestSingleInstance::runningCopiesCountsLiveHolders()
{
    QTemporaryDir runtime; // a lock folder of its own: other tests' copies do not count here
    // Owner-only permissions, as an XDG runtime folder is expected to have.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    // Puts the old value back on every way out, including a failed check that returns early.
    auto restore = qScopeGuard([&] { qputenv("XDG_RUNTIME_DIR", oldRuntime); });

    QCOMPARE(SingleInstance::runningCopies(), 0);
    SingleInstance self(identity(QStringLiteral("c1/kesta")));
    QVERIFY(!self.ActivatePreviousInstance());
    QCOMPARE(SingleInstance::runningCopies(), 1);

    QByteArray out;
    QProcess::ExitStatus status;
    // A different identity is not refused, and the crash leaves a file whose holder is dead.
    QVERIFY(runHelper(identity(QStringLiteral("c2/kesta")), {QStringLiteral("crash")}, &status, &out) != 3);
    QCOMPARE(SingleInstance::runningCopies(), 1);

    QProcess holder;
    // In "hold" mode the helper writes a line once it holds the lock. Closing its standard input
    // is what ends it here.
    holder.start(m_helper, {identity(QStringLiteral("c3/kesta")), QStringLiteral("hold")});
    QVERIFY(holder.waitForStarted(5000));
    QTRY_VERIFY(holder.canReadLine());
    // Two counts: this process and the holder.
    QCOMPARE(SingleInstance::runningCopies(), 2);
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(5000));
    QCOMPARE(SingleInstance::runningCopies(), 1);
}

// Runs with a QCoreApplication: no display is needed.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
