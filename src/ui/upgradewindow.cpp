/*
 * Builds the database upgrade dialog, opens its own upgrade connection in the constructor, and
 * drives one run from the first show to the end of the program. showEvent calls FormShow once,
 * which reads the stored data version and either ends at once (code 1 with no connection, code 0
 * when no conversion line applies) or shows the pending conversion. FormActivate then starts
 * AtualizarClick on its own when Automatic is set. AtualizarClick runs the upgrade with each log
 * line appended to Status, then either restarts through m_restart or writes the error file and
 * quits through finish. m_ending is the shared flag that stops every later step once the window
 * has decided to end, and setRestart and setQuit replace the endings before the window is shown.
 */
#include "ui/upgradewindow.h"

#include "ui/appstyle.h"
#include "ui/messagebox.h"

#include "common/paths.h"
#include "database/connection.h"
#include "database/upgrader.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace kesta::ui {

// The widgets are built before the connection is tried, so the window is complete either way; a
// failed connector only leaves m_upgrader null, which FormShow turns into exit code 1.
TfrmAtualizaBD::TfrmAtualizaBD(Connector connector, QWidget *parent)
    : QDialog(parent)
    , m_errorFolder(paths::dataDir())
{
    setObjectName(QStringLiteral("frmAtualizaBD"));
    setWindowTitle(QStringLiteral("Atualizador de Bancos de Dados "));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    applyLightBlue(this);

    auto *heading = new QLabel(QStringLiteral("Status da Conversão:"), this);
    heading->setObjectName(QStringLiteral("lbStatusConversao"));
    QFont hf = heading->font();
    hf.setBold(true);
    heading->setFont(hf);

    lbBanco = new QLabel(this);
    lbBanco->setObjectName(QStringLiteral("lbBanco"));
    lbBanco->setTextFormat(Qt::PlainText);

    Status = new QPlainTextEdit(this);
    Status->setObjectName(QStringLiteral("Status"));
    Status->setReadOnly(true);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The fallback families and the TypeWriter hint ask for a fixed-pitch face, so the upgrade log
    // keeps its columns.
    if (!QFontInfo(fixed).fixedPitch()) {
        // Some platforms (offscreen, minimal desktops) answer a proportional font here.
        fixed.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Mono"), QStringLiteral("monospace")});
        fixed.setStyleHint(QFont::TypeWriter);
        fixed.setFixedPitch(true);
    }
    Status->setFont(fixed);
    Status->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // With no wrapping and the bar always shown, each progress line stays on one row and long
    // lines scroll sideways.
    Status->setLineWrapMode(QPlainTextEdit::NoWrap);

    lbConversao = new QLabel(this);
    lbConversao->setObjectName(QStringLiteral("lbConversao"));

    btnAtualizar = new QPushButton(QStringLiteral("Atualizar"), this);
    btnAtualizar->setObjectName(QStringLiteral("btnAtualizar"));
    connect(btnAtualizar, &QPushButton::clicked, this, &TfrmAtualizaBD::AtualizarClick);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(lbBanco);
    layout->addWidget(Status, 1);
    layout->addWidget(lbConversao);
    layout->addWidget(btnAtualizar, 0, Qt::AlignRight);
    // The size is fixed here, before the centring at the end of the constructor, which reads
    // rect().
    setFixedSize(560, 400);

    // Queued: the window may decide to end before the event loop runs.
    m_restart = [] {
        QProcess::startDetached(QCoreApplication::applicationFilePath(), {QStringLiteral("--restarted")});
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    };
    m_quit = [](int code) { QMetaObject::invokeMethod(qApp, [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection); };

    // `TDM_Atualiza` connects as soon as it exists.
    if (!connector)
        connector = [] { return db::Upgrader::connect(db::paramsFromSettings()); };
    // The Result holds either the upgrader, moved into m_upgrader, or an error whose detail only
    // reaches the log.
    auto upgrader = connector();
    if (upgrader) {
        m_upgrader = std::move(upgrader.value());
    } else {
        // The detail (driver text) is for the log only: the user sees the message of the upgrade.
        qWarning("upgrade: %s", qPrintable(upgrader.error().detail));
        MessageBox::critical(nullptr, applicationTitle(), db::Upgrader::connectFailureMessage());
    }

    // Centres on the primary screen's free area; with no screen the window stays where the system
    // places it.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TfrmAtualizaBD::~TfrmAtualizaBD() = default;

bool TfrmAtualizaBD::isConnected() const
{
    // Also false after AtualizarClick, because both of its endings release the upgrader.
    return m_upgrader != nullptr;
}

void TfrmAtualizaBD::setRestart(std::function<void()> restart)
{
    m_restart = std::move(restart);
}

void TfrmAtualizaBD::setQuit(std::function<void(int)> quit)
{
    m_quit = std::move(quit);
}

void TfrmAtualizaBD::setErrorFolder(const QString &dir)
{
    m_errorFolder = dir;
}

QString TfrmAtualizaBD::supportMail()
{
    return QStringLiteral("suporte@kesta.app.br");
}

QString TfrmAtualizaBD::errorBoxText()
{
    return QStringLiteral("Ocorreram alguns erros durante a conversão que não puderam ser corrigidos \n"
                          "automaticamente. Retorne os backups do programa e do arquivo para voltar a \n"
                          "utilização normal do KESTA.\n\n"
                          "Por favor envie o arquivo AAAAMMDD-ERROS-ATUALIZAÇÃO.TXT para o \n"
                          "email ")
        + supportMail() + QStringLiteral(".  Em breve a PELIM entrará em contato.");
}

// m_ending is set before hiding so the guards in showEvent, FormActivate and AtualizarClick see
// the end; the default quit only queues the exit, so control returns here first.
void TfrmAtualizaBD::finish(int code)
{
    m_ending = true;
    hide();
    m_quit(code);
}

void TfrmAtualizaBD::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // showEvent runs on every show; m_shown limits FormShow and the automatic start to the first
    // one.
    if (m_shown)
        return;
    m_shown = true;
    FormShow();
    // FormShow may already have ended the window; the zero timer lets the show finish and the
    // event loop run before an automatic upgrade starts.
    if (!m_ending)
        QTimer::singleShot(0, this, &TfrmAtualizaBD::FormActivate);
}

void TfrmAtualizaBD::FormShow()
{
    if (!m_upgrader) {
        finish(1);
        return;
    }
    lbBanco->setText(m_upgrader->databaseName());
    // An empty conversion line for the version read means no conversion applies.
    iVersaoDados = m_upgrader->readVersion();
    const QString line = db::Upgrader::conversionLine(iVersaoDados);
    if (line.isEmpty()) {
        // Nothing to do: closing the window ends the program.
        finish(0);
        return;
    }
    lbConversao->setText(line);
}

void TfrmAtualizaBD::FormActivate()
{
    if (Automatic && !m_ending)
        AtualizarClick();
}

void TfrmAtualizaBD::AtualizarClick()
{
    if (!m_upgrader || m_ending)
        return;
    // The button is disabled and events are processed before the blocking run, so the wait cursor
    // and the disabled state are painted and a second click cannot start another run.
    btnAtualizar->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    QCoreApplication::processEvents();

    // run blocks until the upgrade ends; each line callback repaints the log but skips user input,
    // so the window stays drawn without taking clicks.
    m_upgrader->run(iVersaoDados, [this](const QString &line) {
        Status->appendPlainText(line);
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    });

    QApplication::restoreOverrideCursor();

    // Only an empty error list leads to a restart.
    if (m_upgrader->errors().isEmpty()) {
        // In Automatic mode no box waits for the user, so an unattended run restarts straight
        // away.
        if (!Automatic)
            MessageBox::information(this, windowTitle(), QStringLiteral("As atualizações foram feitas com sucesso, a aplicação será reiniciada."));
        // The upgrade connection goes before the new copy opens the database.
        m_upgrader.reset();
        // Set before hiding for the same reason as in finish; the default restart starts a new
        // copy and exits this one with 0.
        m_ending = true;
        hide();
        m_restart();
        return;
    }

    // A failure to write the error file is only logged; the user still gets the error box and the
    // program still ends.
    const Result<QString> file = m_upgrader->writeErrorFile(m_errorFolder);
    if (!file)
        qWarning("upgrade: %s", qPrintable(file.error().fullText()));
    MessageBox::critical(this, QStringLiteral("ERROS DURANTE A CONVERSÃO"), errorBoxText());
    // The connection is released before finish, and this error path also ends with code 0.
    m_upgrader.reset();
    finish(0);
}

} // namespace kesta::ui
