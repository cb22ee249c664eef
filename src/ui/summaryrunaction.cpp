/*
 * Runs the summary download for the main window. WindowObserver routes the run's callbacks to the
 * activity log, the status panel and the state prompt. AtualizaTudo then turns the run's outcome
 * into an error message, the registry, or the shown log plus the status text. Both windows live on
 * AtualizaTudo's stack and end with it.
 */
#include "ui/summaryrunaction.h"

#include "ui/appcontext.h"
#include "ui/destinatarioswindow.h"
#include "ui/logwindow.h"
#include "ui/messagebox.h"
#include "ui/statusload.h"

#include "retrieval/summaryrun.h"

namespace kesta::ui {

namespace {

// Holds references only, so it must not outlive the log, the panel and the hooks it was built on.
class WindowObserver : public retrieval::SummaryRunObserver
{
public:
    WindowObserver(TKESTA_LOG &log, TfrmStatusLoad &status, QWidget *parent, const SummaryRunHooks &hooks)
        : m_log(log)
        , m_status(status)
        , m_parent(parent)
        , m_hooks(hooks)
    {
    }

    void InsertMSG(const retrieval::RunLogEntry &e) override
    {
        // The error flag is written to the log as "S" or "N".
        m_log.InsertMSG(e.cpfcnpj, e.razaoSocial, e.certificado, e.msg, e.erro ? QStringLiteral("S") : QStringLiteral("N"));
    }

    void setCaption(const QString &text) override
    {
        // The first caption opens and centres the panel; later ones only change its text.
        if (m_status.isVisible())
            m_status.SetCaption(text);
        else
            m_status.Open(text);
    }

    std::optional<QString> InformaUF(const QString &cpfcnpj, const QString &razaoSocial) override
    {
        if (m_hooks.informaUF)
            return m_hooks.informaUF(cpfcnpj, razaoSocial);
        return ui::InformaUF(m_parent, cpfcnpj, razaoSocial);
    }

private:
    TKESTA_LOG &m_log;
    TfrmStatusLoad &m_status;
    QWidget *m_parent;
    const SummaryRunHooks &m_hooks;
};

} // namespace

QString AtualizaTudo(QWidget *mainWindow, AppContext &context, const SummaryRunHooks &hooks)
{
    TKESTA_LOG log(mainWindow);
    TfrmStatusLoad status(mainWindow);
    WindowObserver observer(log, status, mainWindow, hooks);

    // The recipients are read first: with none, the registry opens and no window of the run appears.
    retrieval::SummaryRun run(context.dm(), context.certificates(), context.client(), observer);
    auto result = run.AtualizaTudo();
    // The panel is hidden before any message or the log appears.
    status.hide();
    if (!result) {
        MessageBox::critical(mainWindow, QStringLiteral("KESTA"), result.error().message);
        return {};
    }
    if (result->noRecipients) {
        MessageBox::information(mainWindow, QStringLiteral("KESTA"), QStringLiteral("Nenhum Destinatário encontrado"));
        if (hooks.openRegistry)
            hooks.openRegistry();
        return {};
    }
    // The log receives the run's batch number and the hook its batch view uses before it is shown.
    log.setFNewLote(result->lote);
    log.setShowBatch(hooks.showBatch);
    if (hooks.showLog)
        hooks.showLog(log);
    else
        log.exec();
    return result->statusText;
}

} // namespace kesta::ui
