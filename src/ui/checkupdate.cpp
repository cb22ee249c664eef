/*
 * The update window. On first show it compares the server's version with the running one. Its
 * button downloads the package with progress, verifies it against the built-in key, then hands it
 * to a root step that installs it and restarts the program. Every failure ends in errorState,
 * which sets the button's "tag" property to 1; from then on the button only opens the site. The
 * copy counter, root step, restart and site opener are callables set in the constructor.
 * VerificaAtualizacao is the quiet start-up check that opens the window in automatic mode.
 */
#include "ui/checkupdate.h"

#include "ui/appstyle.h"
#include "ui/messagebox.h"
#include "ui/singleinstance.h"

#include "common/settings.h"
#include "maintenance/launcherprogress.h"
#include "update/releasekey.h"
#include "update/rootinstall.h"
#include "update/version.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include <unistd.h>

namespace kesta::ui {

// Static, so the versions of the last check are shared by all windows. btnAtualizarClick reads
// VersaoSite, so FormShow must have run first.
QString TfrmCheckUpdate::VersaoSite;
QString TfrmCheckUpdate::VersaoAtual;

namespace {

const QColor kRed(255, 0, 0);
const QColor kGreen(37, 174, 136);
const QColor kMaroon(128, 0, 0);

// Example: 1572864 bytes is 1572864 / 1024 / 1024 = 1.5, shown as "1.50 Mb".
QString megabytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0 / 1024.0, 'f', 2) + QStringLiteral(" Mb");
}

QLabel *picture(QStyle::StandardPixmap which, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(parent->style()->standardIcon(which).pixmap(48, 48));
    label->setFixedSize(52, 52);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

TfrmCheckUpdate::TfrmCheckUpdate(QWidget *parent, update::UpdateConfig config)
    : QDialog(parent)
    , m_config(std::move(config))
    , m_publicKey(update::builtInUpdateKey())
    , m_downloadDir(update::downloadDir())
{
    setObjectName(QStringLiteral("frmCheckUpdate"));
    setWindowTitle(QStringLiteral("Atualização"));
    applyLightBlue(this);

    lbPrograma = new QLabel(this);
    lbPrograma->setObjectName(QStringLiteral("lbPrograma"));
    QFont big = lbPrograma->font();
    big.setPointSize(big.pointSize() + 8);
    big.setBold(true);
    big.setUnderline(true);
    lbPrograma->setFont(big);
    lbVersao = new QLabel(this);
    lbVersao->setObjectName(QStringLiteral("lbVersao"));
    lbStatus = new QLabel(this);
    lbStatus->setObjectName(QStringLiteral("lbStatus"));
    QFont bold = lbStatus->font();
    bold.setBold(true);
    bold.setPointSize(bold.pointSize() + 2);
    lbStatus->setFont(bold);
    lbProgresso = new QLabel(this);
    lbProgresso->setObjectName(QStringLiteral("lbProgresso"));
    lbDetalhe = new QLabel(this);
    lbDetalhe->setObjectName(QStringLiteral("lbDetalhe"));
    lbDetalhe->setWordWrap(true);
    lbDetalhe->setTextInteractionFlags(Qt::TextSelectableByMouse);
    imgAlerta = picture(QStyle::SP_MessageBoxWarning, this);
    imgAlerta->setObjectName(QStringLiteral("imgAlerta"));
    imgOk = picture(QStyle::SP_DialogApplyButton, this);
    imgOk->setObjectName(QStringLiteral("imgOk"));
    btnAtualizar = new QPushButton(QStringLiteral("Atualizar"), this);
    btnAtualizar->setObjectName(QStringLiteral("btnAtualizar"));
    btnAtualizar->setVisible(false);
    // Tag 0 means the button updates; errorState sets 1, after which it opens the site instead.
    btnAtualizar->setProperty("tag", 0);
    pbDownload = new QProgressBar(this);
    pbDownload->setObjectName(QStringLiteral("pbDownload"));
    pbDownload->setTextVisible(false);
    pbDownload->setFixedHeight(6);
    pbDownload->setVisible(false);

    auto *grid = new QGridLayout;
    grid->addWidget(lbPrograma, 0, 0, 1, 2);
    grid->addWidget(lbVersao, 1, 0, 1, 2);
    grid->addWidget(imgAlerta, 2, 0);
    // Both icons share one cell; FormShow, errorState and afterRootStep each leave at most one of
    // them visible.
    grid->addWidget(imgOk, 2, 0);
    grid->addWidget(lbStatus, 2, 1);
    grid->addWidget(lbProgresso, 3, 0, 1, 2);
    grid->addWidget(lbDetalhe, 4, 0, 1, 2);
    grid->addWidget(btnAtualizar, 5, 0, 1, 2, Qt::AlignCenter);
    grid->setColumnStretch(1, 1);
    auto *outer = new QVBoxLayout(this);
    outer->addLayout(grid);
    outer->addStretch();
    outer->addWidget(pbDownload);
    setMinimumSize(460, 250);

    m_rundown = new QTimer(this);
    // After a failure, errorState fills the bar and this timer takes one step off per tick; it
    // stops itself at the minimum.
    m_rundown->setInterval(1);
    connect(m_rundown, &QTimer::timeout, this, [this] {
        if (pbDownload->value() <= pbDownload->minimum()) {
            m_rundown->stop();
            return;
        }
        pbDownload->setValue(pbDownload->value() - 1);
    });
    connect(btnAtualizar, &QPushButton::clicked, this, &TfrmCheckUpdate::btnAtualizarClick);

    // Called at click time, so copies started or closed after the window opened are counted.
    m_countCopies = [] { return SingleInstance::runningCopies(); };
    // Read now: once the package is replaced, the running file's name is no longer the program's.
    m_programPath = QCoreApplication::applicationFilePath();
    m_rootStep = [this](const update::PublishedPackage &p) { return defaultRootStep(p); };
    m_restart = [this] {
        // Gets this process's id and the path read at construction. A failure to schedule the
        // restart is only reported, and the program exits with code 0 either way.
        if (Status s = update::startProgramAfterExit(qint64(::getpid()), m_programPath); !s)
            MessageBox::information(this, windowTitle(), s.error().message + QStringLiteral(" Abra o KESTA outra vez."));
        QApplication::closeAllWindows();
        QCoreApplication::exit(0);
    };
    m_openSite = [this] {
        // Settings key urls/site, trimmed, comes first, then the update server's URL; if both are
        // empty nothing opens.
        QString site = Settings::instance().value(QStringLiteral("urls/site")).trimmed();
        if (site.isEmpty())
            site = m_config.serverUrl;
        if (!site.isEmpty())
            QDesktopServices::openUrl(QUrl(site));
    };
}

TfrmCheckUpdate::~TfrmCheckUpdate() = default;

void TfrmCheckUpdate::setStatus(const QString &text, const QColor &colour)
{
    lbStatus->setText(text);
    QPalette pal = lbStatus->palette();
    pal.setColor(QPalette::WindowText, colour);
    lbStatus->setPalette(pal);
}

// Sets the static versions and picks one of three states: connection failure, newer version
// offered, or up to date. No branch returns early, so the wait cursor is always restored at the
// end.
void TfrmCheckUpdate::FormShow()
{
    lbPrograma->setText(applicationTitle());
    QApplication::setOverrideCursor(Qt::WaitCursor);
    imgAlerta->setVisible(false);
    imgOk->setVisible(false);

    update::TUpdateChecker checker({}, m_config);
    VersaoSite = checker.VersaoSite();
    VersaoAtual = checker.VersaoAtual();
    lbVersao->setText(QStringLiteral("Versão do aplicativo\n") + VersaoAtual);

    // A failure is either version equal to the unreachable marker, or a site version that does not
    // parse; the checker's last error becomes the detail.
    const bool failed = VersaoSite == update::TUpdateChecker::unreachableVersion()
        || VersaoAtual == update::TUpdateChecker::unreachableVersion() || !update::parseVersion(VersaoSite);
    if (failed) {
        btnAtualizar->setVisible(false);
        setStatus(QStringLiteral("#falha na conexão"), kMaroon);
        lbDetalhe->setText(checker.lastError());
    } else if (update::isNewer(VersaoSite, VersaoAtual)) {
        btnAtualizar->setText(QStringLiteral("Atualizar para (") + VersaoSite + QLatin1Char(')'));
        btnAtualizar->setVisible(true);
        setStatus(QStringLiteral("Nova Versão Disponível!"), kRed);
        imgAlerta->setVisible(true);
    } else {
        btnAtualizar->setVisible(false);
        setStatus(QStringLiteral("Aplicativo Atualizado!"), kGreen);
        imgOk->setVisible(true);
    }
    QApplication::restoreOverrideCursor();
}

void TfrmCheckUpdate::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // showEvent fires on every show; the flag limits the check to the first one.
    if (m_shownOnce)
        return;
    m_shownOnce = true;
    // Painted first, then the versions are read; an automatic start then presses the button, but only
    // when a newer version was found.
    QTimer::singleShot(0, this, [this] {
        FormShow();
        if (automatic && btnAtualizar->isVisible())
            btnAtualizarClick();
    });
}

// The download's progress callback; it always returns true.
bool TfrmCheckUpdate::onProgress(qint64 done, qint64 total)
{
    if (total > 0) {
        // The bar counts thousandths of the announced length (any size fits an int).
        pbDownload->setMaximum(1000);
        // Example: 3 MB of 12 MB gives 3 * 1000 / 12 = 250, a quarter of the bar; the min caps a
        // done beyond total at 1000.
        pbDownload->setValue(int(std::min<qint64>(done * 1000 / total, 1000)));
        if (m_taskbar) {
            m_taskbar->SetMax(1000);
            m_taskbar->SetProgress(pbDownload->value());
        }
        const double percent = double(done) * 100.0 / double(total);
        lbProgresso->setText(QStringLiteral("Baixado ") + megabytes(done) + QStringLiteral(" / ") + megabytes(total)
                             + QStringLiteral("      ") + QString::number(qRound(percent)) + QLatin1Char('%'));
    } else {
        lbProgresso->setText(QStringLiteral("Baixado ") + megabytes(done));
    }
    // Repaints the labels and bar during the synchronous download while holding back user input,
    // so no clicks arrive mid-transfer.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    return true;
}

// m_busy is set at step 3 and cleared on every path before errorState or afterRootStep. While it
// is set, clicks, closing and Esc are refused.
void TfrmCheckUpdate::btnAtualizarClick()
{
    if (m_busy)
        return;
    // 1. After a failed attempt the button opens the product's site.
    if (btnAtualizar->property("tag").toInt() == 1) {
        if (m_openSite)
            m_openSite();
        return;
    }
    // 2. Other copies would keep running the old program.
    if (m_countCopies && m_countCopies() >= 2) {
        MessageBox::information(this, windowTitle(), QStringLiteral("Feche os outros KESTA's abertos neste PC!"));
        return;
    }
    // 3.
    m_busy = true;
    lbDetalhe->clear();
    setStatus(QStringLiteral("Atualizando para: ") + VersaoSite, palette().color(QPalette::Highlight));
    btnAtualizar->setText(QStringLiteral("Atualizando.."));
    btnAtualizar->setEnabled(false);
    // Stops a drain left running by an earlier errorState so it does not move the new bar.
    m_rundown->stop();

    // A program built without the key installs nothing: no download either.
    if (Status keyed = update::requireKey(m_publicKey); !keyed) {
        m_busy = false;
        errorState(keyed.error().message);
        return;
    }

    // 4. The download, with its progress.
    m_taskbar = std::make_unique<maintenance::TWin7TaskProgressBar>();
    m_taskbar->Start(100);
    pbDownload->setRange(0, 100);
    pbDownload->setValue(0);
    pbDownload->setVisible(true);
    lbProgresso->setStyleSheet(QString());
    lbProgresso->setText(QStringLiteral("Baixado ") + megabytes(0));
    const auto downloaded = update::downloadPackage(m_config, VersaoSite, m_downloadDir,
                                                    [this](qint64 done, qint64 total) { return onProgress(done, total); });
    // 5.
    if (!downloaded) {
        m_busy = false;
        errorState(downloaded.error().fullText());
        return;
    }
    // Filled at the end, so a download with no announced length also finishes full.
    pbDownload->setValue(pbDownload->maximum());

    // 6. Nothing runs before the package verified.
    pbDownload->setVisible(false);
    lbProgresso->setText(QStringLiteral("Aguarde.."));
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // A package that fails verification is deleted before the error is shown.
    if (Status verified = update::verifyPackage(*downloaded, m_publicKey); !verified) {
        update::removeDownloaded(*downloaded);
        m_busy = false;
        errorState(verified.error().fullText());
        return;
    }
    m_taskbar.reset();
    // 7. The root step: the helper verifies its own copy again and installs it.
    lbProgresso->setText(QStringLiteral("Instalando.."));
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Starts as NoPrompt, so with no root step the verified package is kept and the terminal
    // command shown, as on a system that cannot prompt.
    Status outcome = makeError(QString::fromLatin1(update::updateerror::NoPrompt), QString());
    if (m_rootStep)
        outcome = m_rootStep(*downloaded);
    // Cleared before afterRootStep, so its restart can close the window.
    m_busy = false;
    afterRootStep(*downloaded, outcome);
}

// Returns NoPrompt, without a message, where no administrator prompt is possible. Otherwise it
// tells the user what comes, then runs the root step with a callback that repaints without user
// input.
Status TfrmCheckUpdate::defaultRootStep(const update::PublishedPackage &package)
{
    if (!update::canInstallWithPrompt())
        return makeError(QString::fromLatin1(update::updateerror::NoPrompt), QString());
    MessageBox::information(this, windowTitle(),
                            QStringLiteral("O pacote da versão %1 foi baixado e conferido (assinatura e SHA-256).\n\n"
                                           "O sistema pedirá a senha de administrador; o instalador confere o pacote de novo "
                                           "antes de instalar a nova versão. Depois o programa abre de novo.")
                                .arg(package.version));
    return update::runRootStep(package, [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
}

// Success deletes the package and restarts. NoPrompt keeps it and shows the command. Refused or
// Arguments deletes it and fails. Any other error keeps it and appends the command to the failure
// text.
void TfrmCheckUpdate::afterRootStep(const update::PublishedPackage &package, const Status &outcome)
{
    const QString command = update::installCommand(package);
    if (outcome) {
        update::removeDownloaded(package);
        setStatus(QStringLiteral("Atualizado para: ") + package.version, kGreen);
        imgAlerta->setVisible(false);
        imgOk->setVisible(true);
        lbProgresso->setText(QStringLiteral("Fechando Aplicação..."));
        if (m_restart)
            m_restart();
        return;
    }
    const Error &e = outcome.error();
    if (e.code == QLatin1String(update::updateerror::NoPrompt)) {
        // The package stays for the command, which verifies it again as root.
        setStatus(QStringLiteral("Baixada e conferida: ") + package.version, palette().color(QPalette::Highlight));
        // The button is hidden rather than switched to the site, since the package is ready for
        // the command.
        btnAtualizar->setVisible(false);
        lbProgresso->setText(QStringLiteral("Para instalar, feche o programa e rode num terminal:"));
        lbDetalhe->setText(command);
        MessageBox::information(this, windowTitle(),
                                QStringLiteral("O pacote da versão %1 foi baixado e conferido (assinatura e SHA-256).\n\n"
                                               "Para instalar, feche o programa e rode num terminal:\n%2")
                                    .arg(package.version, command));
        return;
    }
    if (e.code == QLatin1String(update::rootinstall::rooterror::Refused)
        || e.code == QLatin1String(update::rootinstall::rooterror::Arguments)) {
        // What lies in the download folder is not what was verified: nothing of it is kept.
        update::removeDownloaded(package);
        errorState(QStringLiteral("O instalador recusou o pacote: ") + e.fullText());
        return;
    }
    // Not authorised, or the installation itself failed: the verified package stays for the command.
    errorState(e.fullText() + QStringLiteral("\n\nPara instalar depois, rode num terminal:\n") + command);
}

// Shared by all failure paths. It switches the button to the site, shows the bar full for the
// drain timer and drops the taskbar progress.
void TfrmCheckUpdate::errorState(const QString &reason)
{
    setStatus(QStringLiteral("Desatualizado"), kRed);
    imgOk->setVisible(false);
    imgAlerta->setVisible(true);
    lbProgresso->setText(QStringLiteral("Erro ao tentar atualizar!"));
    lbProgresso->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    lbDetalhe->setText(reason);
    btnAtualizar->setText(QStringLiteral("Atualizar pelo Site"));
    btnAtualizar->setProperty("tag", 1);
    btnAtualizar->setEnabled(true);
    btnAtualizar->setVisible(true);
    pbDownload->setVisible(true);
    pbDownload->setRange(0, 100);
    pbDownload->setValue(100);
    m_rundown->start();
    // Resetting an already empty pointer is harmless, so paths that never started the taskbar can
    // call this too.
    m_taskbar.reset();
}

void TfrmCheckUpdate::closeEvent(QCloseEvent *event)
{
    // While busy the window cannot be closed; otherwise the taskbar progress is dropped first.
    if (m_busy) {
        event->ignore();
        return;
    }
    m_taskbar.reset();
    QDialog::closeEvent(event);
}

void TfrmCheckUpdate::reject()
{
    // Esc and other rejects are ignored while busy.
    if (!m_busy)
        QDialog::reject();
}

void VerificaAtualizacao(QWidget *parent, const update::UpdateConfig &config)
{
    // No update server: no check and nothing sent over the network.
    if (!config.configured())
        return;
    update::TUpdateChecker checker({}, config);
    const QString site = checker.VersaoSite();
    // The running executable's own version is used, and when it cannot be read the check ends
    // silently.
    const Result<QString> own = update::VersaoDoExecutavel();
    if (!own || !update::isNewer(site, *own))
        return;
    if (MessageBox::question(parent, applicationTitle(),
                             QStringLiteral("Nova Versão ") + site + QStringLiteral(" disponível. Deseja Atualizar?"))
        != QMessageBox::Yes)
        return;
    TfrmCheckUpdate window(parent, config);
    // Set before exec, so the queued check in showEvent presses the button itself when a newer
    // version is found; the user has already agreed.
    window.automatic = true;
    window.exec();
}

} // namespace kesta::ui
