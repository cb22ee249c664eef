// Decoding and storing one answer of the distribution service (50 summaries), the work the download
// run does between two requests. Prints the median of many answers, split into reading (Base64,
// gzip, XML) and storing (50 new NOTA rows and the NSU, one transaction), with the ratio of the
// whole to the reading alone. Target: <= 20 ms per answer.
#include "support/dbfixture.h"
#include "support/dfeanswers.h"

#include "retrieval/distribution.h"
#include "retrieval/exchange.h"
#include "retrieval/httpstransport.h"
#include "retrieval/summaryrun.h"

#include "companies/certificatecontext.h"
#include "companies/certificatestore.h"
#include "database/dfecontrol.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

using namespace kesta;

namespace {
// Every log entry SummaryRun passes to InsertMSG is dropped, so no logging work lands inside the
// timed store step.
class Quiet : public retrieval::SummaryRunObserver
{
public:
    void InsertMSG(const retrieval::RunLogEntry &) override {}
};

// Takes the vector by value, so sorting leaves the caller's samples in order. For an even count it
// returns the upper of the two middle values: with 40 samples it returns index 20, the 21st
// smallest. An empty vector would index out of range, which main rules out by keeping at least
// three answers.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A non-numeric argument makes atoi return 0, which std::max raises to 3.
    const int answers = argc > 1 ? std::max(3, atoi(argv[1])) : 40;

    test::DbFixture fixture;
    if (!fixture.ok()) {
        std::fprintf(stderr, "database: %s\n", qPrintable(fixture.error()));
        return 1;
    }
    if (const Status s = db::DfeControlStore(fixture.conn()).ensure(); !s) {
        std::fprintf(stderr, "database: %s\n", qPrintable(s.error().fullText()));
        return 1;
    }
    // The certificate store, certificate context and HTTPS client are here only because
    // SummaryRun's constructor takes them; the loop calls only storeDocuments on the run.
    auto store = std::make_shared<companies::FolderCertificateStore>(std::make_shared<companies::SessionPasswordSource>());
    companies::CertificateContext certificates(store);
    retrieval::ServiceClient client(std::make_shared<retrieval::HttpsTransport>());
    Quiet quiet;
    retrieval::SummaryRun run(fixture.dm(), certificates, client, quiet);

    std::vector<QByteArray> bodies;
    // All bodies are built before any timing. Answer a holds documents a*50+1 to a*50+50 (answer 2
    // holds 101 to 150), so no number repeats across answers, and the names cycle through 97
    // variants.
    for (int a = 0; a < answers; ++a) {
        QList<test::dfe::Doc> docs;
        for (int i = 0; i < 50; ++i) {
            const int n = a * 50 + i + 1;
            docs << test::dfe::resNFe(n, n, QStringLiteral("DISTRIBUIDORA DE ALIMENTOS %1 LTDA").arg(n % 97));
        }
        bodies.push_back(test::dfe::found((a + 1) * 50, answers * 50, docs));
    }

    std::vector<double> readMs, storeMs, totalMs;
    int created = 0;
    for (int a = 0; a < answers; ++a) {
        QElapsedTimer t;
        // One timer covers both phases: `read` is taken once decoding ends and `total` after the
        // commit, so the store figure is their difference.
        t.start();
        auto answer = retrieval::readRetDistDFeInt(bodies[size_t(a)]);
        const qint64 read = t.nsecsElapsed();
        if (!answer) {
            std::fprintf(stderr, "read: %s\n", qPrintable(answer.error().fullText()));
            return 1;
        }
        retrieval::RecipientOutcome outcome;
        // The 50 rows and the cursor go into one transaction. The commit is tried only when both
        // steps succeeded; otherwise the error branch below reports the step that failed.
        db::Transaction tx(fixture.conn());
        auto stored = run.storeDocuments(test::doc(11222333000181), 1, answer.value(), outcome);
        // The cursor moves to the last number of this answer, e.g. 150 after answer 2.
        const Status cursor = db::DfeControlStore(fixture.conn()).setCursor(test::doc(11222333000181), (a + 1) * 50);
        const Status committed = stored && cursor ? tx.commit() : Status();
        const qint64 total = t.nsecsElapsed();
        if (!stored || !cursor || !committed) {
            // Reports the first failing step, checked in the order store, cursor, commit.
            std::fprintf(stderr, "store: %s\n", qPrintable(!stored ? stored.error().fullText() : !cursor ? cursor.error().fullText() : committed.error().fullText()));
            return 1;
        }
        // The value storeDocuments returns is summed and printed as the number of rows.
        created += stored.value();
        readMs.push_back(read / 1e6);
        storeMs.push_back((total - read) / 1e6);
        totalMs.push_back(total / 1e6);
    }
    // Each phase's median comes from its own samples, so the read and store medians need not add
    // up to the total median.
    const double r = median(readMs), s = median(storeMs), all = median(totalMs);
    std::printf("download answer of 50 documents (%d answers, %d rows, %s database)\n", answers, created,
                fixture.onServer() ? "server" : "embedded");
    std::printf("  read (base64+gzip+xml): median %.2f ms\n", r);
    std::printf("  store (50 rows + NSU):  median %.2f ms\n", s);
    std::printf("  total:                  median %.2f ms  (%.1fx the reading alone; target <= 20 ms: %s)\n", all, all / r,
                all <= 20.0 ? "met" : "NOT met");
    return 0;
}
