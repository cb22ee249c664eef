#pragma once

#include "common/result.h"
#include "danfe/danfenote.h"
#include "danfe/danferenderer.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

class QIODevice;
class QImage;

// DANFEs to PDF. One note or many, one after the other in one file, each with its own sheets.
// A QGuiApplication must exist (the command line starts one on the offscreen platform).
//
//   danfe::writePdf(notes, "/tmp/notas.pdf");                    // a file (whole or not at all)
//   auto bytes = danfe::pdfBytes({note});                         // in memory (a mail attachment)
//   danfe::PdfWriter w(path); w.add(n1); w.add(n2); w.finish();   // a long batch, note by note
namespace kesta::danfe {

class PdfWriter
{
public:
    // Writes to the file at path: to a temporary file beside it, renamed over path by finish(), so a
    // failed or abandoned batch leaves no half file.
    explicit PdfWriter(const QString &path, const DanfeSettings &settings = DanfeSettings::program());
    // Writes to a device already open for writing (finish() does not close it).
    explicit PdfWriter(QIODevice *device, const DanfeSettings &settings = DanfeSettings::program());
    ~PdfWriter();
    PdfWriter(const PdfWriter &) = delete;
    PdfWriter &operator=(const PdfWriter &) = delete;

    // Appends the sheets of one note.
    Status add(const DanfeNote &note);
    // Ends the document. An empty batch gives an error (a PDF needs a page).
    Status finish();

    int notes() const;
    int pages() const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

Status writePdf(const QList<DanfeNote> &notes, const QString &path, const DanfeSettings &settings = DanfeSettings::program());
Result<QByteArray> pdfBytes(const QList<DanfeNote> &notes, const DanfeSettings &settings = DanfeSettings::program());

// One sheet as an image at the given resolution (for thumbnails and checks).
QImage renderSheet(const DanfeNote &note, int page, int dpi = 100, const DanfeSettings &settings = DanfeSettings::program());

} // namespace kesta::danfe
