/*
 * Implements the danfe command, which turns access keys or XML files into DANFE output. The output
 * is one PDF (-o), one PDF per note in a folder (--pasta), or a single print job (--imprimir).
 * Each key source is read from the database and each file source from disk. The loaded notes are
 * marked with what the database knows of their keys, then passed to one emitter that routes them
 * to the chosen output. A failing source is reported and counted while the rest go on, and the
 * exit code is 1 when any source failed.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "common/xmlstorepath.h"
#include "danfe/danfepdf.h"
#include "danfe/danfeprinter.h"
#include "danfe/danfesource.h"
#include "database/connection.h"

#include <QDir>
#include <QFileInfo>

namespace kesta::cli {

namespace {

int usage(Io &io, const QString &why)
{
    return usageError(io, why);
}

// The database when it is there: a file printed by name is marked as the database knows its key,
// but printing a file never creates a database.
bool databaseExists()
{
    // A remote database counts as present without any file check. A local one counts only when its
    // file exists, so opening it here cannot create it.
    const db::ConnectionParams params = db::paramsFromSettings();
    return db::isRemote(params.database) || QFileInfo::exists(params.database);
}

} // namespace

int runDanfe(const QStringList &args, Io &io)
{
    QString output;
    QString folder;
    QString printer;
    bool print = false;
    bool printerGiven = false;
    int copies = 1;
    QStringList sources;
    danfe::DanfeSettings settings = danfe::DanfeSettings::program();
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // The four options that take a value share one length check before their value is read.
        if (a == QLatin1String("-o") || a == QLatin1String("--pasta") || a == QLatin1String("--impressora")
            || a == QLatin1String("--copias")) {
            if (i + 1 >= args.size())
                return usage(io, a + QStringLiteral(" precisa de um valor"));
            const QString value = args[++i];
            if (a == QLatin1String("-o")) {
                output = value;
            } else if (a == QLatin1String("--pasta")) {
                folder = value;
            } else if (a == QLatin1String("--impressora")) {
                printer = value;
                printerGiven = true;
            } else {
                bool ok = false;
                copies = value.toInt(&ok);
                // Copies must be 1 to 999, so "0", "1000" or "abc" are wrong usage.
                if (!ok || copies < 1 || copies > 999)
                    return usage(io, QStringLiteral("--copias aceita de 1 a 999: ") + terminal::safeText(value));
            }
        } else if (a == QLatin1String("--imprimir")) {
            print = true;
        } else if (a == QLatin1String("--fatura")) {
            settings.exibeCampoFatura = true;
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            return usage(io, QStringLiteral("opção desconhecida: ") + terminal::safeText(a));
        } else {
            sources << a;
        }
    }
    if (sources.isEmpty())
        return usage(io, QStringLiteral("informe chaves de acesso ou arquivos XML"));
    // Exactly one output must be chosen. For example, -o together with --imprimir adds up to 2 and
    // is refused.
    if (int(!output.isEmpty()) + int(!folder.isEmpty()) + int(print) != 1)
        return usage(io, QStringLiteral("informe -o SAIDA.pdf, --pasta DIR ou --imprimir"));
    // Refuses --impressora in any form, or --copias other than 1, without --imprimir.
    if (!print && (printerGiven || copies != 1))
        return usage(io, QStringLiteral("--impressora e --copias valem com --imprimir"));
    if (printerGiven && printer.isEmpty())
        return usage(io, QStringLiteral("--impressora precisa de um nome"));
    // The folder is created before any source is read, so a bad path fails before the database is
    // opened.
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        return fail(io, QStringLiteral("não foi possível criar a pasta ") + folder);

    // The database only when a key is asked for, or a file's key may be marked in it.
    std::unique_ptr<db::DmNota> dm;
    // The database is opened at most once, on the first source that needs it.
    bool dmTried = false;
    int failures = 0;
    // Writes one stderr line naming the source and counts the failure; the caller then moves on to
    // the next source.
    const auto failure = [&](const QString &source, const QString &message) {
        io.err << "kesta-cli: " << terminal::safeText(source) << ": " << oneLine(message) << "\n";
        ++failures;
    };

    std::unique_ptr<danfe::PdfWriter> writer;
    if (!output.isEmpty())
        writer = std::make_unique<danfe::PdfWriter>(output, settings);
    QList<danfe::DanfeNote> toPrint;
    // With --imprimir, notes are collected for one job at the end. With -o, each note goes into
    // the shared writer, and the first failing note drops the rest of that source. With --pasta,
    // each note becomes <chave>.pdf; a failing note is skipped and the others are still written,
    // each path printed on stdout.
    const auto emitNotes = [&](const QString &source, const QList<danfe::DanfeNote> &notes) {
        for (const danfe::DanfeNote &note : notes) {
            if (print) {
                toPrint << note;
                continue;
            }
            if (writer) {
                const Status s = writer->add(note);
                if (!s) {
                    failure(source, s.error().fullText());
                    return;
                }
                continue;
            }
            const QString path = QDir(folder).filePath(note.doc.chave + QStringLiteral(".pdf"));
            const Status s = danfe::writePdf({ note }, path, settings);
            if (!s) {
                failure(source, s.error().fullText());
                continue;
            }
            io.out << path << "\n";
        }
    };

    for (const QString &given : sources) {
        // A key in any case ("12abc..." is the key 12ABC...); a file's name stays as typed.
        const QString source = !QFileInfo(given).isFile() && xmlstore::isAccessKey(given.toUpper()) ? given.toUpper() : given;
        const bool byKey = xmlstore::isAccessKey(source) && !QFileInfo(source).isFile();
        // A key always needs the database. A file uses it only when it already exists, and a
        // failure to open it is then ignored, so files are emitted unmarked.
        if (!dmTried && (byKey || databaseExists())) {
            dmTried = true;
            auto opened = app::openDataModule();
            if (opened)
                dm = std::move(opened.value());
            else if (byKey)
                return fail(io, opened.error().message);
        }
        if (byKey) {
            // dm can be null here only when an earlier file source tried to open the database and
            // failed, since dmTried prevents a second try.
            if (!dm)
                return fail(io, QStringLiteral("banco de dados indisponível."));
            auto rows = danfe::summaryRowsByKey(dm->connection(), source);
            if (!rows) {
                failure(source, rows.error().fullText());
                continue;
            }
            if (rows->isEmpty()) {
                failure(source, QStringLiteral("nota não encontrada no banco de dados."));
                continue;
            }
            // Only the first summary row found for the key is turned into notes.
            auto notes = danfe::notesForRow(rows->first());
            if (!notes) {
                failure(source, notes.error().message);
                continue;
            }
            if (const Status s = danfe::markFromDatabase(dm->connection(), *notes); !s) {
                failure(source, s.error().fullText());
                continue;
            }
            emitNotes(source, *notes);
        } else {
            auto notes = danfe::notesFromFile(source);
            if (!notes) {
                failure(source, notes.error().message);
                continue;
            }
            if (dm) {
                if (const Status s = danfe::markFromDatabase(dm->connection(), *notes); !s) {
                    failure(source, s.error().fullText());
                    continue;
                }
            }
            emitNotes(source, *notes);
        }
    }

    // Printing happens once, after every source, so all collected notes go into a single job with
    // the chosen printer and copies.
    if (print) {
        if (toPrint.isEmpty())
            return fail(io, QStringLiteral("nenhuma nota para imprimir."));
        danfe::PrintRequest request;
        request.printer = printer;
        request.copies = copies;
        request.title = toPrint.size() == 1 ? QStringLiteral("DANFE %1").arg(toPrint.first().doc.chave) : QStringLiteral("DANFEs");
        auto job = danfe::printNotes(toPrint, request, settings);
        if (!job)
            return fail(io, job.error().fullText());
        io.out << terminal::safeText(job->printer) << ": trabalho " << job->jobId << ", " << job->notes
               << (job->notes == 1 ? " nota, " : " notas, ") << job->pages << (job->pages == 1 ? " folha" : " folhas");
        if (copies > 1)
            io.out << ", " << copies << " cópias";
        io.out << "\n";
    }
    if (writer) {
        // The writer is not finished when it holds no note, so no PDF with zero notes is left
        // behind.
        if (writer->notes() == 0)
            return fail(io, QStringLiteral("nenhuma nota impressa; %1 não foi gravado.").arg(output));
        const Status s = writer->finish();
        if (!s)
            return fail(io, s.error().fullText());
        io.out << output << ": " << writer->notes() << (writer->notes() == 1 ? " nota, " : " notas, ") << writer->pages()
               << (writer->pages() == 1 ? " folha" : " folhas") << "\n";
    }
    // A run where some sources failed still returns 1, even though the other outputs were
    // produced.
    return failures > 0 ? 1 : 0;
}

} // namespace kesta::cli
