// The accountant's export of N generated notes (2 recipients, 3 months, 1 to 60 items each), run as
// a user runs it: `kesta-cli exportar` over the imported notes, without DANFEs, timed end to end with
// its peak memory. The ZIP is then checked: `unzip -t`, every stored XML byte for byte against the
// store, notas.csv read back (one line per note, every key once).
//   bench_export [N=1000]
// Target: at least 2,000 notes/s.
#include "browsing/noterow.h"
#include "common/paths.h"
#include "database/dmnota.h"
#include "documents/nfeimport.h"
#include "export/accountantexport.h"
#include "support/clirun.h"
#include "support/dbfixture.h"
#include "support/nfegen.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>

#include <sys/resource.h>

using namespace kesta;

// Returns an empty array when the file cannot be opened, so a note missing from the ZIP reads as
// empty and never matches its stored bytes.
static QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Prints both parts to stderr and returns 1, so callers can return it directly as the exit code.
static int failed(const char *what, const QString &detail = {})
{
    std::fprintf(stderr, "bench_export: %s %s\n", what, qPrintable(detail));
    return 1;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A non-numeric argument gives 0 notes.
    const int n = argc > 1 ? QByteArray(argv[1]).toInt() : 1000;
    test::DbFixture fixture;
    if (!fixture.ok())
        return failed("database:", fixture.error());
    // Both recipients are registered before the import, and the notes alternate between them
    // through i % 2.
    const QString recipients[] = { QStringLiteral("11444777000161"), QStringLiteral("12345678000195") };
    for (const QString &r : recipients) {
        if (const Status s = test::DbFixture::addRecipient(fixture.conn(), r.toLongLong(), QStringLiteral("BENCH ") + r, r.right(4)); !s)
            return failed("database:", s.error().fullText());
    }
    QDir().mkpath(fixture.env().path(QStringLiteral("in")));
    // The fixed seed keeps the item counts, 1 to 60 per note, the same from run to run.
    QRandomGenerator rng(42);
    QStringList files;
    for (int i = 0; i < n; ++i) {
        test::NFeRecipe recipe;
        recipe.destCnpj = recipients[i % 2];
        recipe.nNF = i + 1;
        recipe.items = 1 + int(rng.bounded(60));
        recipe.emitName = QStringLiteral("FORNECEDOR %1 LTDA").arg(i % 50);
        // The month is 4 + i % 3 and the day 1 + i % 28, so every date falls in April to June,
        // inside the export's period: i = 31 gives 2023-05-04.
        recipe.dhEmi
            = QStringLiteral("2023-%1-%2T10:00:00-03:00").arg(4 + i % 3, 2, 10, QLatin1Char('0')).arg(1 + i % 28, 2, 10, QLatin1Char('0'));
        const QString path = fixture.env().path(QStringLiteral("in/%1.xml").arg(i));
        QFile f(path);
        const QByteArray xml = test::nfeFile(recipe);
        if (!f.open(QIODevice::WriteOnly) || f.write(xml) != xml.size())
            return failed("write", path);
        files << path;
    }
    documents::NFeImporter importer(fixture.dm());
    // Only a fatal outcome stops the bench; refusals of single files do not.
    if (importer.importFiles(files).fatal)
        return failed("import");

    QTemporaryDir out;
    const QString zip = out.filePath(QStringLiteral("contador.zip"));
    QElapsedTimer t;
    // The wall time covers the whole child run: its start-up, database opening and the export.
    t.start();
    const test::CliRun run = test::runCli({ QStringLiteral("exportar"), QStringLiteral("--de"), QStringLiteral("01/04/2023"),
                                            QStringLiteral("--ate"), QStringLiteral("30/06/2023"), QStringLiteral("-o"), zip });
    const qint64 ms = t.elapsed();
    // RUSAGE_CHILDREN holds the largest resident set among the waited-for children and their CPU
    // time summed so far, so it is read right after the export child ends.
    struct rusage usage
    {
    };
    ::getrusage(RUSAGE_CHILDREN, &usage);
    if (run.code != 0)
        return failed("kesta-cli exportar:", run.err);

    // Baseline (after the export, so the peak above is the export's own): the same command line start-up and list of the period, printed as CSV.
    QElapsedTimer base;
    base.start();
    const test::CliRun listed = test::runCli({QStringLiteral("notas"), QStringLiteral("--emissao-de"), QStringLiteral("01/04/2023"),
                                              QStringLiteral("--emissao-ate"), QStringLiteral("30/06/2023"), QStringLiteral("--csv")});
    const qint64 baseMs = base.elapsed();
    struct rusage after {};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto cpuMs = [](const struct rusage &u) {
        return u.ru_utime.tv_sec * 1000.0 + u.ru_utime.tv_usec / 1000.0 + u.ru_stime.tv_sec * 1000.0 + u.ru_stime.tv_usec / 1000.0;
    };
    // Children's CPU totals are cumulative, so subtracting the reading taken after the export
    // leaves the notas run's CPU time alone.
    const double baseCpu = cpuMs(after) - cpuMs(usage);
    if (listed.code != 0)
        return failed("kesta-cli notas:", listed.err);


    // The export alone, in this process (no start-up, no database opening): the list as the window holds
    // it, then the ZIP.
    QElapsedTimer inside;
    inside.start();
    // The list and the export share one timer: listedMs is read after the rows are copied, and
    // insideMs is the time since then.
    auto table = browsing::loadNotes(fixture.conn(), db::sql::notasEntrada(), paths::notesDir());
    if (!table)
        return failed("list:", table.error().fullText());
    QVector<browsing::NoteRow> rows;
    for (int i = 0; i < table->size(); ++i)
        rows << table->row(i);
    const qint64 listedMs = inside.elapsed();
    exporting::ExportOptions options;
    options.output = out.filePath(QStringLiteral("inside.zip"));
    auto inProcess = exporting::exportNotes(rows, options);
    const qint64 insideMs = inside.elapsed() - listedMs;
    // The in-process export must write one XML per generated note.
    if (!inProcess || inProcess->xmlFiles != n)
        return failed("export:", inProcess ? QString::number(inProcess->xmlFiles) : inProcess.error().fullText());

    // Checks, outside the figure.
    QProcess unzip;
    // The first unzip only tests the archive (-t, quiet); the second extracts it into a folder.
    // Each is given up to two minutes.
    unzip.start(QStringLiteral("unzip"), { QStringLiteral("-tq"), zip });
    unzip.waitForFinished(120000);
    if (unzip.exitCode() != 0)
        return failed("unzip -t:", QString::fromUtf8(unzip.readAll()));
    const QString extracted = out.filePath(QStringLiteral("x"));
    unzip.start(QStringLiteral("unzip"), { QStringLiteral("-q"), zip, QStringLiteral("-d"), extracted });
    unzip.waitForFinished(120000);
    if (unzip.exitCode() != 0)
        return failed("unzip:", QString::fromUtf8(unzip.readAllStandardError()));
    // Keyed by the name without its last suffix. A second file with the same name in another
    // folder replaces the first entry.
    QHash<QString, QString> inZip; // key -> extracted file
    for (QDirIterator it(extracted, { QStringLiteral("*.xml") }, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString p = it.next();
        inZip.insert(QFileInfo(p).completeBaseName(), p);
    }
    int same = 0;
    qint64 bytes = 0;
    // Walks every XML in the store. `bytes` sums their sizes, and a note counts as the same only
    // when its stored copy is non-empty and equal byte for byte to the extracted file of the same
    // base name.
    for (QDirIterator it(fixture.env().dataDir(), { QStringLiteral("*.xml") }, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString p = it.next();
        const QByteArray stored = readFile(p);
        bytes += stored.size();
        if (readFile(inZip.value(QFileInfo(p).completeBaseName())) == stored && !stored.isEmpty())
            ++same;
    }
    const QStringList csv
        = QString::fromUtf8(readFile(extracted + QStringLiteral("/notas.csv"))).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QSet<QString> keys;
    // The key is the last ';'-separated field of each line.
    for (int i = 1; i < csv.size(); ++i)
        keys.insert(csv[i].section(QLatin1Char(';'), -1));
    // Needs exactly n data lines plus the header, n distinct keys, and those keys equal to the set
    // of XML base names found in the ZIP.
    const bool csvOk = csv.size() == n + 1 && keys.size() == n && QSet<QString>(inZip.keyBegin(), inZip.keyEnd()) == keys;

    // The rate uses the exportar child's wall time; a zero time prints 0 instead of dividing by
    // zero.
    const double rate = ms > 0 ? n * 1000.0 / ms : 0;
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("load average (1, 5, 15 min): %s\n", loadavg.readAll().split(' ').mid(0, 3).join(", ").constData());
    std::printf("notes: %d (%.1f MB of XML), ZIP: %.1f MB\n", n, bytes / 1048576.0, QFileInfo(zip).size() / 1048576.0);
    std::printf("kesta-cli exportar: %lld ms, %.0f notes/s (target >= 2000: %s), peak RSS %.1f MB\n", ms, rate,
                rate >= 2000 ? "met" : "NOT met", usage.ru_maxrss / 1024.0);
    std::printf("  its CPU time: %.0f ms user, %.0f ms system (the rest of the wall time is waiting: disk, other processes)\n",
                usage.ru_utime.tv_sec * 1000.0 + usage.ru_utime.tv_usec / 1000.0, usage.ru_stime.tv_sec * 1000.0 + usage.ru_stime.tv_usec / 1000.0);
    std::printf("kesta-cli notas --csv of the same period (start-up and list alone): %lld ms, CPU %.0f ms; export / list: %.1fx wall, %.1fx CPU\n",
                baseMs, baseCpu, baseMs > 0 ? double(ms) / double(baseMs) : 0.0, baseCpu > 0 ? cpuMs(usage) / baseCpu : 0.0);
    std::printf("the export alone (rows in memory to ZIP, in process): %lld ms, %.0f notes/s\n", insideMs, insideMs > 0 ? n * 1000.0 / insideMs : 0.0);
    std::printf("unzip -t: ok; XML byte for byte: %d of %d; notas.csv: %s\n", same, n, csvOk ? "reads back, every key once" : "WRONG");
    // Exit 0 only when all n notes match byte for byte and the CSV check held.
    return same == n && csvOk ? 0 : 1;
}
