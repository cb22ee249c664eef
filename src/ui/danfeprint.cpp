/*
 * Turns note-list rows or XML files into DANFE previews and PDF files. Rows go through loadRows,
 * which fetches each row's summary from the database, falls back to the list's own fields when the
 * database has no such row, and expands the summary into notes under a progress window. The loaded
 * notes then go either to previewDanfes or to the PDF writers. The preview subclass keeps one
 * renderer per note, built with settings fitted to the current printer, and rebuilds them when a
 * paint request comes for a printer with other margins. The PDF file name comes from a replaceable
 * chooser kept in a function-local static.
 */
#include "ui/danfeprint.h"

#include "ui/messagebox.h"
#include "ui/screenfit.h"
#include "ui/statusload.h"

#include "danfe/danfepdf.h"
#include "danfe/danferenderer.h"
#include "common/xmlstorepath.h"
#include "danfe/danfesource.h"
#include "database/dmnota.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrintPreviewDialog>
#include <QPrinter>
#include <QStyle>
#include <QToolBar>

#include <memory>

namespace kesta::ui {

namespace {

// The default chooser is a save dialog filtered to PDF. Cancelling gives an empty string, which
// saveDanfesAs takes as giving up.
QString askPdfPath(QWidget *owner, const QString &suggested)
{
    return QFileDialog::getSaveFileName(owner, QStringLiteral("Salvar PDF"), suggested, QStringLiteral("PDF (*.pdf)"));
}

// The chooser is a function-local static, built on first use. setPdfPathChooser replaces it in
// place, and every later saveDanfesAs call reads whatever is stored here.
PdfPathChooser &pdfPathChooser()
{
    static PdfPathChooser chooser = askPdfPath;
    return chooser;
}

const QString kTitle = QStringLiteral("KESTA");

// A row as the list has it, when the database no longer has it: what the list knows is printed.
danfe::SummaryRow rowFromList(const browsing::NoteRow &r)
{
    // Each field is copied across. The two dates go through NoteRow::dateTimeOf and the amount is
    // rebuilt from the list's cents, because the list keeps them in its own forms.
    danfe::SummaryRow s;
    s.cpfcnpjCliente = r.cpfcnpjCliente;
    s.chave = r.chave;
    s.cpfcnpj = r.cpfcnpj;
    s.cpfcnpjNull = r.cpfcnpjNull;
    s.razaoSocial = r.razaoSocial;
    s.ie = r.ie;
    s.emissao = browsing::NoteRow::dateTimeOf(r.emissao);
    s.recebimento = browsing::NoteRow::dateTimeOf(r.recebimento);
    s.valor = Decimal::fromCents(r.valorCents);
    s.protocolo = r.protocolo;
    s.situacao = r.situacao;
    s.nomeCliente = r.nomeCliente;
    return s;
}

// The outcome of loadRows: the notes loaded so far, the messages of rows whose file held no NF-e,
// and whether an error ended the loop early. When stopped is set the callers drop the partial
// notes.
struct Loaded
{
    QList<danfe::DanfeNote> notes;
    QStringList skipped; // files that hold no NF-e
    bool stopped = false;
};

// `CarregaNotaParaImpressao` for every row, in order, under the progress window.
Loaded loadRows(QWidget *owner, db::DmNota &dm, const QVector<browsing::NoteRow> &rows, TfrmStatusLoad &status)
{
    Loaded out;
    // There is one progress step per row, so the bar reaches its maximum only when every row was
    // handled.
    status.SetMaxProgress(int(rows.size()));
    for (const browsing::NoteRow &r : rows) {
        auto row = danfe::summaryRow(dm.connection(), r.cpfcnpjCliente, r.chave);
        // NotFound is not fatal: the row is printed from the list's copy instead. Any other
        // database error shows a box and stops the whole job.
        if (!row && row.error().code != QLatin1String(danfe::danfeerror::NotFound)) {
            MessageBox::critical(owner, kTitle, row.error().fullText());
            out.stopped = true;
            return out;
        }
        const danfe::SummaryRow summary = row ? *row : rowFromList(r);
        // A row may yield several notes; all of them are appended in row order.
        auto notes = danfe::notesForRow(summary);
        if (!notes) {
            // NoNFe only skips this row and keeps its message for the closing warning. Any other
            // error stops the job.
            if (notes.error().code == QLatin1String(danfe::danfeerror::NoNFe)) {
                out.skipped << notes.error().message;
            } else {
                MessageBox::critical(owner, kTitle, notes.error().fullText());
                out.stopped = true;
                return out;
            }
        } else {
            out.notes << *notes;
        }
        // The bar steps only after a row was loaded or skipped; the error paths return before
        // reaching this line.
        status.ProgressStepIt();
    }
    // A single warning lists every skipped row, one per line, after the loop, instead of one box
    // per row.
    if (!out.skipped.isEmpty())
        MessageBox::warning(owner, kTitle, QStringLiteral("Notas deixadas de fora:\n") + out.skipped.join(QLatin1Char('\n')));
    return out;
}

// The program's DANFE fitted to the printer: never inside its unprintable margins. The preview's
// own picture and a PDF keep the DANFE's margins.
danfe::DanfeSettings settingsFor(const QPrinter &printer)
{
    // Only native printers get the inset. PDF output and the preview's own picture are non-native
    // formats, so they keep the program's margins.
    const danfe::DanfeSettings s = danfe::DanfeSettings::program();
    if (printer.outputFormat() != QPrinter::NativeFormat)
        return s;
    QPageLayout layout = printer.pageLayout();
    // The units are switched to millimetres before the minimum margins are read, so
    // withPrinterMargins receives millimetre values.
    layout.setUnits(QPageLayout::Millimeter);
    const QMarginsF m = layout.minimumMargins();
    return s.withPrinterMargins(m.top(), m.bottom(), m.left(), m.right());
}

// Only the four margins are compared; paint uses this to decide whether the renderers must be
// rebuilt.
bool sameMargins(const danfe::DanfeSettings &a, const danfe::DanfeSettings &b)
{
    return a.margemSuperior == b.margemSuperior && a.margemInferior == b.margemInferior && a.margemEsquerda == b.margemEsquerda
        && a.margemDireita == b.margemDireita;
}

// The preview with its extra action: the same notes into a PDF file.
class DanfePreview : public QPrintPreviewDialog
{
public:
    DanfePreview(QPrinter *printer, const QList<danfe::DanfeNote> &notes, QWidget *parent)
        : QPrintPreviewDialog(printer, parent,
                              Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint)
        , m_notes(notes)
    {
        setObjectName(QStringLiteral("frmDanfePreview"));
        setWindowTitle(QStringLiteral("DANFE - Visualizar Impressão"));
        // The settings are fitted to the printer handed in, and one renderer per note is built
        // before any paint request arrives.
        m_settings = settingsFor(*printer);
        layOut();
        // paintRequested fires for the on-screen pages and again when printing from the dialog,
        // each time with the printer to draw on.
        connect(this, &QPrintPreviewDialog::paintRequested, this, [this](QPrinter *p) { paint(p); });
        // The action is added to the dialog's own toolbar, found as a child. If no toolbar is
        // found, the preview works without "Salvar PDF".
        if (auto *bar = findChild<QToolBar *>()) {
            bar->addSeparator();
            QAction *save = bar->addAction(style()->standardIcon(QStyle::SP_DialogSaveButton), QStringLiteral("Salvar PDF"));
            save->setObjectName(QStringLiteral("actSalvarPdf"));
            save->setToolTip(QStringLiteral("Salvar PDF"));
            // Saves the notes the preview holds, without reading the database again.
            connect(save, &QAction::triggered, this, [this] { saveDanfesAs(this, m_notes); });
            if (auto *button = bar->widgetForAction(save))
                button->setObjectName(QStringLiteral("btnSalvarPdf"));
        }
        fitToScreen(this, QSize(1280, 800));
    }

private:
    void layOut()
    {
        // A renderer depends on both its note and the margins, so all of them are dropped and
        // rebuilt together.
        m_renderers.clear();
        for (const danfe::DanfeNote &n : std::as_const(m_notes))
            m_renderers.push_back(std::make_unique<danfe::DanfeRenderer>(n, m_settings));
    }

    void paint(QPrinter *printer)
    {
        // Another printer may have been chosen in the print dialog.
        const danfe::DanfeSettings fitted = settingsFor(*printer);
        // For example, if the user picks a printer with larger unprintable margins, the layout is
        // redone before anything is drawn.
        if (!sameMargins(fitted, m_settings)) {
            m_settings = fitted;
            layOut();
        }
        QPainter painter(printer);
        // A new page is started only between pages, never before the first one, which would leave
        // a blank first sheet.
        bool first = true;
        for (const auto &r : m_renderers) {
            for (int page = 0; page < r->pageCount(); ++page) {
                if (!first)
                    printer->newPage();
                first = false;
                danfe::DanfeRenderer::beginSheet(painter, *printer);
                r->paintPage(painter, page);
            }
        }
    }

    QList<danfe::DanfeNote> m_notes;
    danfe::DanfeSettings m_settings;
    std::vector<std::unique_ptr<danfe::DanfeRenderer>> m_renderers;
};

} // namespace

void previewDanfes(QWidget *owner, const QList<danfe::DanfeNote> &notes)
{
    // An empty list shows nothing.
    if (notes.isEmpty())
        return;
    QPrinter printer(QPrinter::HighResolution);
    // A4 portrait with zero margins in full-page mode, so only the DANFE settings (the program's
    // or the fitted ones) place the content.
    printer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    printer.setFullPage(true);
    printer.setDocName(QStringLiteral("DANFE"));
    DanfePreview preview(&printer, notes, owner);
    // The dialog is modal and the printer lives on this stack until the dialog closes.
    preview.exec();
}

bool printStoredNoteOfKey(QWidget *owner, db::DmNota &dm, const QString &chave)
{
    // A failed lookup counts as having no stored note.
    auto rows = danfe::summaryRowsByKey(dm.connection(), chave);
    if (!rows)
        return false;
    // Several rows can share the key. The first one whose XML file exists is shown, and the
    // remaining rows are not looked at.
    for (const danfe::SummaryRow &row : std::as_const(*rows)) {
        const QString path = xmlstore::formataDirFileNFE(row.razaoSocial, row.cpfcnpj.text(), row.chave, false);
        // An empty path or a missing file moves on to the next row.
        if (path.isEmpty() || !QFileInfo::exists(path))
            continue;
        auto notes = danfe::notesForRow(row);
        if (!notes) {
            // The note is here but its file cannot be read: that is what the user must know.
            MessageBox::critical(owner, kTitle, notes.error().fullText());
            // Returns true because something was shown (the error), so the caller does not try
            // another route.
            return true;
        }
        previewDanfes(owner, *notes);
        return true;
    }
    return false;
}

void setPdfPathChooser(PdfPathChooser chooser)
{
    // An empty function puts the save dialog back.
    pdfPathChooser() = chooser ? std::move(chooser) : PdfPathChooser(askPdfPath);
}

bool printXmlFile(QWidget *owner, const QString &path)
{
    auto notes = danfe::notesFromFile(path);
    if (!notes) {
        // A file without NF-e gives false silently; any other error shows a box and also gives
        // false.
        if (notes.error().code != QLatin1String(danfe::danfeerror::NoNFe))
            MessageBox::critical(owner, kTitle, notes.error().fullText());
        return false;
    }
    previewDanfes(owner, *notes);
    return true;
}

bool saveDanfesAs(QWidget *owner, const QList<danfe::DanfeNote> &notes)
{
    if (notes.isEmpty())
        return false;
    // For example, one note with key K suggests "K.pdf" in the home folder, and two or more notes
    // suggest "DANFEs.pdf".
    const QString suggested = notes.size() == 1 ? notes.first().doc.chave + QStringLiteral(".pdf") : QStringLiteral("DANFEs.pdf");
    QString path = pdfPathChooser()(owner, QDir::home().filePath(suggested));
    if (path.isEmpty())
        return false;
    // The check ignores case, so "nota.PDF" is kept as it is, while "nota" becomes "nota.pdf".
    if (!path.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive))
        path += QStringLiteral(".pdf");
    // The wait cursor covers only the write and is restored before any message box.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const Status s = danfe::writePdf(notes, path);
    QApplication::restoreOverrideCursor();
    if (!s) {
        MessageBox::critical(owner, kTitle, s.error().fullText());
        return false;
    }
    // The user is told where the file went.
    MessageBox::information(owner, kTitle, QStringLiteral("PDF gravado em %1").arg(QDir::toNativeSeparators(path)));
    return true;
}

void printNoteRows(QWidget *owner, db::DmNota &dm, const QVector<browsing::NoteRow> &rows)
{
    if (rows.isEmpty())
        return;
    QList<danfe::DanfeNote> notes;
    {
        // Steps 1 to 6: the progress window lives for the whole job, the preview included.
        TfrmStatusLoad status(owner);
        status.Open(QStringLiteral("Aguarde.."));
        status.SetCaption(QStringLiteral("Carregando Notas para impressão\nAguarde.."));
        Loaded loaded = loadRows(owner, dm, rows, status);
        // A stopped job, or one where every row was skipped, shows nothing; the progress window
        // closes when the scope ends.
        if (loaded.stopped || loaded.notes.isEmpty())
            return;
        notes = std::move(loaded.notes);
        previewDanfes(owner, notes);
    }
}

void savePdfOfRows(QWidget *owner, db::DmNota &dm, const QVector<browsing::NoteRow> &rows)
{
    if (rows.isEmpty())
        return;
    QStringList choices { QStringLiteral("Um arquivo PDF com todas as notas"), QStringLiteral("Um arquivo PDF por nota, em uma pasta") };
    bool ok = true;
    int choice = 0;
    // A single row skips the question and goes straight to one file (choice 0).
    if (rows.size() > 1) {
        const QString picked = QInputDialog::getItem(
            owner, QStringLiteral("Salvar PDF"), QStringLiteral("Salvar o DANFE de %1 notas em:").arg(rows.size()), choices, 0, false, &ok);
        if (!ok)
            return;
        // The item list is not editable, so the picked text is always one of the two choices,
        // giving index 0 or 1.
        choice = int(choices.indexOf(picked));
    }
    QString folder;
    if (choice == 1) {
        // The folder is asked before loading, so cancelling costs no database work.
        folder = QFileDialog::getExistingDirectory(owner, QStringLiteral("Pasta dos PDFs"), QDir::homePath());
        if (folder.isEmpty())
            return;
    }
    QList<danfe::DanfeNote> notes;
    {
        TfrmStatusLoad status(owner);
        status.Open(QStringLiteral("Aguarde.."));
        status.SetCaption(QStringLiteral("Carregando Notas\nAguarde.."));
        Loaded loaded = loadRows(owner, dm, rows, status);
        if (loaded.stopped || loaded.notes.isEmpty())
            return;
        notes = std::move(loaded.notes);
        if (choice == 1) {
            status.SetCaption(QStringLiteral("Gravando PDFs\nAguarde.."));
            QStringList failed;
            for (const danfe::DanfeNote &n : std::as_const(notes)) {
                // Each note is named by its key inside the folder. A failure is collected and the
                // loop carries on with the next note.
                const Status s = danfe::writePdf({ n }, QDir(folder).filePath(n.doc.chave + QStringLiteral(".pdf")));
                if (!s)
                    failed << s.error().fullText();
            }
            // The progress window is hidden before the result box, so the box is not covered by
            // it.
            status.hide();
            if (!failed.isEmpty())
                MessageBox::critical(owner, kTitle, failed.join(QLatin1Char('\n')));
            else
                MessageBox::information(owner, kTitle, QStringLiteral("%1 PDFs gravados em %2").arg(notes.size()).arg(folder));
            // The per-note branch ends here. The single-file branch first leaves the scope, which
            // closes the progress window, and then asks for the file name.
            return;
        }
    }
    saveDanfesAs(owner, notes);
}

} // namespace kesta::ui
