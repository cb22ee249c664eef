#pragma once

// The PDF checks of the DANFE tests: poppler's pdftoppm/pdftotext and zbar's zbarimg, run for real.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

namespace kesta::test {

inline QString runTool(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// The sheets of a PDF as PNG files (name order is page order).
inline QStringList pdfToPngs(const QString &pdf, const QString &folder, int dpi = 150)
{
    QDir().mkpath(folder);
    for (const QString &old : QDir(folder).entryList({ QStringLiteral("*.png") }, QDir::Files))
        QFile::remove(QDir(folder).filePath(old));
    runTool(QStringLiteral("pdftoppm"),
            { QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-png"), pdf, QDir(folder).filePath(QStringLiteral("page")) });
    QStringList out;
    for (const QString &f : QDir(folder).entryList({ QStringLiteral("page*.png") }, QDir::Files, QDir::Name))
        out << QDir(folder).filePath(f);
    return out;
}

// Every barcode zbarimg reads on an image, one per line, without the symbology prefix.
inline QStringList barcodes(const QString &png)
{
    const QString out = runTool(QStringLiteral("zbarimg"), { QStringLiteral("--raw"), QStringLiteral("-q"), png });
    return out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

inline QString pdfText(const QString &pdf, bool layout = false)
{
    QStringList args;
    if (layout)
        args << QStringLiteral("-layout");
    args << pdf << QStringLiteral("-");
    return runTool(QStringLiteral("pdftotext"), args);
}

inline int pdfPages(const QString &pdf)
{
    const QString info = runTool(QStringLiteral("pdfinfo"), { pdf });
    for (const QString &line : info.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Pages:")))
            return line.mid(6).trimmed().toInt();
    }
    return -1;
}

} // namespace kesta::test

#include <QXmlStreamReader>

namespace kesta::test {

// One word of a PDF as pdftotext -bbox places it (points from the page's top left corner).
struct PdfWord
{
    QString text;
    int page = 0; // 0-based
    double xMin = 0, yMin = 0, xMax = 0, yMax = 0;
    // The font size: poppler's box is the font's ascent plus descent, 1.118 em for Liberation Sans.
    double points() const { return (yMax - yMin) / 1.118; }
};

inline QList<PdfWord> pdfWords(const QString &pdf)
{
    const QString xml = runTool(QStringLiteral("pdftotext"), { QStringLiteral("-bbox"), pdf, QStringLiteral("-") });
    QList<PdfWord> words;
    QXmlStreamReader r(xml);
    int page = -1;
    while (!r.atEnd()) {
        if (r.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (r.name() == QLatin1String("page")) {
            ++page;
        } else if (r.name() == QLatin1String("word")) {
            PdfWord w;
            w.page = page;
            const QXmlStreamAttributes a = r.attributes();
            w.xMin = a.value(QLatin1String("xMin")).toDouble();
            w.yMin = a.value(QLatin1String("yMin")).toDouble();
            w.xMax = a.value(QLatin1String("xMax")).toDouble();
            w.yMax = a.value(QLatin1String("yMax")).toDouble();
            w.text = r.readElementText();
            words << w;
        }
    }
    return words;
}

} // namespace kesta::test
