#include "cli/commands.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "documents/nfeimport.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace kesta::cli {

namespace {

// Files as given; folders give every .xml file below them, in name order.
QStringList expand(const QStringList &args)
{
    QStringList files;
    for (const QString &arg : args) {
        if (!QFileInfo(arg).isDir()) {
            files << arg;
            continue;
        }
        // Name filters ignore case unless QDir::CaseSensitive is given: ".XML" files are found too.
        QStringList found;
        QDirIterator it(arg, {QStringLiteral("*.xml")}, QDir::Files, QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext())
            found << it.next();
        std::sort(found.begin(), found.end());
        files << found;
    }
    return files;
}

} // namespace

int runImportar(const QStringList &args, Io &io)
{
    if (args.isEmpty())
        return usageError(io, QStringLiteral("informe os arquivos XML ou as pastas a importar"));
    const QStringList files = expand(args);
    if (files.isEmpty())
        return fail(io, QStringLiteral("nenhum arquivo XML encontrado."));
    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    if (!dm.value()->PodeExecutar())
        return fail(io, QStringLiteral("o banco de dados precisa ser atualizado (execute kesta-cli db upgrade)."));

    documents::NFeImporter importer(*dm.value());
    // A live counter on a terminal; a line every few hundred files when stderr is a log.
    const bool terminal = isatty(fileno(stderr)) == 1;
    QElapsedTimer shown;
    shown.start();
    importer.progress = [&](int done, int total, const QString &) {
        if (terminal) {
            if (done == total || shown.elapsed() >= 200) {
                io.err << "\rImportando " << done << "/" << total << (done == total ? "\n" : "");
                io.err.flush();
                shown.restart();
            }
        } else if (done % 500 == 0 && done < total) {
            io.err << "Importando " << done << "/" << total << "\n";
            io.err.flush();
        }
    };
    const documents::ImportReport report = importer.importFiles(files);
    for (const documents::ImportProblem &p : report.invalidFiles)
        io.err << terminal::safeText(p.file) << ": " << oneLine(p.error.message) << "\n";
    for (const documents::ImportProblem &p : report.storeFailures)
        io.err << terminal::safeText(p.file) << ": " << oneLine(p.error.message) << "\n";
    // One line per note whose signature does not hold or that has none: imported with a mark, or
    // refused (importacao/assinaturaInvalida).
    for (const documents::SignatureProblem &p : report.signatureProblems)
        io.err << terminal::safeText(p.file) << ": " << oneLine(terminal::safeText(p.text())) << "\n";
    const QString status = documents::importStatusText(report.counts);
    io.out << (status.isEmpty() ? QStringLiteral("Nenhum XML importado.") : status) << "\n";
    if (report.fatal)
        return fail(io, QStringLiteral("importação interrompida: ") + report.fatal->fullText());
    return report.counts.invalid > 0 || report.counts.notStored > 0 || report.counts.signatureRefused > 0 ? 1 : 0;
}

} // namespace kesta::cli
