#pragma once

#include "browsing/noterow.h"
#include "common/result.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

// The period's notes for the accountant: one ZIP holding, per recipient CPF/CNPJ and per month of
// emission, each note's XML exactly as the store keeps it (and its DANFE as PDF when asked), the
// list as notas.csv (the columns of `kesta-cli notas --csv`) and notas_sem_xml.csv, the notes of the
// selection whose XML is not here yet. Used by the notes window's "Exportar" and `kesta-cli exportar`.
namespace kesta::exporting {

namespace exporterror {
inline constexpr auto Cancelled = "export.cancelled"; // the user (or a stop signal) cancelled; no file left
inline constexpr auto Write = "export.write"; // the ZIP could not be written; no file left
inline constexpr auto Empty = "export.empty"; // no notes to export
} // namespace exporterror

struct ExportOptions
{
    QString output; // the ZIP; replaced as a whole, only once it is complete
    bool pdf = false; // also each note's DANFE (needs a QGuiApplication)
    QString storeRoot; // the XML store; empty: the data folder's
    // Called as the work goes on, with the part done (0 to 1); answering false cancels. Not
    // called more than about a hundred times over the whole export.
    std::function<bool(double done)> progress;
};

struct ExportSummary
{
    int notes = 0; // listed in notas.csv
    int xmlFiles = 0;
    int pdfFiles = 0;
    QStringList withoutXml; // keys of the notes without a stored XML
    QStringList pdfFailures; // "<key>: <reason>" for notes whose DANFE could not be made (their XML is in)
};

// The ZIP folder of a note: "<recipient CPF/CNPJ>/<year>-<month>" ("sem_destinatario" and
// "sem_data" standing in for what the row lacks). Only digits, '-', '_' and '/'.
QString noteFolder(const browsing::NoteRow &row);

// Writes the ZIP for the notes (a note listed twice goes in once). It is built under a temporary
// name beside `output`, flushed to disk and renamed over `output` at the end; a failure or a cancel
// leaves `output` as it was and no temporary behind.
Result<ExportSummary> exportNotes(const QVector<browsing::NoteRow> &notes, const ExportOptions &options);

} // namespace kesta::exporting
