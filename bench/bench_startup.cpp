// Start-up time of the desktop program: from starting the process to its main window on screen, with
// the start window's two seconds taken out (KESTA_SPLASH_MS=0). The baseline is the same executable
// answering --version (process start, libraries, QApplication), measured in the same run.
// Target: the main window within 300 ms.

#include "database/dmnota.h"
#include "database/schema.h"
#include "database/upgrader.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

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
    return 0;
}
