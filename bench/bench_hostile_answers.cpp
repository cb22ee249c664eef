// Hostile distribution answers through the reader the download run uses: each is refused, or read,
// with the process's peak memory (VmHWM) below 300 MB. Each case runs in a process of its own, so its
// peak is its own; the figure beside it is the peak of the same process before reading (building the
// case in memory). Run without arguments for every case.
#include "support/dfeanswers.h"

#include "retrieval/distribution.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>

using namespace kesta;

namespace {

// Compared against the VmHWM peak, not the peak minus the `before` figure.
constexpr double kTargetMb = 300;

// Reads the VmHWM line of /proc/self/status, given in kB, and converts it to MB: "VmHWM:   204800
// kB" gives 200.0. Returns -1 when the file cannot be opened or has no such line.
double peakMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return -1;
}

// The packed bytes are Base64 text inside a docZip element that carries the NSU and schema
// attributes.
QByteArray docZip(qint64 nsu, const QByteArray &schema, const QByteArray &packed)
{
    return "<docZip NSU=\"" + test::dfe::nsu(nsu).toUtf8() + "\" schema=\"" + schema + "\">" + packed.toBase64() + "</docZip>";
}

// `count` fills both ultNSU and maxNSU. The 64 MB case passes 0 and a comment in place of any
// docZip.
QByteArray answerOf(const QByteArray &zips, int count)
{
    return "<retDistDFeInt xmlns=\"http://www.portalfiscal.inf.br/nfe\" versao=\"1.01\"><tpAmb>1</tpAmb><verAplic>1</verAplic>"
           "<cStat>138</cStat><xMotivo>Documento(s) localizado(s)</xMotivo><dhResp>2024-05-20T10:11:12-03:00</dhResp><ultNSU>"
        + test::dfe::nsu(count).toUtf8() + "</ultNSU><maxNSU>" + test::dfe::nsu(count).toUtf8() + "</maxNSU><loteDistDFeInt>" + zips
        + "</loteDistDFeInt></retDistDFeInt>";
}

// A resNFe padded with comments to `bytes`, compressed.
QByteArray paddedResNFe(int number, qsizetype bytes)
{
    QByteArray xml = test::dfe::resNFe(number, number).xml;
    // Each piece is a comment of exactly 1 MiB (4 + 1 MiB - 7 + 3 bytes). Pieces are added until
    // the text reaches `bytes`, so for a document under 1 MiB a 15 MiB target takes 15 pieces. The
    // repeated characters compress to a small packed size.
    const QByteArray piece = "<!--" + QByteArray(1024 * 1024 - 7, 'x') + "-->";
    QByteArray tail;
    while (xml.size() + tail.size() < bytes)
        tail += piece;
    tail += "</resNFe>";
    xml.replace(QByteArray("</resNFe>"), tail);
    return test::dfe::gzip(xml);
}

QByteArray build(const QString &name)
{
    if (name == QLatin1String("flood-60x15MB")) {
        // One packed document is reused in every docZip. Unpacked, the 60 copies come to about 900
        // MiB and the 50 copies below to about 750 MiB.
        const QByteArray packed = paddedResNFe(1, 15 * 1024 * 1024);
        QByteArray zips;
        for (int i = 1; i <= 60; ++i)
            zips += docZip(i, "resNFe_v1.01.xsd", packed);
        return answerOf(zips, 60);
    }
    if (name == QLatin1String("flood-50x15MB")) {
        const QByteArray packed = paddedResNFe(1, 15 * 1024 * 1024);
        QByteArray zips;
        for (int i = 1; i <= 50; ++i)
            zips += docZip(i, "resNFe_v1.01.xsd", packed);
        return answerOf(zips, 50);
    }
    if (name == QLatin1String("gzip-bomb-1GB")) {
        // A gigabyte of zeros in one docZip: sixteen gzip members of 64 MB, one after the other.
        const QByteArray packed = test::dfe::gzip(QByteArray(64 * 1024 * 1024, '\0'));
        return answerOf(docZip(1, "resNFe_v1.01.xsd", packed.repeated(16)), 1);
    }
    if (name == QLatin1String("billion-laughs")) {
        // Ten levels, a0 to a9, each made of ten references to the level below, so &a9; expands to
        // 10^9 copies of "lol", about 3 GB of text.
        QByteArray dtd = "<!DOCTYPE r [<!ENTITY a0 \"lol\">";
        for (int i = 1; i <= 9; ++i)
            dtd += "<!ENTITY a" + QByteArray::number(i) + " \"" + QByteArray("&a" + QByteArray::number(i - 1) + ";").repeated(10) + "\">";
        dtd += "]>";
        return dtd + "<retDistDFeInt><cStat>138</cStat><xMotivo>&a9;</xMotivo></retDistDFeInt>";
    }
    if (name == QLatin1String("xxe-in-document")) {
        // The entity sits inside the compressed document, so only the inner document reader meets
        // the DOCTYPE, not the outer answer.
        const QByteArray doc = "<!DOCTYPE resNFe [<!ENTITY x SYSTEM \"file:///etc/shadow\">]><resNFe><xNome>&x;</xNome></resNFe>";
        return answerOf(docZip(1, "resNFe_v1.01.xsd", test::dfe::gzip(doc)), 1);
    }
    if (name == QLatin1String("answer-64MB")) {
        // As large as the transport lets through.
        return answerOf(QByteArray("<!--") + QByteArray(64 * 1024 * 1024 - 400, 'x') + "-->", 0);
    }
    if (name == QLatin1String("deep-nesting")) {
        // A million opening tags that are never closed, inside an answer that is otherwise tiny.
        return "<retDistDFeInt><cStat>138</cStat>" + QByteArray("<a>").repeated(1000000) + "</retDistDFeInt>";
    }
    // An unknown case name yields an empty input.
    return {};
}

const QStringList kCases{QStringLiteral("flood-60x15MB"), QStringLiteral("flood-50x15MB"), QStringLiteral("gzip-bomb-1GB"),
                         QStringLiteral("billion-laughs"), QStringLiteral("xxe-in-document"), QStringLiteral("answer-64MB"),
                         QStringLiteral("deep-nesting")};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    // With no argument, the program runs itself once per case, passing the case name, so each
    // VmHWM belongs to that child alone. Each child gets up to 300 s. A case passes only when its
    // line says "met" and not "NOT met", so a child that prints nothing fails. The exit code is 0
    // whatever the outcome.
    if (args.isEmpty()) {
        std::printf("hostile distribution answers (download run's reader; target: peak <= %.0f MB)\n", kTargetMb);
        bool allMet = true;
        for (const QString &c : kCases) {
            QProcess p;
            p.start(app.applicationFilePath(), {c});
            p.waitForFinished(300000);
            const QByteArray line = p.readAllStandardOutput().trimmed();
            std::printf("  %s\n", line.constData());
            allMet = allMet && line.contains("met") && !line.contains("NOT met");
        }
        std::printf("all cases: %s\n", allMet ? "met" : "NOT met");
        return 0;
    }
    const QString name = args.first();
    // The input is built before the first peak reading, so `before` already includes the input's
    // own memory.
    const QByteArray input = build(name);
    const double before = peakMb();
    QElapsedTimer t;
    t.start();
    retrieval::DistReadLimits limits;
    limits.keepBadDocuments = true; // as the download run reads
    const Result<retrieval::DistDFeAnswer> r = retrieval::readRetDistDFeInt(input, limits);
    const double ms = t.nsecsElapsed() / 1e6;
    const double peak = peakMb();
    QString outcome;
    if (!r)
        outcome = QStringLiteral("refused: ") + r.error().message.left(90);
    else {
        int refused = 0;
        for (const auto &d : r->documents)
            refused += d.refused() ? 1 : 0;
        outcome = QStringLiteral("read: %1 document(s), %2 refused").arg(r->documents.size()).arg(refused);
    }
    // The parent process reads this single line and checks it for "met" and "NOT met".
    std::printf("%-16s input %6.1f MB  %7.1f ms  peak %6.1f MB (%.1f MB before reading)  %s  [%s]\n", qPrintable(name),
                input.size() / 1048576.0, ms, peak, before, peak <= kTargetMb ? "met" : "NOT met", qPrintable(outcome));
    return 0;
}
