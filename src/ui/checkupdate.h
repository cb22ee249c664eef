#pragma once

#include "update/updatechecker.h"
#include "update/updatepackage.h"

#include <QDialog>

#include <functional>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace kesta::maintenance {
class TWin7TaskProgressBar;
}

namespace kesta::ui {

// `TfrmCheckUpdate` ("Atualização"): the own and the published version, the download of a newer
// package with its progress, and, once the package's signature and SHA-256 verified, the root step:
// the packaged helper, under the desktop's privilege prompt, verifies its own copy again and installs
// it while the window waits and then says how it went; after an installation the program opens again.
// Nothing that did not verify is ever installed.
class TfrmCheckUpdate : public QDialog
{
    Q_OBJECT
public:
    explicit TfrmCheckUpdate(QWidget *parent = nullptr, update::UpdateConfig config = update::UpdateConfig::fromSettings());
    ~TfrmCheckUpdate() override;

    // Set by the main window before showing: presses "Atualizar" on the first activation.
    bool automatic = false;

    // The last published and own version the window read (program-wide).
    static QString VersaoSite;
    static QString VersaoAtual;

    // What the download is checked against; the program's built-in key unless a test sets another.
    void setPublicKey(const QByteArray &pem) { m_publicKey = pem; }
    // Where packages are downloaded (default <data>/atualizacao).
    void setDownloadDir(const QString &dir) { m_downloadDir = dir; }
    // The root step for a verified package (default: update::runRootStep through pkexec, or the
    // error updateerror::NoPrompt when the desktop has none, and the window shows the command).
    void setRootStep(std::function<Status(const update::PublishedPackage &)> step) { m_rootStep = std::move(step); }
    // What follows an installation (default: the program ends and opens again).
    void setRestarter(std::function<void()> restart) { m_restart = std::move(restart); }
    // How many copies of the program run (default: the instance locks of this user).
    void setCopyCounter(std::function<int()> count) { m_countCopies = std::move(count); }
    // "Atualizar pelo Site" (default: the address in urls/site, else the update server's).
    void setSiteOpener(std::function<void()> open) { m_openSite = std::move(open); }

    QLabel *lbPrograma = nullptr;
    QLabel *lbVersao = nullptr;
    QLabel *lbStatus = nullptr;
    QLabel *lbProgresso = nullptr;
    QLabel *lbDetalhe = nullptr; // the reason of a failure
    QLabel *imgAlerta = nullptr;
    QLabel *imgOk = nullptr;
    QPushButton *btnAtualizar = nullptr;
    QProgressBar *pbDownload = nullptr;

    // The window's reading of the versions (done when it is first shown).
    void FormShow();

public slots:
    void btnAtualizarClick();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void reject() override;

private:
    void setStatus(const QString &text, const QColor &colour);
    void errorState(const QString &reason);
    Status defaultRootStep(const update::PublishedPackage &package);
    void afterRootStep(const update::PublishedPackage &package, const Status &outcome);
    bool onProgress(qint64 done, qint64 total);

    update::UpdateConfig m_config;
    QByteArray m_publicKey;
    QString m_downloadDir;
    std::function<Status(const update::PublishedPackage &)> m_rootStep;
    std::function<void()> m_restart;
    QString m_programPath;
    std::function<int()> m_countCopies;
    std::function<void()> m_openSite;
    std::unique_ptr<maintenance::TWin7TaskProgressBar> m_taskbar;
    QTimer *m_rundown = nullptr;
    bool m_shownOnce = false;
    bool m_busy = false;
};

// `VerificaAtualizacao`: the main window's check, once at its first activation. Without an update
// server nothing is asked of the network; a published version newer than the program's (compared
// number by number) is offered, and on "Yes" the update window opens and starts the download. Every
// failure is silent.
void VerificaAtualizacao(QWidget *parent, const update::UpdateConfig &config = update::UpdateConfig::fromSettings());

} // namespace kesta::ui
