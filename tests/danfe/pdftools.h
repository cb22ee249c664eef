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
