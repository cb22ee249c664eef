// The portal page converter: the text of a 40-item full-query page (made from a generated note)
// read into a note and written as XML, against a bare libxml2 parse of that XML in the same run.
//   bench_portalpage [ITEMS=40] [ROUNDS=500]
//   bench_portalpage ITEMS text   (prints the page text instead, e.g. for a fuzzer's seed)
// Target: at most 2 ms per 40-item page.
#include "documents/nfereader.h"
#include "documents/portalpage.h"
#include "support/nfegen.h"
#include "support/portalpagegen.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace kesta;

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int items = argc > 1 ? QByteArray(argv[1]).toInt() : 40;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 500;

    test::NFeRecipe recipe;
    recipe.items = items;
    auto docs = documents::readNFeText(test::nfeFile(recipe));
    if (!docs.ok() || docs->isEmpty())
        return 1;
    const QString html = test::portalResultHtml(docs->first());
    const QString text = documents::portalPageText(html);
    if (argc > 2 && QByteArray(argv[2]) == "text") {
        std::fputs(text.toUtf8().constData(), stdout);
        return 0;
    }

    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> pageText, convert, parse;
    QByteArray xml;
    int sink = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        t.start();
        sink += int(documents::portalPageText(html).size());
        pageText.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        xml = documents::portalNFeXml(documents::readPortalPage(text));
        convert.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        sink += documents::parseOnly(xml) ? 1 : 0;
        parse.push_back(t.nsecsElapsed() / 1e6);
    }
    const double c = median(convert);
    std::printf("page: %d items, %lld characters of HTML, %lld of text; XML %lld bytes\n", items, (long long)html.size(),
                (long long)text.size(), (long long)xml.size());
    std::printf("page text from HTML: %.3f ms (median of %d)\n", median(pageText), rounds);
    std::printf("convert (text -> note -> XML): %.3f ms (median of %d)\n", c, rounds);
    if (items == 40)
        std::printf("target <= 2 ms for 40 items: %s\n", c <= 2.0 ? "met" : "MISSED");
    std::printf("bare libxml2 parse of the XML: %.3f ms; ratio convert/parse %.1fx\n", median(parse), c / std::max(median(parse), 1e-6));
    return sink > 0 ? 0 : 1;
}
