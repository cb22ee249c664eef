/*
 * Runs the notes window's tax-authority actions: the manifestation of the marked notes and the
 * retrieval of their full XML. Both functions follow the same order: give up on an empty grid or
 * no marked note, remember the current note's key, freeze the grid, run the retrieval object with
 * a WindowObserver, then unfreeze, hide the progress window and refresh, marking the remembered
 * key again. The observer opens the progress window on the first caption and asks a recipient's
 * state through NoteActionHooks or the default prompt. JustificativaDialog collects the reason
 * some manifestation kinds need, and its OK button is enabled only while
 * retrieval::checkJustification accepts the typed text.
 */
#include "ui/manifestacaoaction.h"

#include "ui/appcontext.h"
#include "ui/destinatarioswindow.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/notestablemodel.h"
#include "ui/statusload.h"

#include "browsing/noterow.h"
#include "retrieval/eventmessages.h"
#include "retrieval/fullxml.h"
#include "retrieval/manifestation.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

const QString kTitle = QStringLiteral("KESTA");

class WindowObserver : public retrieval::NoteActionObserver
{
public:
    // The status window and the hooks are held by reference, so both must outlive the observer;
    // each caller creates all three in the same scope.
    WindowObserver(TfrmStatusLoad &status, QWidget *parent, const NoteActionHooks &hooks)
        : m_status(status)
        , m_parent(parent)
        , m_hooks(hooks)
    {
    }

    void setCaption(const QString &text) override
    {
        // The first caption opens the progress window and later ones only change its text.
        if (m_status.isVisible())
            m_status.SetCaption(text);
        else
            m_status.Open(text);
    }

    std::optional<QString> InformaUF(const QString &cpfcnpj, const QString &razaoSocial) override
    {
        // A test hook takes precedence; otherwise the registry's prompt asks the user, parented to
        // the notes window.
        if (m_hooks.informaUF)
            return m_hooks.informaUF(cpfcnpj, razaoSocial);
        return ui::InformaUF(m_parent, cpfcnpj, razaoSocial);
    }

private:
    TfrmStatusLoad &m_status;
    QWidget *m_parent;
    const NoteActionHooks &m_hooks;
};

QList<retrieval::NoteRef> markedRefs(const TKESTA_NOTAS &notes)
{
    QList<retrieval::NoteRef> out;
    // One NoteRef for each marked row, built from the client's CPF/CNPJ and the key, in the order
    // markedNotes() returns them.
    for (const browsing::NoteRow &row : notes.markedNotes())
        out.append({ row.cpfcnpjCliente, row.chave });
    return out;
}

QString currentKey(const TKESTA_NOTAS &notes)
{
    const std::optional<browsing::NoteRow> cur = notes.currentNote();
    return cur ? cur->chave : QString();
}

} // namespace

JustificativaDialog::JustificativaDialog(QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("JustificativaDialog"));
    setWindowTitle(QStringLiteral("Registro de Operação não Realizada"));
    auto *layout = new QVBoxLayout(this);
    auto *label = new QLabel(QStringLiteral("Justificativa (de 15 a 255 caracteres):"), this);
    m_edit = new QLineEdit(this);
    m_edit->setObjectName(QStringLiteral("edJustificativa"));
    // The limit counts QString units, while the label below counts code points.
    m_edit->setMaxLength(255);
    m_edit->setMinimumWidth(520);
    label->setBuddy(m_edit);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("lbJustificativa"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_edit, &QLineEdit::textChanged, this, &JustificativaDialog::check);
    layout->addWidget(label);
    layout->addWidget(m_edit);
    layout->addWidget(m_status);
    layout->addWidget(buttons);
    // Run once so that the OK button and the label match the empty text before any typing.
    check();
}

QString JustificativaDialog::text() const
{
    return m_edit->text();
}

void JustificativaDialog::check()
{
    const Status s = retrieval::checkJustification(m_edit->text());
    m_ok->setEnabled(s.ok());
    // The count is of code points: an emoji adds one although it takes two QString units.
    m_status->setText(s ? QStringLiteral("%1 caracteres").arg(m_edit->text().toUcs4().size()) : s.error().message);
}

std::optional<QString> JustificativaDialog::ask(QWidget *parent)
{
    JustificativaDialog dialog(parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.text();
}

void N1CinciadaEmisso1Click(TKESTA_NOTAS &notes, AppContext &context, int tag, bool download, const NoteActionHooks &hooks)
{
    // An empty grid returns before any prompt is shown.
    if (notes.model()->rowCount() == 0)
        return;
    const retrieval::ManifestationKind *kind = retrieval::manifestationKind(tag);
    if (!kind)
        return;
    // The tag-4 item ("Desconhecimento") asks for confirmation first; any answer other than Yes
    // leaves before the justification is requested.
    if (tag == 4
        && MessageBox::question(&notes, kTitle, QStringLiteral("Confirma Desconhecimento da Operação?"), QMessageBox::Yes | QMessageBox::No)
            != QMessageBox::Yes)
        return;
    QString justificativa;
    if (kind->needsJustification) {
        const std::optional<QString> typed = hooks.justificativa ? hooks.justificativa(&notes) : JustificativaDialog::ask(&notes);
        if (!typed)
            return; // without a justification nothing is sent
        justificativa = *typed;
    }
    // Read only after the prompts, so with no note marked a justification that was typed is
    // discarded and nothing is sent.
    const QList<retrieval::NoteRef> marked = markedRefs(notes);
    if (marked.isEmpty())
        return;
    const QString remembered = currentKey(notes);

    TfrmStatusLoad status(&notes);
    WindowObserver observer(status, &notes, hooks);
    // Repainting stays off for the whole run and is restored before the refresh below.
    notes.grid()->setUpdatesEnabled(false);
    retrieval::Manifestation manifestation(context.dm(), context.certificates(), context.client(), observer);
    const retrieval::ManifestationReport report = manifestation.run(marked, tag, justificativa, download);
    notes.grid()->setUpdatesEnabled(true);
    status.hide();
    // Reloads the list and makes the remembered key current again, so the user stays on the same
    // note after the statuses change.
    notes.refreshAndMark(remembered);

    const QString text = report.messageText();
    if (!text.isEmpty())
        MessageBox::information(&notes, kTitle, text);
    // Shown after the information box, so a partial run reports both what was done and what
    // stopped it.
    if (report.error)
        MessageBox::critical(&notes, kTitle, report.error->message);
}

void btnXmlManifestClick(TKESTA_NOTAS &notes, AppContext &context, const NoteActionHooks &hooks)
{
    if (notes.model()->rowCount() == 0)
        return;
    const QList<retrieval::NoteRef> marked = markedRefs(notes);
    if (marked.isEmpty())
        return;
    const QString remembered = currentKey(notes);

    TfrmStatusLoad status(&notes);
    WindowObserver observer(status, &notes, hooks);
    notes.grid()->setUpdatesEnabled(false);
    retrieval::FullXmlRun run(context.dm(), context.certificates(), context.client(), observer);
    const retrieval::FullXmlReport report = run.run(marked);
    const QString text = report.messageText();
    // Unlike the manifestation, the result box appears while the grid is still frozen and the
    // progress window is still shown, and the refresh waits until it is closed.
    if (!text.isEmpty())
        MessageBox::information(&notes, kTitle, text);
    notes.grid()->setUpdatesEnabled(true);
    status.hide();
    notes.refreshAndMark(remembered);
    if (report.error)
        MessageBox::critical(&notes, kTitle, report.error->message);
}

} // namespace kesta::ui
