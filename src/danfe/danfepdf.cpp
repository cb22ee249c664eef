/*
 * PdfWriter paints DANFE sheets into one PDF, either to a QSaveFile that only finish commits or to
 * a device the caller owns. Private holds the PDF writer, the painter and the first error. Once an
 * error is recorded, every later add and finish returns it. The writer and painter are made on the
 * first add, and each add appends all of the renderer's pages for one note. writePdf and pdfBytes
 * drive a PdfWriter over a list, and renderSheet paints one page onto an A4 image instead.
 */
#include "danfe/danfepdf.h"

#include "danfe/danfesource.h"

#include <QBuffer>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QFileInfo>
#include <QSaveFile>

namespace kesta::danfe {

struct PdfWriter::Private
{
    DanfeSettings settings;
    std::unique_ptr<QSaveFile> file;
    QIODevice *device = nullptr;
    std::unique_ptr<QPdfWriter> writer;
    std::unique_ptr<QPainter> painter;
    Error failure;
    bool failed = false;
    bool finished = false;
    int notes = 0;
    int pages = 0;

    // Keeps only the first error, so a later failure such as the painter's end does not hide the
    // cause.
    void fail(const QString &message, const QString &detail = {})
    {
        if (!failed) {
            failed = true;
            failure = makeError(QString::fromLatin1(danfeerror::Write), message, detail);
        }
    }

    // Lazy and idempotent: later calls only report whether a failure was recorded. Zero margins
    // make the paint area the whole sheet.
    bool start()
    {
        if (writer)
            return !failed;
        writer = std::make_unique<QPdfWriter>(device);
        writer->setResolution(1200);
        writer->setCreator(QStringLiteral("KESTA - Visualizador de NF-e"));
        writer->setTitle(QStringLiteral("DANFE"));
        writer->setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
        painter = std::make_unique<QPainter>();
        if (!painter->begin(writer.get())) {
            fail(QStringLiteral("Não foi possível começar o PDF."));
            return false;
        }
        return true;
    }
};

PdfWriter::PdfWriter(const QString &path, const DanfeSettings &settings)
    : d(std::make_unique<Private>())
{
    d->settings = settings;
    d->file = std::make_unique<QSaveFile>(path);
    // The save writes beside the target and renames over it: never over a device, a pipe or a folder.
    if (const QFileInfo target(path); target.exists() && !target.isFile())
        d->fail(QStringLiteral("Não foi possível gravar %1: não é um arquivo comum.").arg(path));
    else if (!d->file->open(QIODevice::WriteOnly))
        d->fail(QStringLiteral("Não foi possível gravar o arquivo %1.").arg(path), d->file->errorString());
    // Set even when opening failed; add and finish then return the recorded error before the
    // device is used.
    d->device = d->file.get();
}

PdfWriter::PdfWriter(QIODevice *device, const DanfeSettings &settings)
    : d(std::make_unique<Private>())
{
    d->settings = settings;
    d->device = device;
    if (!device || !device->isWritable())
        d->fail(QStringLiteral("Não foi possível gravar o PDF."));
}

PdfWriter::~PdfWriter()
{
    // Ends an active painter before it is destroyed, and cancels an unfinished save so the target
    // keeps its old content.
    if (d->painter && d->painter->isActive())
        d->painter->end();
    if (d->file && !d->finished)
        d->file->cancelWriting();
}

Status PdfWriter::add(const DanfeNote &note)
{
    if (d->failed)
        return d->failure;
    if (d->finished)
        return makeError(QString::fromLatin1(danfeerror::Write), QStringLiteral("O PDF já foi concluído."));
    if (!d->start())
        return d->failure;
    const DanfeRenderer renderer(note, d->settings);
    for (int page = 0; page < renderer.pageCount(); ++page) {
        // The count runs across notes, and a new page starts before every page except the very
        // first, which the PDF writer already has. Notes of 2 and 1 pages call newPage before the
        // second and third pages only.
        if (d->pages > 0 && !d->writer->newPage()) {
            d->fail(QStringLiteral("Não foi possível gravar o PDF."));
            return d->failure;
        }
        DanfeRenderer::beginSheet(*d->painter, *d->writer);
        renderer.paintPage(*d->painter, page);
        ++d->pages;
    }
    ++d->notes;
    return {};
}

Status PdfWriter::finish()
{
    if (d->failed)
        return d->failure;
    if (d->finished)
        return {};
    // An empty batch never made the painter, so this check also keeps end() below from running
    // without one.
    if (d->pages == 0)
        return makeError(QString::fromLatin1(danfeerror::Write), QStringLiteral("Nenhuma nota para gravar no PDF."));
    // Set before the outcome is known, so the destructor leaves the file alone and the branches
    // below cancel it on failure.
    d->finished = true;
    if (!d->painter->end())
        d->fail(QStringLiteral("Não foi possível gravar o PDF."));
    if (d->file) {
        if (d->failed) {
            d->file->cancelWriting();
            return d->failure;
        }
        // Flushed here and checked: the save file's own commit flushes but does not look at the
        // result, so a full disk would leave a cut PDF in place and call it written.
        if (!d->file->flush() || d->file->error() != QFileDevice::NoError || !d->file->commit()) {
            // A failed commit may already have closed the file, and cancelWriting is only called
            // on an open one.
            if (d->file->isOpen())
                d->file->cancelWriting();
            d->fail(QStringLiteral("Não foi possível gravar o arquivo %1.").arg(d->file->fileName()), d->file->errorString());
            return d->failure;
        }
    }
    // Reached with a failure only when writing to a device, after the painter failed to end.
    if (d->failed)
        return d->failure;
    return {};
}

int PdfWriter::notes() const
{
    return d->notes;
}

int PdfWriter::pages() const
{
    return d->pages;
}

Status writePdf(const QList<DanfeNote> &notes, const QString &path, const DanfeSettings &settings)
{
    PdfWriter writer(path, settings);
    for (const DanfeNote &n : notes) {
        const Status s = writer.add(n);
        if (!s)
            return s;
    }
    return writer.finish();
}

Result<QByteArray> pdfBytes(const QList<DanfeNote> &notes, const DanfeSettings &settings)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        PdfWriter writer(&buffer, settings);
        for (const DanfeNote &n : notes) {
            const Status s = writer.add(n);
            if (!s)
                return s.error();
        }
        const Status s = writer.finish();
        if (!s)
            return s.error();
    }
    buffer.close();
    return bytes;
}

QImage renderSheet(const DanfeNote &note, int page, int dpi, const DanfeSettings &settings)
{
    const DanfeRenderer renderer(note, settings);
    // A4 is 210 by 297 mm: at 100 dpi, 826.8 rounds to 827 and 1169.3 to 1169 pixels, and 100 /
    // 0.0254 gives 3937 dots a metre.
    const int w = int(210.0 / 25.4 * dpi + 0.5);
    const int h = int(297.0 / 25.4 * dpi + 0.5);
    QImage image(w, h, QImage::Format_RGB32);
    image.setDotsPerMeterX(int(dpi / 0.0254 + 0.5));
    image.setDotsPerMeterY(int(dpi / 0.0254 + 0.5));
    // A new RGB32 image has undefined contents, so the sheet is whitened first.
    image.fill(Qt::white);
    QPainter painter(&image);
    DanfeRenderer::beginSheet(painter, image);
    renderer.paintPage(painter, page);
    painter.end();
    return image;
}

} // namespace kesta::danfe
