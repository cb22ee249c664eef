/*
 * Installs every handler the main window and the notes window run, each calling a helper that
 * opens a window, asks through input boxes or runs an import or a tax-authority query and then
 * reports in message boxes. wireMainWindow() must run once the main window and the AppContext
 * exist, and both must outlive every handler, because the lambdas keep raw pointers to them. The
 * TKESTA_NOTAS and TKESTA_CONCILIACAO handlers are set through static setters, so they apply to
 * every window of those classes, not to a single instance. Report text is gathered from each
 * import report's lists: invalid files, store failures, signature problems and a fatal error.
 */
#include "ui/mainwiring.h"

#include "ui/appcontext.h"
#include "ui/certificadoprincipal.h"
#include "ui/checkupdate.h"
#include "ui/exportaction.h"
#include "ui/conciliacaowindow.h"
#include "ui/danfeprint.h"
#include "ui/destinatarioswindow.h"
#include "ui/enviaemail.h"
#include "ui/mainwindow.h"
#include "ui/manifestacaoaction.h"
#include "ui/manualwindow.h"
#include "ui/messagebox.h"
#include "ui/notaswindow.h"
#include "ui/portalactions.h"
#include "ui/statusload.h"
#include "ui/summaryrunaction.h"
#include "ui/viewxml.h"

#include "browsing/noterow.h"
#include "common/xmlstorepath.h"
#include "documents/nfeimport.h"
#include "retrieval/accesskey.h"
#include "retrieval/manifestation.h"
#include "retrieval/statusquery.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QTableView>
#include <QUrl>

namespace kesta::ui {

namespace {

const QString kTitle = QStringLiteral("KESTA");

void openRegistry(QWidget *owner, AppContext &context)
{
    // A modal dialog on the stack: exec() blocks until the registry closes, and the dialog is
    // destroyed on return.
    TKESTA_DESTINATARIOS registry(context, owner);
    registry.exec();
}

void openNotes(QWidget *owner, AppContext &context, int lote)
{
    TKESTA_NOTAS notes(context.dm(), owner);
    // A batch number of 0 opens the plain list; a positive one selects that batch and loads its
    // notes before the window is shown.
    if (lote > 0) {
        notes.setLote(lote);
        notes.showNotasAgora();
    }
    notes.exec();
}

// The main window's import: every chosen file, the three counters in the status bar and a box.
void importFiles(TKESTA_PRINCIPAL &window, AppContext &context, const QStringList &files)
{
    // An empty list, such as a cancelled file dialog, shows no status window and leaves the status
    // bar untouched.
    if (files.isEmpty())
        return;
    TfrmStatusLoad status(&window);
    status.Open(QStringLiteral("Importando XML\nAguarde.."));
    documents::NFeImporter importer(context.dm());
    importer.progress = [&status](int done, int total, const QString &) {
        // The caption changes every 20 files and on the last one, so 45 files show "20 de 45", "40
        // de 45" and "45 de 45".
        if (done % 20 == 0 || done == total)
            status.SetCaption(QStringLiteral("Importando XML %1 de %2\nAguarde..").arg(done).arg(total));
    };
    const documents::ImportReport report = importer.importFiles(files);
    // Hidden before any message box so the box is not left beneath the progress window.
    status.hide();
    const QString text = documents::importStatusText(report.counts);
    // The status bar gets the counters even when a fatal error follows, so it still shows what was
    // imported before the stop.
    window.setStatusText(text);
    QString message = text;
    for (const auto &p : report.invalidFiles)
        message += QLatin1Char('\n') + QFileInfo(p.file).fileName() + QStringLiteral(": ") + p.error.message;
    for (const auto &p : report.storeFailures)
        message += QLatin1Char('\n') + QFileInfo(p.file).fileName() + QStringLiteral(": ") + p.error.message;
    for (const auto &p : report.signatureProblems)
        message += QLatin1Char('\n') + QFileInfo(p.file).fileName() + QStringLiteral(": ") + p.text();
    // A fatal error takes priority: the critical box shows every per-file line plus the fatal
    // message, and no warning or information box follows.
    if (report.fatal) {
        MessageBox::critical(&window, kTitle, message + QLatin1Char('\n') + report.fatal->message);
        return;
    }
    // Files left out are a warning, not news.
    if (!report.invalidFiles.isEmpty() || !report.storeFailures.isEmpty())
        MessageBox::warning(&window, kTitle, message);
    else if (!message.isEmpty())
        MessageBox::information(&window, kTitle, message);
}

// "Consultar se a chave de uma NF-e está autorizada pela SEFAZ" (the notes window, the current
// note's key offered) and "Consultar NF-e pela Chave" (the utility window): the answer's text,
// whatever it is.
void consultarChave(QWidget *parent, AppContext &context, const QString &offered)
{
    bool ok = false;
    const QString key = QInputDialog::getText(parent, QStringLiteral("Consultar NF-e Autorizada"), QStringLiteral("Chave da NF-e:"), QLineEdit::Normal,
                                              offered, &ok);
    // Cancel sends nothing and shows nothing.
    if (!ok)
        return;
    // The key is checked before anything else: a wrong key is the user's answer to fix, whatever the certificate.
    if (const Result<QString> valid = retrieval::validateAccessKey(key); !valid) {
        MessageBox::critical(parent, kTitle, valid.error().message);
        return;
    }
    // The query goes out with the active certificate (the main one).
    auto cert = context.certificates().load();
    if (!cert) {
        MessageBox::critical(parent, kTitle, cert.error().message);
        return;
    }
    // The certificate is set on the context's client before the query object is built on that
    // client.
    context.client().setCertificate(cert.value());
    retrieval::StatusQuery query(context.client());
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const Result<bool> done = query.execute(key);
    // The wait cursor is restored before any box, including the error box that follows a failed
    // query.
    QApplication::restoreOverrideCursor();
    if (!done) {
        MessageBox::critical(parent, kTitle, done.error().message);
        return;
    }
    // Without an answer the reason is empty: say why instead of showing an empty box.
    const QString text = query.xMotivo().isEmpty() ? query.failureMessage() : query.xMotivo();
    MessageBox::information(parent, kTitle, text);
}

void importForNote(TKESTA_NOTAS &notes, AppContext &context)
{
    const std::optional<browsing::NoteRow> row = notes.currentNote();
    if (!row)
        return;
    documents::NFeImporter importer(context.dm());
    // Only these four fields of the row are handed to the importer to describe the note the file
    // must match.
    documents::NFeImporter::NoteRow target{row->cpfcnpjCliente, row->chave, row->razaoSocial, row->cpfcnpj2};
    const auto result = importer.importForNote(
        target,
        [&notes](const QString &question) {
            // Only an explicit Yes counts as agreement; No or closing the box counts as refusal.
            return MessageBox::question(&notes, kTitle, question, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
        },
        [&notes] {
            return QFileDialog::getOpenFileName(&notes, QStringLiteral("Selecione a NFe"), QString(),
                                                QStringLiteral("Arquivos XML (*.XML *.xml);;Todos os Arquivos (*)"));
        });
    switch (result.outcome) {
    case documents::NFeImporter::SingleOutcome::WrongNote:
        MessageBox::warning(&notes, kTitle, documents::NFeImporter::wrongNoteMessage());
        break;
    case documents::NFeImporter::SingleOutcome::Done: {
        // The file names are left out here, unlike importFiles, and a fatal error is added to the
        // same warning instead of shown in a separate critical box.
        QString message = documents::importStatusText(result.report.counts);
        for (const auto &p : result.report.invalidFiles)
            message += QLatin1Char('\n') + p.error.message;
        for (const auto &p : result.report.storeFailures)
            message += QLatin1Char('\n') + p.error.message;
        for (const auto &p : result.report.signatureProblems)
            message += QLatin1Char('\n') + p.text();
        if (result.report.fatal)
            message += QLatin1Char('\n') + result.report.fatal->message;
        if (!result.report.invalidFiles.isEmpty() || !result.report.storeFailures.isEmpty() || result.report.fatal)
            MessageBox::warning(&notes, kTitle, message);
        else if (!message.isEmpty())
            MessageBox::information(&notes, kTitle, message);
        // The list is refreshed only after a completed import, so the newly stored XML is visible.
        notes.FiltraNotas(true);
        break;
    }
    // Every other outcome shows nothing and leaves the list as it is.
    default:
        break;
    }
}

// "Pasta de Arquivos (XML)": the current note's folder of the store, else the store itself.
void openNoteFolder(TKESTA_NOTAS &notes)
{
    const std::optional<browsing::NoteRow> row = notes.currentNote();
    // With no current row the same function receives three empty strings.
    const QString folder = row ? xmlstore::folderToOpen(row->razaoSocial, row->cpfcnpj2, row->chave)
                               : xmlstore::folderToOpen(QString(), QString(), QString());
    openFolder(&notes, folder);
}

// "Imprimir" and the double-click outside "Nota": the marked rows, or the current one; afterwards
// the row that was current is current again and marked.
void imprimir(TKESTA_NOTAS &notes, AppContext &context)
{
    // Read before printing, because the decision to restore the current row afterwards rests on
    // how many rows were marked beforehand.
    const int marked = notes.markedCount();
    const QModelIndex current = notes.grid()->currentIndex();
    printNoteRows(&notes, context.dm(), notes.notesToPrint());
    // With one row or none marked the current row is left where printing leaves it; with two or
    // more it is restored by its old row number.
    if (marked >= 2 && current.isValid())
        notes.restoreCurrentRow(current.row());
}

// "ver XML" and the double-click in "Nota": nothing for a row without its XML file.
void verXml(TKESTA_NOTAS &notes)
{
    const std::optional<browsing::NoteRow> row = notes.currentNote();
    if (!row || !row->xml)
        return;
    // The path is rebuilt from the row's company name, its second CPF/CNPJ and its key, with the
    // flag set to true.
    const QString path = xmlstore::formataDirFileNFE(row->razaoSocial, row->cpfcnpj2, row->chave, true);
    TKESVA_VIEW_XML viewer(&notes);
    QString error;
    // A file that fails to load shows the loader's error text, and the viewer is never shown.
    if (!viewer.loadFile(path, &error)) {
        MessageBox::critical(&notes, kTitle, error);
        return;
    }
    viewer.exec();
}

// "Manifestar NF-e" of the utility window: the recipient's confirmation of the operation for a typed
// key, sent under the certificate of the recipient whose CNPJ is typed.
void manifestarPelaChave(QWidget *parent, AppContext &context)
{
    const QString title = QStringLiteral("Manifestar Xml para Destinatário");
    bool ok = false;
    const QString key = QInputDialog::getText(parent, title, QStringLiteral("Chave da NF-e"), QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return;
    const QString cnpj = QInputDialog::getText(parent, title, QStringLiteral("CNPJ Destinatário"), QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return; // the second box cancelled: nothing is sent
    // Both boxes are asked before either value is checked, so a bad key is reported only after the
    // CNPJ has been typed.
    const Result<QString> valid = retrieval::validateAccessKey(key);
    if (!valid) {
        MessageBox::critical(parent, kTitle, valid.error().message);
        return;
    }
    // The typed CNPJ must parse before any certificate or network work starts.
    const std::optional<CpfCnpj> recipient = CpfCnpj::parse(cnpj);
    if (!recipient) {
        MessageBox::critical(parent, kTitle, QStringLiteral("CNPJ Destinatário inválido."));
        return;
    }
    retrieval::NoteActionObserver observer;
    retrieval::Manifestation manifestation(context.dm(), context.certificates(), context.client(), observer);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // A single NoteRef made from the parsed recipient and the validated key.
    const retrieval::ManifestationReport report = manifestation.run({retrieval::NoteRef{*recipient, *valid}}, 2);
    QApplication::restoreOverrideCursor();
    // The run's message text comes first, and any error follows in its own critical box, so both
    // can appear.
    if (const QString text = report.messageText(); !text.isEmpty())
        MessageBox::information(parent, kTitle, text);
    if (report.error)
        MessageBox::critical(parent, kTitle, report.error->message);
}


} // namespace

void wireMainWindow(TKESTA_PRINCIPAL &window, AppContext &context)
{
    // Pointers rather than references are captured so that each lambda copies only an address; the
    // window and context must stay alive while any handler can still run.
    TKESTA_PRINCIPAL *w = &window;
    AppContext *ctx = &context;

    window.setAction(TKESTA_PRINCIPAL::Button::EmitDest, [w, ctx] { openRegistry(w, *ctx); });
    window.setAction(TKESTA_PRINCIPAL::Button::Notas, [w, ctx] { openNotes(w, *ctx, 0); });
    // The portal actions (the program prepares the portal window once the main window is up).
    window.setAction(TKESTA_PRINCIPAL::Button::BaixaEspecifica, [w, ctx] {
        // The specific download's callback opens the notes list on the batch number it receives.
        btnBaixaEspecificaClick(w, ctx->dm(), [w, ctx](int lote) { openNotes(w, *ctx, lote); });
    });
    window.setAction(TKESTA_PRINCIPAL::Button::Funcoes, [w, ctx] {
        // The utility window and its two actions are built again on every click and destroyed when
        // exec() returns.
        TKESTA_FUNCOES::Actions actions;
        actions.consultar = [ctx](QWidget *parent) { consultarChave(parent, *ctx, QString()); };
        actions.manifestar = [ctx](QWidget *parent) { manifestarPelaChave(parent, *ctx); };
        TKESTA_FUNCOES funcoes(actions, w);
        funcoes.exec();
    });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::BaixaNota2, [](TKESTA_NOTAS &notes, int) { btnBaixaNotaClick(notes); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::BaixaNota, [](TKESTA_NOTAS &notes, int) { btnBaixaNota2Click(notes); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::BaixarImprimirChave, [](TKESTA_NOTAS &notes, int) { imprimirPelaChave(&notes); });
    window.setAction(TKESTA_PRINCIPAL::Button::BaixaResumo, [w, ctx] {
        SummaryRunHooks hooks;
        hooks.openRegistry = [w, ctx] { openRegistry(w, *ctx); };
        hooks.showBatch = [w, ctx](int lote) { openNotes(w, *ctx, lote); };
        // The panel is cleared before the run and overwritten only by a non-empty result, so an
        // empty result leaves it blank instead of showing the previous text.
        w->setStatusText(QString());
        const QString status = AtualizaTudo(w, *ctx, hooks);
        if (!status.isEmpty())
            w->setStatusText(status);
        // Refreshed after every run, since the run changes which notes have a manifestation due.
        w->refreshDeadlines();
    });
    window.setConciliation([w, ctx](int item) {
        TKESTA_CONCILIACAO conciliation(ctx->dm(), w);
        // The item received from the main window (0 or 1, as mainwindow.h describes) selects the
        // mode before the dialog opens.
        conciliation.setModo(item);
        conciliation.exec();
    });
    window.setImportFiles([w, ctx](const QStringList &files) { importFiles(*w, *ctx, files); });
    window.setCertificateChoice([w, ctx] { CertificadoDigital(w, *ctx); });
    // The loader returns an optional text; no value leaves the label unchanged, as the main
    // window's first activation expects.
    window.setCertificateLoader([w, ctx] { return CarregaCertificadoPrincipal(w, *ctx); });
    window.setUpdateCheck([w] { VerificaAtualizacao(w); });

    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::ConsultarChave, [ctx](TKESTA_NOTAS &notes, int) {
        const std::optional<browsing::NoteRow> row = notes.currentNote();
        // The current note's key is offered in the input box; with no current note the box starts
        // empty.
        consultarChave(&notes, *ctx, row ? row->chave : QString());
    });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Folder, [](TKESTA_NOTAS &notes, int) { openNoteFolder(notes); });
    // Both manifestation entries call the same function with the menu item's tag, differing only
    // in the download flag: false here, true for ManifestarBaixar.
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Manifestar,
                            [ctx](TKESTA_NOTAS &notes, int tag) { N1CinciadaEmisso1Click(notes, *ctx, tag, false); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::ManifestarBaixar,
                            [ctx](TKESTA_NOTAS &notes, int tag) { N1CinciadaEmisso1Click(notes, *ctx, tag, true); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::XmlManifest, [ctx](TKESTA_NOTAS &notes, int) { btnXmlManifestClick(notes, *ctx); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::ImportarXml, [ctx](TKESTA_NOTAS &notes, int) { importForNote(notes, *ctx); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Imprimir, [ctx](TKESTA_NOTAS &notes, int) { imprimir(notes, *ctx); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::SalvarPdf,
                            [ctx](TKESTA_NOTAS &notes, int) { savePdfOfRows(&notes, ctx->dm(), notes.notesToPrint()); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Exportar, [](TKESTA_NOTAS &notes, int) { exportarNotas(&notes, notes.notesToExport()); });
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::VerXml, [](TKESTA_NOTAS &notes, int) { verXml(notes); });
    // Static as well, so every conciliation window prints through the data module this handler
    // captures.
    TKESTA_CONCILIACAO::setPrintHandler([ctx](QWidget *parent, const QVector<browsing::NoteRow> &rows) { printNoteRows(parent, ctx->dm(), rows); });
    // The mail action receives the data module and the context's password store.
    TKESTA_NOTAS::setAction(TKESTA_NOTAS::Action::Email,
                            [ctx](TKESTA_NOTAS &notes, int) { EnviarPorEmail(notes, ctx->dm(), ctx->passwords()); });
}

} // namespace kesta::ui
