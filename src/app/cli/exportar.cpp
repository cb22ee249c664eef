/*
 * Exports the notes emitted in a date range, optionally narrowed to one recipient CPF/CNPJ,
 * through exporting::exportNotes into the file named by -o, passing --pdf on to the export
 * options. All options are parsed and checked before the database is opened. The dates go into a
 * Notas-layout NoteFilter, and readFilteredNotes yields row indexes into a table. The recipient
 * test is applied afterwards to each record. Progress goes to stderr in steps of ten percent and
 * the summary to stdout, and the exit code is 1 when any DANFE failed.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "browsing/notefilter.h"
#include "browsing/noterow.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/paths.h"
#include "export/accountantexport.h"

#include <algorithm>

namespace kesta::cli {

namespace {

int usage(Io &io, const QString &why)
{
    return usageError(io, why);
}

} // namespace

int runExportar(const QStringList &args, Io &io)
{
    QString from, to, output;
    CpfCnpj recipient;
    bool pdf = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--pdf")) {
            pdf = true;
            continue;
        }
        // Apart from --pdf, every argument must be one of the four value-taking options. A leading
        // '-' picks the "opção desconhecida" message, and anything else picks "argumento
        // inesperado".
        if (a != QLatin1String("--de") && a != QLatin1String("--ate") && a != QLatin1String("--destinatario") && a != QLatin1String("-o"))
            return usage(
                io,
                (a.startsWith(QLatin1Char('-')) ? QStringLiteral("opção desconhecida: ") : QStringLiteral("argumento inesperado: ")) + a);
        if (i + 1 >= args.size())
            return usage(io, QStringLiteral("falta o valor de ") + a);
        // The value is consumed by advancing i, so it is never read again as an option. A repeated
        // option overwrites the earlier value.
        const QString v = args[++i];
        if (a == QLatin1String("--de") || a == QLatin1String("--ate")) {
            // Any bound that parseBound does not classify as a whole Day is refused here instead
            // of reaching the filter.
            if (browsing::NoteFilter::parseBound(v).kind != browsing::NoteFilter::BoundKind::Day)
                return usage(io, QStringLiteral("Data inválida: ") + v + QStringLiteral(" (use DD/MM/AAAA, ano após 1900)"));
            (a == QLatin1String("--de") ? from : to) = v;
        } else if (a == QLatin1String("--destinatario")) {
            // fromText alone is not the whole check. Any character other than a letter, digit,
            // '.', '-' or '/' also rejects the value, so "12 345" fails on the space.
            const bool punctuation = std::all_of(v.begin(), v.end(), [](QChar c) {
                return c.isLetterOrNumber() || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('/');
            });
            recipient = CpfCnpj::fromText(v);
            if (recipient.isNull() || !punctuation)
                return usage(io, QStringLiteral("--destinatario: CPF/CNPJ inválido: ") + v);
        } else {
            output = v;
        }
    }
    if (from.isEmpty() || to.isEmpty())
        return usage(io, QStringLiteral("informe o período: --de DD/MM/AAAA --ate DD/MM/AAAA"));
    if (output.isEmpty())
        return usage(io, QStringLiteral("informe o arquivo: -o ARQUIVO.zip"));

    browsing::NoteFilter filter(browsing::NoteFilter::Layout::Notas);
    filter.setDate(browsing::NoteFilter::DateBox::EmissaoIni, from);
    filter.setDate(browsing::NoteFilter::DateBox::EmissaoFim, to);

    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    auto listed = browsing::readFilteredNotes(dm.value()->connection(), filter, paths::notesDir());
    if (!listed)
        return fail(io, listed.error().fullText());
    const browsing::NoteTable &table = listed->table;
    QVector<browsing::NoteRow> notes;
    // rows holds indexes into table.records in the order readFilteredNotes chose. The recipient
    // test runs here because the filter was given only the two dates.
    for (int i : listed->rows) {
        const browsing::NoteRecord &r = table.records[i];
        if (!recipient.isNull() && r.cpfcnpjCliente != recipient)
            continue;
        notes.append(table.row(i));
    }

    exporting::ExportOptions options;
    options.output = output;
    options.pdf = pdf;
    // Starting at -1 makes the first callback print even at 0%. After that, a line appears only
    // when the tenth changes: 0.37 and 0.39 both give 3, so "30%" is printed once.
    int lastTenth = -1;
    options.progress = [&](double done) {
        const int tenth = int(done * 10);
        if (tenth != lastTenth) {
            lastTenth = tenth;
            io.err << "Exportando... " << tenth * 10 << "%\n";
            io.err.flush();
        }
        return true;
    };
    auto result = exporting::exportNotes(notes, options);
    if (!result)
        return fail(io, result.error().fullText());
    const exporting::ExportSummary &s = result.value();
    io.out << "Notas: " << formats::integer(s.notes) << "  XML: " << formats::integer(s.xmlFiles);
    if (pdf)
        io.out << "  PDF: " << formats::integer(s.pdfFiles);
    io.out << "  Sem XML: " << formats::integer(int(s.withoutXml.size())) << "\n";
    for (const QString &f : s.pdfFailures)
        io.err << "kesta-cli: DANFE não gerado: " << oneLine(f) << "\n";
    io.out << "Arquivo: " << output << "\n";
    // A DANFE failure still prints the summary and output path and then yields exit code 1. Errors
    // from exportNotes itself return earlier through fail, with no summary.
    return s.pdfFailures.isEmpty() ? 0 : 1;
}

} // namespace kesta::cli
