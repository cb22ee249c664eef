// End-to-end NF-e import speed: N generated files (1 to 60 items each, signed as issuers sign them)
// go through the reader, the XML store and the database, against a bare libxml2 parse of the same
// files in the same run. The signature check's cost: the reader and the import with and without it
// (the import without it over N more files of other notes, the two in alternating turns).
//   bench_import [N=2000]
// Targets: at least 1,000 files/s, at most 4x the bare parse; the check costs at most 20 %.
#include "documents/nfeimport.h"
#include "documents/nfereader.h"
#include "documents/xmlstore.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"
#include "support/nfesigning.h"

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
    QStringList files, unchecked; // the same sizes, other notes
    qint64 bytes = 0;
    for (int i = 0; i < 2 * n; ++i) {
        if (i == n)
            rng.seed(42);
        test::NFeRecipe recipe;
        recipe.destCnpj = recipient;
        recipe.nNF = i + 1;
        recipe.items = 1 + int(rng.bounded(60));
        recipe.emitName = QStringLiteral("FORNECEDOR %1 LTDA").arg(i % 50);
        const QByteArray xml = test::signedNFeFile(recipe);
        if (xml.isEmpty())
            return 1;
        if (i < n)
            bytes += xml.size();
        const QString path = fixture.env().path(QStringLiteral("in/%1.xml").arg(i));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(xml) != xml.size())
            return 1;
        (i < n ? files : unchecked) << path;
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

    // The reader with and without the check, in turns, best of three each.
    qint64 readerNs = std::numeric_limits<qint64>::max(), checkingReaderNs = readerNs;
    int read = 0, valid = 0;
    QElapsedTimer t;
    for (int pass = 0; pass < 3; ++pass) {
        read = valid = 0;
        t.start();
        for (const QString &f : std::as_const(files))
            read += documents::readNFeFile(f).ok() ? 1 : 0;
        readerNs = qMin(readerNs, t.nsecsElapsed());
        t.restart();
        for (const QString &f : std::as_const(files)) {
            auto docs = documents::readNFeFile(f, {true});
            valid += docs && docs->first().signature.state == documents::SignatureState::Valid ? 1 : 0;
        }
        checkingReaderNs = qMin(checkingReaderNs, t.nsecsElapsed());
    }
    if (valid != n) {
        std::fprintf(stderr, "signature check: %d of %d valid\n", valid, n);
        return 1;
    }

    // The store's share: every file written once through the store's writer (temporary file,
    // flush to disk, rename), outside the store folder.
    t.restart();
    for (int i = 0; i < n; ++i)
        (void)documents::writeXmlFile(fixture.env().path(QStringLiteral("copy/%1.xml").arg(i)), "<NFe/>");
    const qint64 storeNs = t.nsecsElapsed();

    // Each set imported in four parts, in the turns without, with, with, without, without, with,
    // with, without: both meet the database as it grows, and the machine as it is, alike.
    documents::NFeImporter importer(fixture.dm());
    const qsizetype part = n / 4;
    qint64 importNs = 0, uncheckedNs = 0;
    int imported = 0, uncheckedImported = 0;
    const bool turns[] = {false, true, true, false, false, true, true, false};
    int taken[2] = {0, 0};
    for (const bool check : turns) {
        const QStringList &set = check ? files : unchecked;
        const qsizetype from = taken[check] * part;
        const bool last = ++taken[check] == 4;
        importer.verifySignatures = check;
        t.restart();
        const documents::ImportReport r = importer.importFiles(set.mid(from, last ? -1 : part));
        (check ? importNs : uncheckedNs) += t.nsecsElapsed();
        (check ? imported : uncheckedImported) += r.counts.imported;
        if (r.fatal || r.counts.signatureInvalid + r.counts.unsignedImported > 0) {
            std::fprintf(stderr, "import failed: %s\n", r.fatal ? qPrintable(r.fatal->fullText()) : "marked notes");
            return 1;
        }
    }
    if (imported != n || uncheckedImported != n || read != n) {
        std::fprintf(stderr, "import failed: %d and %d of %d\n", imported, uncheckedImported, n);
        return 1;
    }
    auto perSecond = [n](qint64 ns) { return n / (double(ns) / 1e9); };
    std::printf("files: %d, %.1f MB, 1-60 items each\n", n, double(bytes) / 1e6);
    std::printf("bare libxml2 parse : %8.0f files/s\n", perSecond(bareNs));
    std::printf("reader only        : %8.0f files/s  (%.2fx the bare parse)\n", perSecond(readerNs), double(readerNs) / double(bareNs));
    std::printf("store writes only  : %8.0f files/s\n", perSecond(storeNs));
    std::printf("reader + signature : %8.0f files/s  (%.2fx the reader alone)\n", perSecond(checkingReaderNs),
                double(checkingReaderNs) / double(readerNs));
    std::printf("import end to end  : %8.0f files/s  (%.2fx the bare parse)  target >= 1000 files/s, <= 4x\n", perSecond(importNs),
                double(importNs) / double(bareNs));
    std::printf("import, no check   : %8.0f files/s  (signature check costs %+.1f %%)  limit <= +20 %%\n", perSecond(uncheckedNs),
                100.0 * (double(importNs) / double(uncheckedNs) - 1.0));
    return 0;
}
