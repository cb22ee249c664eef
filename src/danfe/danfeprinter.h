#pragma once

#include "common/result.h"
#include "danfe/danfenote.h"
#include "danfe/danferenderer.h"

#include <QList>
#include <QString>

// DANFEs to a printer through the system's print service (CUPS), without a window: the command
// line's print job. The sheets go as one PDF document, A4, unscaled, laid out inside the printer's
// unprintable margins when those are wider than the DANFE's own. The windows print through Qt's
// print dialog and preview instead (ui/danfeprint).
namespace kesta::danfe {

namespace printerror {
inline constexpr auto NoPrinter = "danfe.print.noprinter"; // no such queue, or no default one
inline constexpr auto Refused = "danfe.print.refused"; // the print service refused or lost the job
} // namespace printerror

struct PrintRequest
{
    QString printer; // the queue's name; empty: the user's default printer
    int copies = 1;
    QString title = QStringLiteral("DANFE");
};

struct PrintedJob
{
    QString printer; // the queue that took the job
    int jobId = 0;
    int notes = 0;
    int pages = 0;
};

// The printer's unprintable margins on A4 in millimetres.
struct PrinterMargins
{
    double top = 0, bottom = 0, left = 0, right = 0;
};
Result<PrinterMargins> printerMargins(const QString &printer);

// Sends the notes' DANFEs as one job; returns when the print service holds the whole document.
Result<PrintedJob> printNotes(const QList<DanfeNote> &notes, const PrintRequest &request,
                              const DanfeSettings &settings = DanfeSettings::program());

} // namespace kesta::danfe
