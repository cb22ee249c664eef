#pragma once

#include "common/result.h"

#include <QMainWindow>
#include <QStyle>
#include <QUrl>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QPushButton;
class QToolButton;

namespace kesta::ui {

// `TKESTA_PRINCIPAL`: the hub window, alive for the whole run. Each button runs an action that the
// program installs with setAction() (the registry, the download run, the notes list, the import...);
// until one is installed the button tells the user the function is not available yet.
class TKESTA_PRINCIPAL : public QMainWindow
{
    Q_OBJECT
public:
    enum class Button {
        EmitDest,
        BaixaResumo,
        Notas,
        ControleEntrega,
        ControleContabilizacao,
        ImportarXML,
        BaixaEspecifica,
        Folder,
        Manual,
        Funcoes, // "Funções NF-e" (`btnFuncoesClick`): the utility window
    };

    explicit TKESTA_PRINCIPAL(QWidget *parent = nullptr);
    ~TKESTA_PRINCIPAL() override;

    QToolButton *button(Button which) const;

    // Replaces what a button does. The conciliation buttons keep their rule (nothing happens while no
    // note is stored) and call setConciliation()'s handler instead; btnImportarXML calls
    // setImportFiles()'s handler with the files chosen in its dialog unless replaced here.
    void setAction(Button which, std::function<void()> action);
    // Conciliation (`TKESTA_CONCILIACAO`): called with the item of `rgDtEntDtCont` to select
    // (0 "Data de Entrega", 1 "Data de Contabilização").
    void setConciliation(std::function<void(int item)> open);
    // `CountNotas`; by default the data module's. An error is shown, not taken for "no notes".
    void setNoteCounter(std::function<Result<int>()> count);
    // The import of the files chosen in the "Selecione a NFe" dialog.
    void setImportFiles(std::function<void(const QStringList &files)> import);
    // `CertificadoDigital`: the choice of the main certificate.
    void setCertificateChoice(std::function<void()> choose);

    // First activation, run once: `CarregaCertificadoPrincipal` gives the label's new text (no value
    // keeps the label as it is), then the update check. Errors are the hooks' own to swallow.
    void setCertificateLoader(std::function<std::optional<QString>()> load);
    void setUpdateCheck(std::function<void()> check);
    bool firstActivationDone() const { return m_firstActivationDone; }

    // The status bar's one panel (the download run writes its count here).
    void setStatusText(const QString &text);
    QString statusText() const;
    // `AtualizaRotuloCertificado` writes the label through here.
    void setCertificateText(const QString &text);

    QAction *actionEmitDest() const { return m_actEmitDest; }
    QAction *actionAtualizaTudo() const { return m_actAtualizaTudo; }
    QAction *actionCertificadoDigital() const { return m_actCertificadoDigital; }

    // The "Selecione a NFe" dialog; the current folder is put back when it closes.
    static QStringList chooseXmlFiles(QWidget *parent);

    QLabel *lbCertificado = nullptr;
    // Beside the label: chooses the main certificate (the label's menu does the same).
    QPushButton *btnCertificadoPrincipal = nullptr;
    // What the label says while no main certificate is chosen.
    static QString noMainCertificateText();
    // How many notes have a manifestation due within 10 days.
    QLabel *lbPrazos = nullptr;
    void refreshDeadlines();

public slots:
    void btnEmitDestClick();
    void btnBaixaResumoClick();
    void btnNotasClick();
    void btnControleEntregaClick();
    void btnControleContabilizacaoClick();
    void btnImportarXMLClick();
    void btnBaixaEspecificaClick();
    void btnFolderClick();
    void btnManualClick();
    void btnFuncoesClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;

private:
    QToolButton *addButton(Button which, const char *name, const QString &caption, const QString &hint,
                           QStyle::StandardPixmap icon, void (TKESTA_PRINCIPAL::*handler)());
    void runAction(Button which);
    void openConciliation(int item);
    void FormActivate();

    QHash<int, QToolButton *> m_buttons;
    QHash<int, std::function<void()>> m_actions;
    std::function<void(int)> m_conciliation;
    std::function<Result<int>()> m_countNotas;
    std::function<void(const QStringList &)> m_importFiles;
    std::function<void()> m_chooseCertificate;
    std::function<std::optional<QString>()> m_loadCertificate;
    std::function<void()> m_updateCheck;
    QAction *m_actEmitDest = nullptr;
    QAction *m_actAtualizaTudo = nullptr;
    QAction *m_actCertificadoDigital = nullptr;
    QLabel *m_statusPanel = nullptr;
    bool m_firstActivationDone = false;
};

} // namespace kesta::ui
