/*
 * Prints DANFEs through CUPS. openQueue finds the named or default destination and reads what it
 * supports. marginsOf reads the unprintable margins of its A4 or default media. printNotes first
 * builds the whole PDF in memory, fitted to those margins. It then creates a job, streams the PDF
 * in chunks and finishes the document, cancelling the job when a later step fails. Queue owns the
 * destination and its info through the deleters, and each error carries the CUPS error text as
 * detail.
 */
#include "danfe/danfeprinter.h"

#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"

#include <QBuffer>
#include <QScopeGuard>

#include <cups/cups.h>

#include <memory>

namespace kesta::danfe {

namespace {

QString lastCupsError()
{
    return QString::fromUtf8(cupsLastErrorString());
}

// cupsGetNamedDest returns a single destination, so it is freed as an array of one.
struct DestDeleter
{
    void operator()(cups_dest_t *d) const { cupsFreeDests(1, d); }
};
struct InfoDeleter
{
    void operator()(cups_dinfo_t *i) const { cupsFreeDestInfo(i); }
};

// One queue, connected, with what it supports.
struct Queue
{
    std::unique_ptr<cups_dest_t, DestDeleter> dest;
    // The scheduler's own connection (the user's CUPS server, CUPS_SERVER, client.conf): it knows
    // every queue the user may print to, local or shared, and stays open for the whole job.
    http_t *http = CUPS_HTTP_DEFAULT;
    std::unique_ptr<cups_dinfo_t, InfoDeleter> info;
    QString name;
};

Result<Queue> openQueue(const QString &printer)
{
    Queue q;
    const QByteArray name = printer.toUtf8();
    // A null name asks CUPS for the default destination.
    q.dest.reset(cupsGetNamedDest(CUPS_HTTP_DEFAULT, printer.isEmpty() ? nullptr : name.constData(), nullptr));
    if (!q.dest) {
        const QString message = printer.isEmpty()
            ? QStringLiteral("Nenhuma impressora padrão definida: informe a impressora (--impressora NOME).")
            : QStringLiteral("Impressora não encontrada: %1.").arg(printer);
        return makeError(QString::fromLatin1(printerror::NoPrinter), message, lastCupsError());
    }
    q.name = QString::fromUtf8(q.dest->name);
    q.info.reset(cupsCopyDestInfo(q.http, q.dest.get()));
    if (!q.info)
        return makeError(QString::fromLatin1(printerror::Refused),
                         QStringLiteral("Não foi possível ler as características da impressora %1.").arg(q.name), lastCupsError());
    return q;
}

PrinterMargins marginsOf(Queue &q)
{
    cups_size_t size {};
    // A4 is tried first, then the queue's default media; with neither, a default PrinterMargins is
    // returned.
    if (!cupsGetDestMediaByName(q.http, q.dest.get(), q.info.get(), CUPS_MEDIA_A4, CUPS_MEDIA_FLAGS_DEFAULT, &size)
        && !cupsGetDestMediaDefault(q.http, q.dest.get(), q.info.get(), CUPS_MEDIA_FLAGS_DEFAULT, &size))
        return {};
    // Hundredths of a millimetre.
    return PrinterMargins { size.top / 100.0, size.bottom / 100.0, size.left / 100.0, size.right / 100.0 };
}

} // namespace

Result<PrinterMargins> printerMargins(const QString &printer)
{
    auto q = openQueue(printer);
    if (!q)
        return q.error();
    return marginsOf(*q);
}

Result<PrintedJob> printNotes(const QList<DanfeNote> &notes, const PrintRequest &request, const DanfeSettings &settings)
{
    if (notes.isEmpty())
        return makeError(QString::fromLatin1(danfeerror::Write), QStringLiteral("Nenhuma nota para imprimir."));
    // The copy count is checked before CUPS is contacted.
    if (request.copies < 1 || request.copies > 999)
        return makeError(QString::fromLatin1(printerror::Refused), QStringLiteral("Número de cópias inválido: %1.").arg(request.copies));
    auto q = openQueue(request.printer);
    if (!q)
        return q.error();
    const PrinterMargins m = marginsOf(*q);
    const DanfeSettings fitted = settings.withPrinterMargins(m.top, m.bottom, m.left, m.right);

    QByteArray pdf;
    PrintedJob job;
    job.printer = q->name;
    {
        // The document is made whole before the job exists: a note that cannot be painted leaves no
        // half job in the queue.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        PdfWriter writer(&buffer, fitted);
        for (const DanfeNote &n : notes) {
            if (const Status s = writer.add(n); !s)
                return s.error();
        }
        if (const Status s = writer.finish(); !s)
            return s.error();
        job.notes = writer.notes();
        job.pages = writer.pages();
    }

    cups_option_t *options = nullptr;
    int count = 0;
    // Media A4 and no scaling, so the sheet prints at its size with the margins already fitted
    // rather than being shrunk again by the printer.
    count = cupsAddOption("media", CUPS_MEDIA_A4, count, &options);
    count = cupsAddOption("print-scaling", "none", count, &options);
    count = cupsAddOption(CUPS_COPIES, QByteArray::number(request.copies).constData(), count, &options);
    // Frees the options on every return, including the cancel paths; count is captured by
    // reference, so the final value is freed.
    const auto freeOptions = qScopeGuard([&] { cupsFreeOptions(count, options); });

    const QByteArray title = request.title.toUtf8();
    int id = 0;
    // Statuses up to IPP_STATUS_OK_CONFLICTING are successes; a larger one, or no job id, is a
    // refusal.
    if (cupsCreateDestJob(q->http, q->dest.get(), q->info.get(), &id, title.constData(), count, options) > IPP_STATUS_OK_CONFLICTING
        || id <= 0)
        return makeError(QString::fromLatin1(printerror::Refused), QStringLiteral("A impressora %1 recusou o trabalho.").arg(q->name),
                         lastCupsError());
    const auto cancel = [&](const QString &message) {
        // Read before cancelling, since the cancel request replaces the last CUPS error.
        const QString detail = lastCupsError();
        cupsCancelDestJob(q->http, q->dest.get(), id);
        return makeError(QString::fromLatin1(printerror::Refused), message, detail);
    };
    // The final 1 marks this as the job's last document; HTTP_STATUS_CONTINUE means the server is
    // waiting for the data.
    if (cupsStartDestDocument(q->http, q->dest.get(), q->info.get(), id, title.constData(), CUPS_FORMAT_PDF, 0, nullptr, 1)
        != HTTP_STATUS_CONTINUE)
        return cancel(QStringLiteral("A impressora %1 recusou o documento.").arg(q->name));
    for (qsizetype at = 0; at < pdf.size();) {
        // Sent in pieces of at most 64 KiB: a 150 KiB PDF goes as 64, 64 and 22 KiB.
        const size_t chunk = size_t(qMin<qsizetype>(pdf.size() - at, 64 * 1024));
        if (cupsWriteRequestData(q->http, pdf.constData() + at, chunk) != HTTP_STATUS_CONTINUE)
            return cancel(QStringLiteral("O envio do documento à impressora %1 falhou.").arg(q->name));
        at += qsizetype(chunk);
    }
    // Only once the document is accepted is the job id reported as printed.
    if (cupsFinishDestDocument(q->http, q->dest.get(), q->info.get()) > IPP_STATUS_OK_CONFLICTING)
        return cancel(QStringLiteral("A impressora %1 não aceitou o documento.").arg(q->name));
    job.jobId = id;
    return job;
}

} // namespace kesta::danfe
