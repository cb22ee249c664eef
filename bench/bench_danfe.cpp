// DANFE to PDF: pages per second for a 40-item NF-e, and a batch of 500 notes into one PDF with its
// time and peak memory. A bare QPdfWriter run with the same number of sheets (a frame and one line of
// text each) is the baseline measured in the same run.
//
//   bench_danfe [REPEATS] [BATCH]     (defaults 100 and 500)

#include "danfe/danfepdf.h"
#include "danfe/danferenderer.h"
#include "documents/nfereader.h"

#include "support/nfegen.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>

using namespace kesta;

namespace {

// CPU seconds of this process so far (the machine may be shared: wall time then overstates).
double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double peakMb()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

danfe::DanfeNote noteOf(const test::NFeRecipe &r)
{
    auto docs = documents::readNFeText(test::nfeFile(r));
    danfe::DanfeNote n;
    n.doc = docs->first();
    return n;
}

double barePdfMs(int pages)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QElapsedTimer t;
    t.start();
    QPdfWriter w(&buffer);
    w.setResolution(1200);
    w.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF()));
    QPainter p(&w);
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            w.newPage();
        p.drawRect(200, 200, 9000, 13000);
        p.drawText(400, 600, QStringLiteral("Folha %1").arg(i + 1));
    }
    p.end();
    return t.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int repeats = argc > 1 ? atoi(argv[1]) : 100;
    const int batch = argc > 2 ? atoi(argv[2]) : 500;
    danfe::DanfeRenderer::loadFonts();

    // 1. One 40-item note, again and again, into one PDF in memory.
    test::NFeRecipe r40;
    r40.items = 40;
    r40.infAdProd = QStringLiteral("Lote 2023/05; validade 12/2025");
    const danfe::DanfeNote note40 = noteOf(r40);
    const int sheets = danfe::DanfeRenderer(note40).pageCount();
    {
        auto warm = danfe::pdfBytes({ note40 });
        (void)warm;
    }
    QElapsedTimer t;
    t.start();
    const double cpu0 = cpuSeconds();
    QByteArray bytes;
    bytes.reserve(64 << 20);
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        danfe::PdfWriter w(&buffer);
        for (int i = 0; i < repeats; ++i)
            w.add(note40);
        if (!w.finish())
            return 1;
    }
    const double ms = t.nsecsElapsed() / 1e6;
    const double cpu = cpuSeconds() - cpu0;
    const int pages = repeats * sheets;
    const double pps = pages / (ms / 1000.0);
    const double bare = barePdfMs(pages);
    std::printf("40-item NF-e: %d sheets a note, %d notes = %d pages in %.1f ms: %.0f pages/s (target >= 200: %s)\n", sheets, repeats,
                pages, ms, pps, pps >= 200 ? "met" : "NOT met");
    std::printf("  CPU time %.2f s: %.0f pages per CPU second (the figure of a quiet machine)\n", cpu, pages / cpu);
    std::printf("  bare QPdfWriter, same pages: %.1f ms (DANFE/bare = %.1fx); PDF %.0f KB\n", bare, ms / bare, bytes.size() / 1024.0);
    // Layout alone (no painting).
    t.restart();
    int laid = 0;
    for (int i = 0; i < repeats; ++i)
        laid += danfe::DanfeRenderer(note40).pageCount();
    std::printf("  layout only: %.2f ms a note\n", t.nsecsElapsed() / 1e6 / repeats);

    // 2. A batch of notes (1 to 40 items, every tenth with a long infCpl) into one PDF file; each
    // note is read from its XML text as the job reads it, then dropped.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lote.pdf"));
    const double before = peakMb();
    t.restart();
    const double batchCpu0 = cpuSeconds();
    int batchPages = 0;
    {
        danfe::PdfWriter w(path);
        for (int i = 0; i < batch; ++i) {
            test::NFeRecipe r;
            r.nNF = 10000 + i;
            r.items = 1 + i % 40;
            if (i % 10 == 0)
                r.infCpl = QString(1200, QLatin1Char('x')).replace(QStringLiteral("xxxxxxx"), QStringLiteral("PEDIDO "));
            if (!w.add(noteOf(r)))
                return 1;
        }
        if (!w.finish())
            return 1;
        batchPages = w.pages();
    }
    const double batchMs = t.nsecsElapsed() / 1e6;
    const double batchCpu = cpuSeconds() - batchCpu0;
    const double peak = peakMb();
    std::printf("batch of %d notes into one PDF: %d pages in %.2f s (%.0f pages/s); file %.1f MB\n", batch, batchPages, batchMs / 1000.0,
                batchPages / (batchMs / 1000.0), QFileInfo(path).size() / 1048576.0);
    std::printf("  CPU time %.2f s (%.0f pages per CPU second)\n", batchCpu, batchPages / batchCpu);
    std::printf("  peak memory: %.0f MB (%.0f MB before the batch; limit 300 MB: %s)\n", peak, before, peak <= 300 ? "met" : "NOT met");
    return 0;
}
