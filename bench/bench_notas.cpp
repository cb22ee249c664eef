// The note lists at 100,000 notes and more: opening the notes list (the first screen, then the
// whole list read behind it), its memory, a filter typed while it still reads, one filter pass after
// a keystroke against a bare loop testing the same conditions, the title-click sort by issuer name
// and the conciliation window's first screen. Prints figures beside their targets and the bare
// figures they are measured against; saves screenshots into the current folder.
//
//   bench_notas [NOTES] [--keep DIR]   (default 100000; run with QT_QPA_PLATFORM=offscreen)
//
// --keep DIR keeps the generated database and store in DIR/<NOTES> and reuses them on the next run
// (a million notes take long to generate). With KESTA_TEST_FB_SERVER (and KESTA_TEST_FB_PASSWORD) set
// as scripts/test.sh sets them, the database is opened through that Firebird server on loopback.

#include "ui/conciliacaowindow.h"
#include "ui/notaswindow.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"
#include "ui/ordenaporcoluna.h"

#include "browsing/notefilter.h"
#include "browsing/noteloader.h"
#include "common/settings.h"
#include "common/paths.h"
#include "database/dmnota.h"

#include "browsing/notedata.h"
#include "support/dbfixture.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QLineEdit>
#include <QTableView>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace kesta;

namespace {

double residentMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

double median(QVector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

double ms(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Runs the event loop (asleep between events, as the program does) until `done` holds.
template <typename Done>
void waitUntil(Done done)
{
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(5);
    if (!done())
        loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int count = 100000;
    QString keep;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--keep") && i + 1 < args.size())
            keep = args[++i];
        else
            count = args[i].toInt();
    }
    if (count <= 0) {
        std::fprintf(stderr, "usage: bench_notas [NOTES] [--keep DIR]\n");
        return 2;
    }

    // A throwaway database, or the kept one (generated on the first run).
    std::unique_ptr<test::DbFixture> fixture;
    std::unique_ptr<test::TestEnv> env;
    std::unique_ptr<db::DmNota> keptDm;
    db::DmNota *dm = nullptr;
    bool generate = true;
    QElapsedTimer t;
    if (keep.isEmpty()) {
        fixture = std::make_unique<test::DbFixture>();
        if (!fixture->ok()) {
            std::fprintf(stderr, "database: %s\n", qPrintable(fixture->error()));
            return 1;
        }
        dm = &fixture->dm();
    } else {
        env = std::make_unique<test::TestEnv>();
        const QString home = QDir(keep).absoluteFilePath(QString::number(count));
        QDir().mkpath(home);
        qputenv("KESTA_HOME", QFile::encodeName(home));
        Settings::instance().reload();
        const QString file = QDir(home).filePath(QStringLiteral("KESTA.fdb"));
        const QString marker = QDir(home).filePath(QStringLiteral("generated"));
        generate = !QFileInfo::exists(marker);
        if (generate) {
            QFile::remove(file);
            QDir(paths::notesDir()).removeRecursively();
        }
        const QString server = qEnvironmentVariable("KESTA_TEST_FB_SERVER");
        db::ConnectionParams params{server.isEmpty() ? file : server + QLatin1Char(':') + file, QStringLiteral("SYSDBA"),
                                    qEnvironmentVariable("KESTA_TEST_FB_PASSWORD"), false};
        if (generate && !server.isEmpty()) {
            const Status created = db::Connection::create(params);
            if (created) {
                auto c = db::Connection::open(params);
                const Status base = c ? db::createBaseSchema(*c.value()) : Status(c.error());
                if (!base) {
                    std::fprintf(stderr, "database: %s\n", qPrintable(base.error().fullText()));
                    return 1;
                }
            }
        }
        auto opened = db::DmNota::create(params);
        if (!opened) {
            std::fprintf(stderr, "database: %s\n", qPrintable(opened.error().fullText()));
            return 1;
        }
        keptDm = std::move(opened.value());
        dm = keptDm.get();
        if (generate) {
            const Status up = test::DbFixture::applyScriptsUpTo(dm->connection(), db::kCurrentVersion);
            if (!up) {
                std::fprintf(stderr, "database: %s\n", qPrintable(up.error().fullText()));
                return 1;
            }
        }
        std::printf("database %s (%s)\n", qPrintable(params.database), generate ? "generated now" : "kept from an earlier run");
        if (generate) {
            t.start();
            const Status gen = test::generateNotes(dm->connection(), count, 8, 2500, paths::notesDir());
            if (!gen) {
                std::fprintf(stderr, "generate: %s\n", qPrintable(gen.error().fullText()));
                return 1;
            }
            QFile m(marker);
            (void)m.open(QIODevice::WriteOnly);
            std::printf("generated %d notes (XML of a third in the store) in %.0f ms\n", count, ms(t));
            generate = false;
        }
    }
    struct
    {
        db::DmNota *d;
        db::DmNota &dm() { return *d; }
        db::Connection &conn() { return d->connection(); }
    } fx{dm};
    if (generate) {
        t.start();
        const Status gen = test::generateNotes(fx.conn(), count, 8, 2500, paths::notesDir());
        if (!gen) {
            std::fprintf(stderr, "generate: %s\n", qPrintable(gen.error().fullText()));
            return 1;
        }
        std::printf("generated %d notes (XML of a third in the store) in %.0f ms\n", count, ms(t));
    }
    const bool big = count > 300000;
    const double rssBefore = residentMb();

    // The opening as the program does it, in a process that has not read the notes yet: the first
    // screen (its rows through the emission index, their XML files looked up, the first pass and the
    // first paint), then the rest read behind it while the window is usable.
    // The notes query streamed once without building rows: a bare figure, and the database's pages
    // read once before anything is timed against anything else.
    t.start();
    {
        qint64 sum = 0;
        (void)fx.conn().forEachRow(browsing::equivalentListSql(db::sql::notasEntrada()), {}, [&](const db::RowView &v) {
            sum += v.int64(1);
            return true;
        });
        volatile qint64 keep = sum;
        (void)keep;
    }
    const double streamMs = ms(t);
    double attachMs = 0;
    {
        t.start();
        auto another = fx.conn().openAnother();
        attachMs = ms(t);
        if (!another) {
            std::fprintf(stderr, "attach: %s\n", qPrintable(another.error().fullText()));
            return 1;
        }
    }
    ui::TKESTA_NOTAS w(fx.dm());
    w.resize(1280, 800);
    t.restart();
    w.show();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 0);
    w.grid()->viewport()->repaint();
    const double firstMs = ms(t);
    const int firstRows = w.model()->rowCount();
    const bool stillLoading = w.loading();
    bool shotLoading = false;
    double typedMs = 0;
    int typedRows = 0;
    auto *issuer = w.findChild<QComboBox *>(QStringLiteral("edFRAZAO_SOCIAL"));
    QPixmap loadingShot; // saved once the reading is timed (encoding a PNG would compete with it for the CPU)
    if (stillLoading) {
        loadingShot = w.grab();
        // A filter typed while the rest comes: it applies to what is there and to what arrives.
        QElapsedTimer k;
        k.start();
        w.filterPanel()->typeInto(issuer, QStringLiteral("dist"));
        w.grid()->viewport()->repaint();
        typedMs = ms(k);
        typedRows = w.model()->rowCount();
    }
    waitUntil([&w] { return !w.loading(); });
    w.grid()->viewport()->repaint();
    const double openMs = ms(t);
    const double rssOpen = residentMb();
    const int typedFinal = w.model()->rowCount();
    if (stillLoading) {
        const bool shotTyped = w.grab().save(QStringLiteral("notas_filtrado.png"));
        w.filterPanel()->typeInto(issuer, QString());
        (void)shotTyped;
    }
    shotLoading = stillLoading && loadingShot.save(QStringLiteral("notas_carregando.png"));
    const bool shotLoaded = w.grab().save(QStringLiteral("notas_carregada.png"));
    std::printf("\nfirst screen of the notes list: %.0f ms (target <= 300), %d rows shown, %s; of it, the reading thread's own "
                "attachment to the database: %.0f ms (bare)\n",
                firstMs, firstRows, stillLoading ? "the rest still being read" : "the whole list already in", attachMs);
    if (stillLoading)
        std::printf("  filter typed while reading: %.1f ms, %d rows then, %d when the reading ended\n", typedMs, typedRows, typedFinal);
    std::printf("whole list read: %.0f ms (target <= %s)\n", openMs, count >= 1000000 ? "4000" : "the old opening, compared below without typing");
    std::printf("resident memory: %.0f MB after reading (%.0f MB before; target <= %s)\n", rssOpen, rssBefore, count >= 1000000 ? "400" : "150 at 100,000");

    // One pass per keystroke in the issuer box (compared further down with a bare loop over the same
    // rows testing the same conditions: CPFCNPJ > 0 and the name contains the text, any case).
    const QStringList typed = {QStringLiteral("d"), QStringLiteral("di"), QStringLiteral("dis"), QStringLiteral("dist"), QStringLiteral("distr"),
                               QStringLiteral("distri"), QStringLiteral("distrib"), QStringLiteral("distribu"), QStringLiteral("distribui"),
                               QStringLiteral("distribuid"), QStringLiteral("s"), QStringLiteral("sa"), QStringLiteral("sao"),
                               QStringLiteral("p"), QStringLiteral("pa"), QStringLiteral("pau"), QStringLiteral("ltda"), QStringLiteral("1"),
                               QStringLiteral("12"), QStringLiteral("")};
    QVector<double> pass;
    for (int round = 0; round < 3; ++round) {
        for (const QString &text : typed) {
            t.restart();
            w.filterPanel()->typeInto(issuer, text); // the keystroke: filter, totals, repaint
            w.grid()->viewport()->repaint();
            pass << ms(t);
        }
    }
    // The window's memory once the passes have built what they read (before the comparisons below
    // read the list again in this process).
    const double rssPasses = residentMb();

    // Where the time goes: loading alone, the XML check alone, the query alone.
    t.restart();
    auto loaded = browsing::loadNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir());
    const double loadMs = ms(t);
    if (!loaded) {
        std::fprintf(stderr, "load: %s\n", qPrintable(loaded.error().fullText()));
        return 1;
    }
    t.restart();
    browsing::markXmlFiles(loaded.value(), paths::notesDir());
    const double xmlMs = ms(t);
    t.restart();
    Result<browsing::NoteTable> asGiven = browsing::NoteTable();
    if (!big)
        asGiven = browsing::loadNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir(), browsing::ListQuery::AsGiven);
    const double asGivenMs = big ? -1 : ms(t);
    // The same notes in the same order of the list's ORDER BY (notes equal in it may come either way).
    bool same = !big && asGiven.ok() && asGiven->size() == loaded->size();
    if (same) {
        QStringList a, b;
        for (int i = 0; same && i < loaded->size(); ++i) {
            const browsing::NoteRecord &x = loaded->records[i], &y = asGiven->records[i];
            same = x.emissao == y.emissao && x.cpfcnpj == y.cpfcnpj;
            a << loaded->chave(x).toString() + loaded->cpfcnpj2(x) + loaded->cpfcnpjCliente2(x) + loaded->nomeCliente(x);
            b << asGiven->chave(y).toString() + asGiven->cpfcnpj2(y) + asGiven->cpfcnpjCliente2(y) + asGiven->nomeCliente(y);
        }
        a.sort();
        b.sort();
        same = same && a == b;
    }
    // The batched reading alone, on this thread, without a window.
    t.restart();
    qint64 streamed = 0;
    (void)browsing::streamNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir(), browsing::StreamOptions(), [&streamed](browsing::NoteBatch &&b) {
        streamed += b.records.size();
        return true;
    });
    std::printf("  the batched reading alone (no window, no thread): %.0f ms, %lld notes\n", ms(t), qlonglong(streamed));
    // The same on the reading thread with its own attachment, the batches appended as they come.
    {
        QObject context;
        browsing::NoteTable table;
        t.restart();
        browsing::NoteLoader loader(fx.conn(), db::sql::notasEntrada(), paths::notesDir(), browsing::StreamOptions(), &context, [] {});
        while (!loader.finished()) {
            for (browsing::NoteBatch &b : loader.take(true))
                table.appendBatch(std::move(b));
        }
        std::printf("  the batched reading on its thread, batches appended to a table (no window): %.0f ms, %d notes\n", ms(t), table.size());
    }
    // The batches as the window got them give the same notes in the same order.
    bool sameAsWindow = w.model()->table().size() == loaded->size();
    {
        const browsing::NoteTable &mine = w.model()->table();
        for (int i = 0; sameAsWindow && i < loaded->size(); ++i) {
            const browsing::NoteRecord &x = loaded->records[i], &y = mine.records[w.model()->tableIndex(i)];
            sameAsWindow = x.emissao == y.emissao && x.cpfcnpj == y.cpfcnpj && x.xml == y.xml;
        }
    }
    std::printf("  the window's rows against the synchronous reading: %s\n", sameAsWindow ? "same notes in the same order" : "DIFFERENT");
    std::printf("  synchronous reading (the old opening, bare) %.0f ms (XML check alone %.0f ms, the store listed beside the query); the notes query streamed "
                "without building rows %.0f ms; the list's text as given (FORMATA_CPFCNPJ, join and sort in the database) %.0f ms; "
                "same notes in the same order: %s\n",
                loadMs, xmlMs, streamMs, asGivenMs, big ? "not compared at this size" : same ? "yes" : "NO");
    asGiven = browsing::NoteTable();
    loaded = browsing::NoteTable();
    if (!big) {
        // The opening as the window made it before the list came in batches (the whole reading, then
        // the grid's model filled, the first filter pass and the first paint) against the opening as
        // the window makes it now (first screen, the rest read behind it, nobody typing meanwhile),
        // taken in turns in this same process so that both meet the same caches and the same speed
        // of the machine (which drifts within minutes here), each going first in every other pair.
        const auto oldOpening = [&] {
            QElapsedTimer o;
            o.start();
            auto whole = browsing::loadNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir());
            if (!whole) {
                std::fprintf(stderr, "load: %s\n", qPrintable(whole.error().fullText()));
                std::exit(1);
            }
            ui::NotesTableModel oldModel(w.model()->columns());
            oldModel.setRows(std::move(whole.value()));
            oldModel.applyFilter(browsing::NoteFilter(browsing::NoteFilter::Layout::Notas));
            QTableView oldGrid;
            oldGrid.setModel(&oldModel);
            oldGrid.resize(1280, 700);
            oldGrid.show();
            oldGrid.viewport()->repaint();
            return ms(o);
        };
        const auto newOpening = [&] {
            ui::TKESTA_NOTAS again(fx.dm());
            again.resize(1280, 800);
            QElapsedTimer o;
            o.start();
            again.show();
            QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 0);
            again.grid()->viewport()->repaint();
            // The end of the reading as it happens (not found by looking every few milliseconds).
            if (again.loading()) {
                QEventLoop loop;
                QObject::connect(&again, &ui::TKESTA_NOTAS::loaded, &loop, &QEventLoop::quit);
                loop.exec();
            }
            again.grid()->viewport()->repaint();
            return ms(o);
        };
        QVector<double> ratios;
        QStringList pairs;
        for (int round = 0; round < 5; ++round) {
            // Either goes first in turn: the first of a pair meets the other's freed memory.
            double before = 0, now = 0;
            if (round % 2 == 0) {
                before = oldOpening();
                now = newOpening();
            } else {
                now = newOpening();
                before = oldOpening();
            }
            ratios << now / before;
            pairs << QStringLiteral("%1/%2").arg(now, 0, 'f', 0).arg(before, 0, 'f', 0);
        }
        std::printf("  the old opening in a grid (whole reading, model filled, first pass, first paint) against the window's opening, in turns "
                    "(ms, window/old): %s; the window's opening is %.2fx the old one in the median (target <= 1)\n",
                    qPrintable(pairs.join(QLatin1String(", "))), median(ratios));
    }
    std::printf("listed: %d notes\n", w.model()->rowCount());
    const browsing::NoteTable &rows = w.model()->table();

    QVector<double> bare;
    volatile qint64 sinkTotal = 0;
    for (int round = 0; round < 3; ++round) {
        for (const QString &text : typed) {
            t.restart();
            const QString upper = text.toUpper();
            qint64 total = 0;
            int n = 0;
            for (const browsing::NoteRecord &r : rows.records) {
                if (r.cpfcnpjNull || r.cpfcnpj.isZero())
                    continue;
                if (!upper.isEmpty() && !rows.razaoSocial(r).toUpper().contains(upper))
                    continue;
                total += r.valorCents;
                ++n;
            }
            sinkTotal = sinkTotal + total + n;
            bare << ms(t);
        }
    }
    const double passMed = median(pass), bareMed = median(bare);
    std::printf("\nfilter pass after a keystroke: median %.2f ms (target <= 10), bare loop %.2f ms, ratio %.2fx (target <= 3)\n", passMed, bareMed,
                bareMed > 0 ? passMed / bareMed : 0);
    std::printf("  resident memory after the passes (the text columns they read built): %.0f MB\n", rssPasses);
    std::vector<double> pre;
    {
        // The same bare loop with the upper-case names prepared once (what the list keeps per row).
        QVector<double> bare2;
        for (const QString &text : typed) {
            t.restart();
            const QString upper = text.toUpper();
            qint64 total = 0;
            for (const browsing::NoteRecord &r : rows.records) {
                if (r.cpfcnpjNull || r.cpfcnpj.isZero())
                    continue;
                if (!upper.isEmpty() && !rows.razao.upper(r.razaoId).contains(upper))
                    continue;
                total += r.valorCents;
            }
            sinkTotal = sinkTotal + total;
            bare2 << ms(t);
        }
        std::printf("  bare loop over prepared upper-case names: %.2f ms, ratio %.2fx\n", median(bare2), median(bare2) > 0 ? passMed / median(bare2) : 0);
    }

    // Sort by issuer name: the first click (keys built) and the second (reversed).
    const int col = w.model()->columnOf(browsing::NoteField::RAZAO_SOCIAL);
    t.restart();
    ui::OrdenaPorColuna(w.grid(), col);
    w.grid()->viewport()->repaint();
    const double sort1 = ms(t);
    t.restart();
    ui::OrdenaPorColuna(w.grid(), col);
    w.grid()->viewport()->repaint();
    const double sort2 = ms(t);
    std::printf("\nsort by issuer name: first click %.0f ms, second click %.0f ms (target <= 200)\n", sort1, sort2);
    ui::OrdenaPorColuna(w.grid(), w.model()->columnOf(browsing::NoteField::DATA_EMISSAO));
    w.filterPanel()->typeInto(issuer, QString());

    w.hide();
    ui::TKESTA_CONCILIACAO c(fx.dm());
    c.resize(1280, 800);
    t.restart();
    c.show();
    QApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 0);
    c.repaint();
    const double concFirst = ms(t);
    waitUntil([&c] { return !c.loading(); });
    std::printf("\nconciliation window: first screen %.0f ms (target <= 300), both lists read %.0f ms\n", concFirst, ms(t));
    const bool shot2 = c.grab().save(QStringLiteral("conciliacao.png"));
    std::printf("screenshots: notas_carregando.png %s, notas_carregada.png %s, conciliacao.png %s\n",
                stillLoading ? (shotLoading ? "saved" : "FAILED") : "not taken (read at once)", shotLoaded ? "saved" : "FAILED",
                shot2 ? "saved" : "FAILED");
    return 0;
}
