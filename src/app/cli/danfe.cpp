#include "cli/commands.h"

#include "bootstrap.h"

#include "common/terminaltext.h"
#include "common/xmlstorepath.h"
#include "danfe/danfepdf.h"
#include "danfe/danfesource.h"

#include <QDir>
#include <QFileInfo>

namespace kesta::cli {

namespace {

int usage(Io &io, const QString &why)
{
    return usageError(io, why);
}

} // namespace

int runDanfe(const QStringList &args, Io &io)
{
    QString output;
    QString folder;
    QStringList sources;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("-o") || a == QLatin1String("--pasta")) {
            if (i + 1 >= args.size())
                return usage(io, a + QStringLiteral(" precisa de um valor"));
            (a == QLatin1String("-o") ? output : folder) = args[++i];
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            return usage(io, QStringLiteral("opção desconhecida: ") + a);
        } else {
            sources << a;
        }
    }
    if (sources.isEmpty())
        return usage(io, QStringLiteral("informe chaves de acesso ou arquivos XML"));
    if (output.isEmpty() == folder.isEmpty())
        return usage(io, QStringLiteral("informe -o SAIDA.pdf ou --pasta DIR"));
    if (!folder.isEmpty() && !QDir().mkpath(folder))
        return fail(io, QStringLiteral("não foi possível criar a pasta ") + folder);

    // The database only when a key is asked for.
    std::unique_ptr<db::DmNota> dm;
    bool dmTried = false;
    int failures = 0;
    const auto failure = [&](const QString &source, const QString &message) {
        io.err << "kesta-cli: " << terminal::safeText(source) << ": " << oneLine(message) << "\n";
        ++failures;
    };

    std::unique_ptr<danfe::PdfWriter> writer;
    if (!output.isEmpty())
        writer = std::make_unique<danfe::PdfWriter>(output);
    int written = 0;
    const auto emitNotes = [&](const QString &source, const QList<danfe::DanfeNote> &notes) {
        for (const danfe::DanfeNote &note : notes) {
            if (writer) {
                const Status s = writer->add(note);
                if (!s) {
                    failure(source, s.error().fullText());
                    return;
                }
                continue;
            }
            const QString path = QDir(folder).filePath(note.doc.chave + QStringLiteral(".pdf"));
            const Status s = danfe::writePdf({ note }, path);
            if (!s) {
                failure(source, s.error().fullText());
                continue;
            }
            io.out << path << "\n";
            ++written;
        }
    };

    for (const QString &given : sources) {
        // A key in any case ("12abc..." is the key 12ABC...); a file's name stays as typed.
        const QString source = !QFileInfo(given).isFile() && xmlstore::isAccessKey(given.toUpper()) ? given.toUpper() : given;
        if (xmlstore::isAccessKey(source) && !QFileInfo(source).isFile()) {
            if (!dmTried) {
                dmTried = true;
                auto opened = app::openDataModule();
                if (!opened)
                    return fail(io, opened.error().message);
                dm = std::move(opened.value());
            }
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
            auto notes = danfe::notesForRow(rows->first());
            if (!notes) {
                failure(source, notes.error().message);
                continue;
            }
            emitNotes(source, *notes);
        } else {
            auto notes = danfe::notesFromFile(source);
            if (!notes) {
                failure(source, notes.error().message);
                continue;
            }
            emitNotes(source, *notes);
        }
    }

    if (writer) {
        if (writer->notes() == 0)
            return fail(io, QStringLiteral("nenhuma nota impressa; %1 não foi gravado.").arg(output));
        const Status s = writer->finish();
        if (!s)
            return fail(io, s.error().fullText());
        io.out << output << ": " << writer->notes() << (writer->notes() == 1 ? " nota, " : " notas, ") << writer->pages()
               << (writer->pages() == 1 ? " folha" : " folhas") << "\n";
    }
    return failures > 0 ? 1 : 0;
}

} // namespace kesta::cli
