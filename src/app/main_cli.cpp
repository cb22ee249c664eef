#include "cli/commands.h"

#include "common/qttranslations.h"
#include "common/secrets.h"
#include "common/stopsignal.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstring>
#include <memory>

#include <cstdio>
#include <sys/stat.h>

using namespace kesta;

int main(int argc, char *argv[])
{
    // Before any thread exists: SIGINT and SIGTERM end the running command between two steps of work
    // (a batch of the import, a request of the download), never halfway through one.
    // Decrypted keys and passwords live in this process: no core dump, and files owner-only.
    secrets::keepOutOfCoreDumps();
    ::umask(077);
    stop::takeOverSignals();
    // Painting the DANFE needs fonts, so the commands that do run a QGuiApplication, always on the offscreen
    // platform: no display is needed, and Qt Widgets are never linked.
    std::unique_ptr<QCoreApplication> application;
    bool paintsDanfe = argc > 1 && std::strcmp(argv[1], "danfe") == 0;
    for (int i = 2; argc > 1 && std::strcmp(argv[1], "email") == 0 && i < argc; ++i)
        paintsDanfe = paintsDanfe || std::strcmp(argv[i], "--danfe") == 0; // the DANFE attached to a mail
    for (int i = 2; argc > 1 && std::strcmp(argv[1], "exportar") == 0 && i < argc; ++i)
        paintsDanfe = paintsDanfe || std::strcmp(argv[i], "--pdf") == 0; // the DANFEs in the export
    if (paintsDanfe) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The platform's notes (a missing XDG_RUNTIME_DIR on a server, fonts) are not the command's
        // messages: stderr keeps one line per failed note.
        if (qEnvironmentVariableIsEmpty("KESTA_DEBUG")) {
            qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &message) {
                if (type == QtCriticalMsg || type == QtFatalMsg)
                    std::fprintf(stderr, "kesta-cli: %s\n", qPrintable(message));
            });
        }
        application = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        application = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("kesta"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTA_VERSION));
    // Qt's own texts in Portuguese as in the program (the messages Qt itself may write).
    qttranslations::install();

    QTextStream out(stdout);
    QTextStream err(stderr);
    cli::Io io{out, err};

    const int rc = cli::runCommandLine(app.arguments().mid(1), io);
    if (stop::stopRequested()) {
        err << "kesta-cli: interrompido pelo sinal " << stop::signalNumber() << "\n";
        out.flush();
        err.flush();
        return stop::exitCode();
    }
    out.flush();
    err.flush();
    return rc;
}
