// Start-up time of the desktop program: from starting the process to its main window on screen, with
// the start window's two seconds taken out (KESTA_SPLASH_MS=0). The baseline is the same executable
// answering --version (process start, libraries, QApplication), measured in the same run.
// Target: the main window within 300 ms.
// Then the resident memory of the program with its main window up: the process (VmRSS) and its child
// processes (an embedded browser's, were one started), read a while after the window is shown, so that
// whatever start-up leaves for the event loop has run. Target: at most 120 MB.

#include "database/dmnota.h"
#include "database/schema.h"
#include "database/upgrader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

QString kestaPath()
{
    const QString env = qEnvironmentVariable("KESTA_BIN");
    return env.isEmpty() ? QStringLiteral(KESTA_GUI_PATH) : env;
}

// Milliseconds from start() until the program prints "shown" (or ends, for --version); -1 on failure.
double runOnce(const QProcessEnvironment &env, const QStringList &args, bool waitShown)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer t;
    t.start();
    p.start(kestaPath(), args);
    if (!p.waitForStarted(10000))
        return -1;
    double ms = -1;
    if (waitShown) {
        QByteArray out;
        while (!out.contains("shown") && p.waitForReadyRead(20000))
            out += p.readAllStandardOutput();
        if (out.contains("shown"))
            ms = t.nsecsElapsed() / 1e6;
        p.waitForFinished(10000);
    } else {
        if (p.waitForFinished(10000) && p.exitCode() == 0)
            ms = t.nsecsElapsed() / 1e6;
    }
    if (p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(2000);
    }
    return ms;
}

// The resident set of a process in kB (VmRSS), 0 when it cannot be read.
qint64 residentKb(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// The resident sets of the processes descended from pid, in kB, and how many there are.
std::pair<qint64, int> descendantsKb(qint64 pid)
{
    QHash<qint64, qint64> parent;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = entry.toLongLong(&number);
        if (!number)
            continue;
        QFile f(QStringLiteral("/proc/%1/stat").arg(id));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray stat = f.readAll();
        const QList<QByteArray> rest = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (rest.size() > 1)
            parent.insert(id, rest.at(1).toLongLong());
    }
    qint64 kb = 0;
    int count = 0;
    for (auto it = parent.cbegin(); it != parent.cend(); ++it) {
        for (qint64 up = it.value(); up > 1; up = parent.value(up, 0)) {
            if (up == pid) {
                kb += residentKb(it.key());
                ++count;
                break;
            }
        }
    }
    return {kb, count};
}

struct Memory
{
    double ownMb = -1;
    double childrenMb = 0;
    int children = 0;
};

// Starts the program, waits for its main window and settleMs more, and reads its memory.
Memory memoryAfterStart(QProcessEnvironment env, int settleMs)
{
    env.insert(QStringLiteral("KESTA_REPORT_SHOWN_STAY"), QStringLiteral("1"));
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(kestaPath(), {});
    Memory m;
    if (!p.waitForStarted(10000))
        return m;
    QByteArray out;
    while (!out.contains("shown") && p.waitForReadyRead(20000))
        out += p.readAllStandardOutput();
    if (out.contains("shown")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        m.ownMb = residentKb(p.processId()) / 1024.0;
        const auto [kb, count] = descendantsKb(p.processId());
        m.childrenMb = kb / 1024.0;
        m.children = count;
    }
    ::kill(pid_t(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(2000);
    }
    return m;
}

double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? -1 : v.at(v.size() / 2);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(3, atoi(argv[1])) : 15;

    QTemporaryDir root;
    const QString data = QDir(root.path()).filePath(QStringLiteral("data"));
    QDir().mkpath(data);
    qputenv("KESTA_HOME", data.toUtf8());
    qputenv("KESTA_CONFIG", QDir(root.path()).filePath(QStringLiteral("kesta.conf")).toUtf8());

    // A database at the current version, so every run opens the main window.
    {
        const kesta::db::ConnectionParams params{QDir(data).filePath(QStringLiteral("KESTA.fdb")), QStringLiteral("SYSDBA"), QString()};
        auto dm = kesta::db::DmNota::create(params);
        if (!dm) {
            std::fprintf(stderr, "database: %s\n", qPrintable(dm.error().fullText()));
            return 1;
        }
        dm->reset();
        auto up = kesta::db::Upgrader::connect(params);
        if (!up) {
            std::fprintf(stderr, "upgrade: %s\n", qPrintable(up.error().fullText()));
            return 1;
        }
        up.value()->run(up.value()->readVersion(), [](const QString &) {});
        if (!up.value()->errors().isEmpty()) {
            std::fprintf(stderr, "upgrade failed\n");
            return 1;
        }
    }

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTA_SPLASH_MS"), QStringLiteral("0"));
    env.insert(QStringLiteral("KESTA_REPORT_SHOWN"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A browser started at start-up would start here too (as root it needs this), and would reach a
    // closed local port, never the real portal.
    if (::geteuid() == 0 && !env.contains(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX")))
        env.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    if (!env.contains(QStringLiteral("KESTA_PORTAL_HOST")))
        env.insert(QStringLiteral("KESTA_PORTAL_HOST"), QStringLiteral("127.0.0.1:9"));

    // Warm the file cache once for each kind of run.
    runOnce(env, {QStringLiteral("--version")}, false);
    runOnce(env, {}, true);

    QList<double> base, shown;
    for (int i = 0; i < runs; ++i) {
        const double b = runOnce(env, {QStringLiteral("--version")}, false);
        const double s = runOnce(env, {}, true);
        if (b < 0 || s < 0) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        base << b;
        shown << s;
    }
    const double mb = median(base), ms = median(shown);
    std::printf("startup: %d runs, median process start to main window shown = %.1f ms (target <= 300 ms)\n", runs, ms);
    std::printf("startup: baseline (kesta --version) = %.1f ms; ratio shown/baseline = %.2f; beyond baseline = %.1f ms\n", mb,
                ms / mb, ms - mb);
    std::printf("startup: %s\n", ms <= 300 ? "OK" : "ABOVE TARGET");

    // Memory: the median of three starts, each read 3 s after the main window is shown.
    QList<double> own, total;
    int children = 0;
    for (int i = 0; i < 3; ++i) {
        const Memory m = memoryAfterStart(env, 3000);
        if (m.ownMb < 0) {
            std::fprintf(stderr, "memory run %d failed\n", i);
            return 1;
        }
        own << m.ownMb;
        total << m.ownMb + m.childrenMb;
        children = std::max(children, m.children);
    }
    const double rss = median(own), all = median(total);
    std::printf("startup memory: main window up, resident = %.1f MB (target <= 120 MB); with %d child process(es) = %.1f MB\n", rss,
                children, all);
    std::printf("startup memory: %s\n", all <= 120 ? "OK" : "ABOVE TARGET");
    return 0;
}
