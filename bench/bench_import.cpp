// End-to-end NF-e import speed: N generated files (1 to 60 items each) go through the reader, the
// XML store and the database, against a bare libxml2 parse of the same files in the same run.
//   bench_import [N=2000]
// Targets: at least 1,000 files/s, at most 4x the bare parse.
#include "documents/nfeimport.h"
#include "documents/nfereader.h"
#include "documents/xmlstore.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>

#include <cstdio>

using namespace kesta;

static QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    // Synchronous writes, as a user's database: the commits are part of the figure.
    test::DbFixture fixture(db::kCurrentVersion, true);
    if (!fixture.ok()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    const QString recipient = QStringLiteral("11444777000161");
    if (const Status s = test::DbFixture::addRecipient(fixture.conn(), recipient.toLongLong(), QStringLiteral("BENCH")); !s) {
        std::fprintf(stderr, "database: %s\n", qPrintable(s.error().fullText()));
        return 1;
    }
    QDir().mkpath(fixture.env().path(QStringLiteral("in")));

    QRandomGenerator rng(42);
    QStringList files;
    qint64 bytes = 0;
    for (int i = 0; i < n; ++i) {
        test::NFeRecipe recipe;
        recipe.destCnpj = recipient;
        recipe.nNF = i + 1;
        recipe.items = 1 + int(rng.bounded(60));
        recipe.emitName = QStringLiteral("FORNECEDOR %1 LTDA").arg(i % 50);
        const QByteArray xml = test::nfeFile(recipe);
        bytes += xml.size();
        const QString path = fixture.env().path(QStringLiteral("in/%1.xml").arg(i));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(xml) != xml.size())
            return 1;
        files << path;
    }

    // Baseline: read each file and parse it with libxml2, nothing else. Best of two passes.
    qint64 bareNs = std::numeric_limits<qint64>::max();
    for (int pass = 0; pass < 2; ++pass) {
        QElapsedTimer t;
        t.start();
        int ok = 0;
        for (const QString &f : std::as_const(files))
            ok += documents::parseOnly(readFile(f)) ? 1 : 0;
        bareNs = qMin(bareNs, t.nsecsElapsed());
        if (ok != n)
            return 1;
    }

    QElapsedTimer t;
    t.start();
    int read = 0;
    for (const QString &f : std::as_const(files))
        read += documents::readNFeFile(f).ok() ? 1 : 0;
    const qint64 readerNs = t.nsecsElapsed();

    // The store's share: every file written once through the store's writer (temporary file,
    // flush to disk, rename), outside the store folder.
    t.restart();
    for (int i = 0; i < n; ++i)
        (void)documents::writeXmlFile(fixture.env().path(QStringLiteral("copy/%1.xml").arg(i)), "<NFe/>");
    const qint64 storeNs = t.nsecsElapsed();

    documents::NFeImporter importer(fixture.dm());
    t.restart();
    const documents::ImportReport report = importer.importFiles(files);
    const qint64 importNs = t.nsecsElapsed();
    if (report.fatal || report.counts.imported != n || read != n) {
        std::fprintf(stderr, "import failed: %s (%d of %d)\n", report.fatal ? qPrintable(report.fatal->fullText()) : "",
                     report.counts.imported, n);
        return 1;
    }
    auto perSecond = [n](qint64 ns) { return n / (double(ns) / 1e9); };
    std::printf("files: %d, %.1f MB, 1-60 items each\n", n, double(bytes) / 1e6);
    std::printf("bare libxml2 parse : %8.0f files/s\n", perSecond(bareNs));
    std::printf("reader only        : %8.0f files/s  (%.2fx the bare parse)\n", perSecond(readerNs), double(readerNs) / double(bareNs));
    std::printf("store writes only  : %8.0f files/s\n", perSecond(storeNs));
    std::printf("import end to end  : %8.0f files/s  (%.2fx the bare parse)  target >= 1000 files/s, <= 4x\n", perSecond(importNs),
                double(importNs) / double(bareNs));
    return 0;
}
