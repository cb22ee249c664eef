// The notes list at 100,000 notes: opening the window (query, rows, XML check, first paint) and its
// memory, one filter pass after a keystroke against a bare loop testing the same conditions, and the
// title-click sort by issuer name. Prints figures and ratios; saves screenshots of the notes and the
// conciliation windows into the current folder.
//
//   bench_notas [NOTES]        (default 100000; run with QT_QPA_PLATFORM=offscreen)

#include "ui/conciliacaowindow.h"
#include "ui/notaswindow.h"
#include "ui/notefilterpanel.h"
#include "ui/notestablemodel.h"
#include "ui/ordenaporcoluna.h"

#include "browsing/notefilter.h"
#include "common/paths.h"
#include "database/dmnota.h"

#include "browsing/notedata.h"
#include "support/dbfixture.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTableView>

#include <algorithm>
#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 100000;

    test::DbFixture fx;
    if (!fx.ok()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(fx.error()));
        return 1;
    }
    QElapsedTimer t;
    t.start();
    const Status gen = test::generateNotes(fx.conn(), count, 8, 2500, paths::notesDir());
    if (!gen) {
        std::fprintf(stderr, "generate: %s\n", qPrintable(gen.error().fullText()));
        return 1;
    }
    std::printf("generated %d notes (XML of a third in the store) in %.0f ms\n", count, ms(t));
    const double rssBefore = residentMb();

    // The opening as the program does it, in a process that has not read the notes yet: query,
    // rows, XML check (the store listed beside the query), the names of the filter boxes, the first
    // pass and the first paint.
    ui::TKESTA_NOTAS w(fx.dm());
    w.resize(1280, 800);
    t.restart();
    w.show();
    QApplication::processEvents();
    w.grid()->viewport()->repaint();
    const double openMs = ms(t);
    const double rssOpen = residentMb();
    std::printf("\nopening the list: %.0f ms (target <= 1000)\n", openMs);
    std::printf("resident memory: %.0f MB after opening (%.0f MB before; target <= 150)\n", rssOpen, rssBefore);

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
    t.restart();
    auto asGiven = browsing::loadNotes(fx.conn(), db::sql::notasEntrada(), paths::notesDir(), browsing::ListQuery::AsGiven);
    const double asGivenMs = ms(t);
    // The same notes in the same order of the list's ORDER BY (notes equal in it may come either way).
    bool same = asGiven.ok() && asGiven->size() == loaded->size();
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
    std::printf("  loading alone %.0f ms (XML check alone %.0f ms, the store listed beside the query); the notes query streamed "
                "without building rows %.0f ms; the list's text as given (FORMATA_CPFCNPJ, join and sort in the database) %.0f ms; "
                "same notes in the same order: %s\n",
                loadMs, xmlMs, streamMs, asGivenMs, same ? "yes" : "NO");
    asGiven = browsing::NoteTable();
    loaded = browsing::NoteTable();
    std::printf("listed: %d notes\n", w.model()->rowCount());
    const browsing::NoteTable &rows = w.model()->table();

    // One pass per keystroke in the issuer box, against a bare loop over the same rows with the
    // same conditions (CPFCNPJ > 0 and the name contains the text, any case).
    auto *issuer = w.findChild<QComboBox *>(QStringLiteral("edFRAZAO_SOCIAL"));
    const QStringList typed = {QStringLiteral("d"), QStringLiteral("di"), QStringLiteral("dis"), QStringLiteral("dist"), QStringLiteral("distr"),
                               QStringLiteral("distri"), QStringLiteral("distrib"), QStringLiteral("distribu"), QStringLiteral("distribui"),
                               QStringLiteral("distribuid"), QStringLiteral("s"), QStringLiteral("sa"), QStringLiteral("sao"),
                               QStringLiteral("p"), QStringLiteral("pa"), QStringLiteral("pau"), QStringLiteral("ltda"), QStringLiteral("1"),
                               QStringLiteral("12"), QStringLiteral("")};
    QVector<double> pass, bare;
    volatile qint64 sinkTotal = 0;
    for (int round = 0; round < 3; ++round) {
        for (const QString &text : typed) {
            t.restart();
            w.filterPanel()->typeInto(issuer, text); // the keystroke: filter, totals, repaint
            w.grid()->viewport()->repaint();
            pass << ms(t);

            t.restart();
            const QString upper = text.toUpper();
            qint64 total = 0;
            int n = 0;
            for (const browsing::NoteRecord &r : rows.records) {
                if (r.cpfcnpjNull || r.cpfcnpj <= 0)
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
    std::vector<double> pre;
    {
        // The same bare loop with the upper-case names prepared once (what the list keeps per row).
        QVector<double> bare2;
        for (const QString &text : typed) {
            t.restart();
            const QString upper = text.toUpper();
            qint64 total = 0;
            for (const browsing::NoteRecord &r : rows.records) {
                if (r.cpfcnpjNull || r.cpfcnpj <= 0)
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

    const bool shot1 = w.grab().save(QStringLiteral("notas_100k.png"));
    w.hide();
    ui::TKESTA_CONCILIACAO c(fx.dm());
    c.resize(1280, 800);
    t.restart();
    c.show();
    QApplication::processEvents();
    std::printf("\nconciliation window opened in %.0f ms (two lists)\n", ms(t));
    const bool shot2 = c.grab().save(QStringLiteral("conciliacao.png"));
    std::printf("screenshots: notas_100k.png %s, conciliacao.png %s\n", shot1 ? "saved" : "FAILED", shot2 ? "saved" : "FAILED");
    return 0;
}
