/*
 * Runs the notes window's "Exportar" flow. An empty list only shows a message. Otherwise a ZIP
 * path is taken from the test chooser or a save dialog, ".zip" is appended when missing, and the
 * user is asked whether to include PDFs. The export then runs through `runExportWithProgress`,
 * where both the caller's callback and the progress window's Cancel can stop it. A cancellation is
 * reported as information, other errors as critical, and a summary is shown as information, or as
 * a warning when some DANFEs failed.
 */
#include "ui/exportaction.h"

#include "common/formats.h"
#include "ui/messagebox.h"

#include <QApplication>
#include <QDate>
#include <QDir>
#include <QFileDialog>
#include <QProgressDialog>

namespace kesta::ui {

namespace {

const QString kTitle = QStringLiteral("Exportar");

// Created on first use. While it holds an empty function, `exportarNotas` falls back to the real
// file dialog.
ExportFileChooser &chooser()
{
    static ExportFileChooser c;
    return c;
}

} // namespace

void setExportFileChooser(ExportFileChooser c)
{
    chooser() = std::move(c);
}

Result<exporting::ExportSummary> runExportWithProgress(QWidget *owner, const QVector<browsing::NoteRow> &rows,
                                                       exporting::ExportOptions options)
{
    // A range of 0 to 1000 turns the export's completed fraction into permille: 0.25 done becomes
    // 250.
    QProgressDialog progress(QStringLiteral("Exportando %1 notas...").arg(formats::integer(int(rows.size()))), QStringLiteral("Cancelar"),
                             0, 1000, owner);
    progress.setWindowTitle(kTitle);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // With both auto options off, the dialog neither closes nor resets on reaching 1000. It stays
    // up until it goes out of scope when this function returns.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setValue(0);
    // The caller's callback is copied before `options.progress` is replaced. A lambda that called
    // `options.progress` would otherwise call itself.
    const auto callerProgress = options.progress;
    options.progress = [&](double done) {
        progress.setValue(int(done * 1000));
        // The export runs on this thread, so pending events are processed here to let the dialog
        // repaint and register a Cancel click.
        QApplication::processEvents();
        // Returning false stops the export. The caller's veto is checked first, then the Cancel
        // button.
        if (callerProgress && !callerProgress(done))
            return false;
        return !progress.wasCanceled();
    };
    return exporting::exportNotes(rows, options);
}

void exportarNotas(QWidget *owner, const QVector<browsing::NoteRow> &rows)
{
    if (rows.isEmpty()) {
        MessageBox::information(owner, kTitle, QStringLiteral("Nenhuma nota para exportar."));
        return;
    }
    // The suggestion sits in the home folder and carries the current year and month, in the form
    // notas-yyyy-MM.zip.
    const QString suggested
        = QDir::home().filePath(QStringLiteral("notas-%1.zip").arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM"))));
    QString path
        = chooser() ? chooser()(owner, suggested) : QFileDialog::getSaveFileName(owner, kTitle, suggested, QStringLiteral("ZIP (*.zip)"));
    // An empty path, from a cancelled dialog or the test chooser, ends the flow with nothing
    // written.
    if (path.isEmpty())
        return;
    // The check ignores case, so "Notas.ZIP" is kept as typed, while "notas" becomes "notas.zip".
    if (!path.endsWith(QLatin1String(".zip"), Qt::CaseInsensitive))
        path += QStringLiteral(".zip");
    exporting::ExportOptions options;
    options.output = path;
    // The question defaults to No, so pressing Enter exports XML only.
    options.pdf = MessageBox::question(owner, kTitle, QStringLiteral("Incluir o DANFE (PDF) de cada nota?"),
                                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        == QMessageBox::Yes;
    const auto result = runExportWithProgress(owner, rows, options);
    if (!result) {
        // A cancellation is expected, so only its short message is shown, as information. Any
        // other error code shows the full error text as critical.
        if (result.error().code == QLatin1String(exporting::exporterror::Cancelled))
            MessageBox::information(owner, kTitle, result.error().message);
        else
            MessageBox::critical(owner, kTitle, result.error().fullText());
        return;
    }
    const exporting::ExportSummary &s = result.value();
    QString text = QStringLiteral("%1 notas exportadas em %2\nXML: %3").arg(formats::integer(s.notes), path, formats::integer(s.xmlFiles));
    // The PDF count is shown only when PDFs were requested.
    if (options.pdf)
        text += QStringLiteral("  PDF: %1").arg(formats::integer(s.pdfFiles));
    if (!s.withoutXml.isEmpty())
        text += QStringLiteral("\n%1 notas ainda sem XML (listadas em notas_sem_xml.csv)").arg(formats::integer(int(s.withoutXml.size())));
    // Any DANFE that failed turns the report into a warning that lists the failures one per line.
    if (!s.pdfFailures.isEmpty()) {
        MessageBox::warning(owner, kTitle, text + QStringLiteral("\nDANFEs não gerados:\n") + s.pdfFailures.join(QLatin1Char('\n')));
        return;
    }
    MessageBox::information(owner, kTitle, text);
}

} // namespace kesta::ui
