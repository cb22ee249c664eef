#pragma once

#include "browsing/noterow.h"
#include "common/result.h"
#include "export/accountantexport.h"

#include <QString>
#include <QVector>

#include <functional>

class QWidget;

namespace kesta::ui {

// The notes window's "Exportar": asks for the ZIP's name and whether the DANFEs go in, runs the
// export with a progress window that can cancel it, and tells the outcome.
void exportarNotas(QWidget *owner, const QVector<browsing::NoteRow> &rows);

// The export with its progress window (cancel stops it and leaves no file); no question asked.
Result<exporting::ExportSummary> runExportWithProgress(QWidget *owner, const QVector<browsing::NoteRow> &rows,
                                                       exporting::ExportOptions options);

// Tests answer the file dialog with this (an empty name cancels).
using ExportFileChooser = std::function<QString(QWidget *owner, const QString &suggested)>;
void setExportFileChooser(ExportFileChooser chooser);

} // namespace kesta::ui
