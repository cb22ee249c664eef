// The desktop program: single-instance check, style, data module, start window, then the main window
// or, for an old database, the upgrade window.

#include "app/bootstrap.h"

#include "common/paths.h"
#include "common/qttranslations.h"
#include "common/settings.h"
#include "common/secrets.h"
#include "common/stopsignal.h"
#include "database/dmnota.h"
#include "ui/appstyle.h"
#include "ui/appcontext.h"
#include "ui/mainwindow.h"
#include "ui/mainwiring.h"
#include "ui/messagebox.h"
#include "ui/singleinstance.h"
#include "ui/startwindow.h"
#include "ui/upgradewindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QStyleFactory>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <memory>

using namespace kesta;

namespace {

// How long a copy started by the upgrade's restart waits for the ending copy to let go.
constexpr int kRestartWaitMs = 10000;

// Benchmarks and start-up tests: KESTA_REPORT_SHOWN makes the program say when its main window is on
// screen, then end. "1" prints "shown" on standard output; any other value names a file to which the
// line "shown" is appended (a copy started by the upgrade's restart has no pipe to its caller).
void reportShown(ui::TKESTA_PRINCIPAL &window)
{
    const QString target = qEnvironmentVariable("KESTA_REPORT_SHOWN");
    if (target.isEmpty())
        return;
    QTimer::singleShot(0, &window, [target] {
        if (target == QLatin1String("1")) {
            std::fputs("shown\n", stdout);
            std::fflush(stdout);
        } else {
            QFile f(target);
            if (f.open(QIODevice::WriteOnly | QIODevice::Append))
                f.write("shown\n");
        }
        // KESTA_REPORT_SHOWN_STAY keeps the program running after the line (tests that stop it themselves).
        if (qEnvironmentVariableIsEmpty("KESTA_REPORT_SHOWN_STAY"))
            QCoreApplication::exit(0);
    });
}

// A stop request (SIGINT, SIGTERM) closes the windows as the user would and ends the event loops,
// nested ones (a dialog's) included; main() then lets go of the database and the instance record.
void closeOnStop()
{
    QApplication::closeAllWindows();
    QCoreApplication::exit(stop::exitCode());
}

// Start-up tests run the program itself: with KESTA_TEST_MESSAGEBOX_LOG set no box is shown; each one
// is answered with its default and its title and text are appended to that file when the program ends.
class MessageBoxLog
{
public:
    MessageBoxLog() : m_path(qEnvironmentVariable("KESTA_TEST_MESSAGEBOX_LOG"))
    {
        if (!m_path.isEmpty())
            ui::MessageBox::setTestMode(true);
    }
    ~MessageBoxLog()
    {
        if (m_path.isEmpty())
            return;
        QFile f(m_path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
            return;
        for (const ui::MessageBox::Asked &a : ui::MessageBox::asked())
            f.write((a.title + QLatin1Char('|') + QString(a.text).replace(QLatin1Char('\n'), QLatin1String("\\n")) + QLatin1Char('\n')).toUtf8());
    }

private:
    QString m_path;
};

// Answers --version and --help before anything needs a display.
bool answeredWithoutWindow(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("kesta %s\n", qPrintable(ui::fileVersion()));
            return true;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("KESTA - Visualizador de NF-e %s\n\n"
                        "Uso: kesta [--version | --help]\n\n"
                        "Abre o programa na pasta de dados (KESTA_HOME, padrão ~/.local/share/kesta).\n"
                        "Uma cópia por pasta de dados: abrir de novo traz a janela aberta para a frente.\n"
                        "Sem janela (servidores, agendamentos): kesta-cli --help.\n"
                        "Manual: F1 no programa.\n",
                        qPrintable(ui::fileVersion()));
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    if (answeredWithoutWindow(argc, argv))
        return 0;
    // Decrypted keys and passwords live in this process: no core dump, and files owner-only.
    secrets::keepOutOfCoreDumps();
    ::umask(077);
    // Before any thread exists (the handler runs on a thread of its own and hands over to the event loop).
    stop::takeOverSignals([](int) {
        if (QCoreApplication *instance = QCoreApplication::instance())
            QMetaObject::invokeMethod(instance, closeOnStop, Qt::QueuedConnection);
    });
    // The portal window's embedded browser shares the GUI's OpenGL contexts (set before the application).
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const MessageBoxLog boxLog;
    QCoreApplication::setApplicationName(QStringLiteral("kesta"));
    QCoreApplication::setApplicationVersion(ui::fileVersion());
    // Dates, numbers and the widgets' own texts in the program's pt-BR forms, whatever the system locale.
    QLocale::setDefault(QLocale(QLocale::Portuguese, QLocale::Brazil));
    // The standard dialogs' own texts (Sim/Não/Cancelar, the file dialog) in Portuguese too.
    qttranslations::install();

    const QStringList args = QCoreApplication::arguments();
    const bool restarted = args.contains(QStringLiteral("--restarted"));

    // 1. One copy per data folder and user; a later copy on the same folder brings the first to the
    // front and ends. The folder is made first so its path has one canonical form.
    QDir().mkpath(paths::dataDir());
    ui::SingleInstance instance(paths::dataDir());
    if (instance.ActivatePreviousInstance(restarted ? kRestartWaitMs : 0))
        return 0;

    // 2. The visual style; the program goes on without it.
    if (!QApplication::setStyle(QStringLiteral("Fusion")))
        ui::MessageBox::warning(nullptr, ui::applicationTitle(), QStringLiteral("Não foi possível aplicar o estilo visual \"Fusion\"."));

    // 3. The title (every window takes it from ui::applicationTitle()).
    const QString title = ui::applicationTitle();

    // 4-5. The data module opens the database; without it there is nothing to show.
    auto dm = app::openDataModule();
    if (!dm) {
        ui::MessageBox::critical(nullptr, title, dm.error().fullText());
        return 1;
    }
    db::DmNota::setInstance(dm->get());

    // 6. The start window.
    auto *sobre = new ui::TKESTACON_SOBRE;
    sobre->setAttribute(Qt::WA_DeleteOnClose);
    sobre->setSplash(true);
    QObject::connect(&instance, &ui::SingleInstance::activationRequested, sobre, [sobre] { ui::bringToFront(sobre); });
    // A stop that came before the event loop could take it.
    if (stop::stopRequested())
        return stop::exitCode();
    if (sobre->runModal() != QDialog::Accepted || stop::stopRequested())
        return stop::exitCode();

    // 7-8. The main window, or the upgrade of an old database.
    int code = 0;
    if (dm.value()->PodeExecutar()) {
        ui::AppContext context(*dm.value());
        ui::TKESTA_PRINCIPAL window;
        ui::wireMainWindow(window, context);
        QObject::connect(&instance, &ui::SingleInstance::activationRequested, &window, [&window] { ui::bringToFront(&window); });
        window.show();
        // The portal window is made on its first use (its browser costs memory and reaches the
        // portal), then kept prepared (ui/portalwindow).
        reportShown(window);
        code = app.exec();
    } else {
        ui::TfrmAtualizaBD upgrade;
        if (!upgrade.isConnected())
            return 1;
        upgrade.setRestart([&instance] {
            // Let go of the instance record first, so the new copy is not refused.
            instance.release();
            QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("--restarted")});
            QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
        upgrade.Automatic = true;
        QObject::connect(&instance, &ui::SingleInstance::activationRequested, &upgrade, [&upgrade] { ui::bringToFront(&upgrade); });
        upgrade.show();
        code = app.exec();
    }
    db::DmNota::setInstance(nullptr);
    return stop::stopRequested() ? stop::exitCode() : code;
}
