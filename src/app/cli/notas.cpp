/*
 * Lists stored notes that match filters given as options, in one of three forms: CSV with a
 * header, one JSON object per line, or aligned text columns closed by a count and a total. Each
 * option is applied to a Notas-layout NoteFilter while parsing, and any bad value stops the
 * command with a usage error before the database is opened. readFilteredNotes returns the table,
 * the indexes of matching rows and the totals, and every output form reads rows through table.row.
 * Today's date comes from Clock and feeds CSV, JSON and the deadline column.
 */
#include "cli/commands.h"

#include "bootstrap.h"

#include "browsing/deadline.h"
#include "browsing/notecsv.h"
#include "browsing/notefilter.h"
#include "browsing/notejson.h"
#include "browsing/noterow.h"
#include "common/clock.h"
#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "common/paths.h"
#include "common/terminaltext.h"

namespace kesta::cli {

namespace {

using browsing::NoteFilter;
using browsing::NoteRow;

// Maps an option word to the integer that is later cast to a filter enum. Several words may share
// one item as synonyms.
struct Choice
{
    const char *word;
    int item;
};

// Compares without regard to case and stops at the first match. *item is set only on a match, and
// on no match it is left unchanged and false is returned.
bool pick(const QString &value, std::initializer_list<Choice> choices, int *item)
{
    for (const Choice &c : choices) {
        if (value.compare(QLatin1String(c.word), Qt::CaseInsensitive) == 0) {
            *item = c.item;
            return true;
        }
    }
    return false;
}

int usage(Io &io, const QString &why)
{
    return usageError(io, why);
}

} // namespace

int runNotas(const QStringList &args, Io &io)
{
    NoteFilter filter(NoteFilter::Layout::Notas);
    bool csv = false;
    bool json = false;
    bool explain = false;
    // Pairs each date option with the filter box it fills. Used only by the fallback branch below.
    struct DateOption
    {
        const char *name;
        NoteFilter::DateBox box;
    };
    const DateOption dateOptions[] = {
        {"--emissao-de", NoteFilter::DateBox::EmissaoIni},           {"--emissao-ate", NoteFilter::DateBox::EmissaoFim},
        {"--entrega-de", NoteFilter::DateBox::EntregaIni},           {"--entrega-ate", NoteFilter::DateBox::EntregaFim},
        {"--contabilizacao-de", NoteFilter::DateBox::ContabilizacaoIni}, {"--contabilizacao-ate", NoteFilter::DateBox::ContabilizacaoFim},
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == QLatin1String("--csv")) {
            csv = true;
            continue;
        }
        if (a == QLatin1String("--json")) {
            json = true;
            continue;
        }
        if (a == QLatin1String("--explain")) {
            explain = true;
            continue;
        }
        // Past the three flags, every argument must be an option taking a value. A bare word is
        // refused rather than taken as a search term.
        if (!a.startsWith(QLatin1String("--")))
            return usage(io, QStringLiteral("argumento inesperado: ") + a);
        // An unknown option given last is reported as missing its value, because this check runs
        // before the option name is matched.
        if (i + 1 >= args.size())
            return usage(io, QStringLiteral("falta o valor de ") + a);
        const QString v = args[++i];
        int item = 0;
        bool handled = true;
        if (a == QLatin1String("--emitente")) {
            filter.setText(NoteFilter::Text::RazaoSocial, v);
        } else if (a == QLatin1String("--destinatario")) {
            filter.setText(NoteFilter::Text::NomeCliente, v);
        } else if (a == QLatin1String("--cpfcnpj") || a == QLatin1String("--cpfcnpj-dest")) {
            // Only ASCII letters and digits plus '.', '-' and '/' pass, and cpfcnpj::plain must
            // leave something. "12.345/6-7" passes, while an empty value or one containing a space
            // is refused. The text is passed to the filter as typed.
            const bool typed = std::all_of(v.begin(), v.end(), [](QChar c) {
                return (c.unicode() < 128 && c.isLetterOrNumber()) || c == QLatin1Char('.') || c == QLatin1Char('-') || c == QLatin1Char('/');
            });
            if (cpfcnpj::plain(v).isEmpty() || !typed)
                return usage(io, a + QStringLiteral(" aceita dígitos e letras (CNPJ alfanumérico), com ou sem pontuação: ") + v);
            filter.setText(a == QLatin1String("--cpfcnpj") ? NoteFilter::Text::CpfCnpj : NoteFilter::Text::CpfCnpjCliente, v);
        } else if (a == QLatin1String("--xml")) {
            if (!pick(v, {{"nao", 0}, {"não", 0}, {"sim", 1}, {"todos", 2}}, &item))
                return usage(io, QStringLiteral("--xml: use sim, nao ou todos"));
            filter.setXml(NoteFilter::Xml(item));
        } else if (a == QLatin1String("--importacao")) {
            if (!pick(v, {{"resumo", 0}, {"sefaz", 0}, {"xml", 1}, {"todos", 2}}, &item))
                return usage(io, QStringLiteral("--importacao: use resumo, xml ou todos"));
            filter.setTipoImportacao(NoteFilter::TipoImportacao(item));
        } else if (a == QLatin1String("--manifestada")) {
            if (!pick(v, {{"sim", 0}, {"nao", 1}, {"não", 1}, {"todos", 2}}, &item))
                return usage(io, QStringLiteral("--manifestada: use sim, nao ou todos"));
            filter.setManifestado(NoteFilter::Manifestado(item));
        } else if (a == QLatin1String("--manifestacao")) {
            if (!pick(v, {{"1", 0}, {"2", 1}, {"3", 2}, {"4", 3}, {"nao", 4}, {"não", 4}, {"5", 4}, {"todos", 5}}, &item))
                return usage(io, QStringLiteral("--manifestacao: use 1, 2, 3, 4, nao ou todos"));
            filter.setTipoManifestacao(NoteFilter::TipoManifestacao(item));
        } else if (a == QLatin1String("--download")) {
            // Each value also has a one-letter short form: "m", "s" and "a" select items 0, 1 and
            // 2.
            if (!pick(v, {{"manifestado", 0}, {"m", 0}, {"site", 1}, {"s", 1}, {"local", 2}, {"a", 2}, {"todos", 3}}, &item))
                return usage(io, QStringLiteral("--download: use manifestado, site, local ou todos"));
            filter.setDownloadXml(NoteFilter::DownloadXml(item));
        } else if (a == QLatin1String("--prazo")) {
            bool ok = false;
            const int days = v.toInt(&ok);
            // Days run from 0 to kConclusiveDays inclusive, and the filter is given today's date
            // from Clock alongside them.
            if (!ok || days < 0 || days > browsing::kConclusiveDays)
                return usage(io, QStringLiteral("--prazo: número de dias inválido (0 a %1): ").arg(browsing::kConclusiveDays) + v);
            filter.setPrazo(days, Clock::instance().today());
        } else if (a == QLatin1String("--lote")) {
            bool ok = false;
            const int lote = v.toInt(&ok);
            // Lote must parse as an integer above zero, so 0 and negatives are refused.
            if (!ok || lote <= 0)
                return usage(io, QStringLiteral("--lote: número de lote inválido: ") + v);
            filter.setLote(lote);
        } else {
            handled = false;
            // Any option not named above is looked up among the date options, and handled becomes
            // true only on a match.
            for (const DateOption &d : dateOptions) {
                if (a == QLatin1String(d.name)) {
                    // Here a date must be whole and real: a typo is an error, not an empty list.
                    if (NoteFilter::parseBound(v).kind != NoteFilter::BoundKind::Day)
                        return usage(io, QStringLiteral("Data inválida: ") + v + QStringLiteral(" (use DD/MM/AAAA, ano após 1900)"));
                    filter.setDate(d.box, v);
                    handled = true;
                }
            }
        }
        if (!handled)
            return usage(io, QStringLiteral("opção desconhecida: ") + a);
    }
    // The conflict is checked after all arguments are read, so the order of the flags does not
    // matter.
    if (csv && json)
        return usage(io, QStringLiteral("use --csv ou --json, não os dois"));
    // With --explain, the parts returned by describe() are joined with no separator and written to
    // stderr, leaving stdout for the listing.
    if (explain) {
        io.err << "Filtro: " << filter.describe().join(QString()) << "\n";
    }

    auto dm = app::openDataModuleUpgradingNew();
    if (!dm)
        return fail(io, dm.error().message);
    auto listed = browsing::readFilteredNotes(dm.value()->connection(), filter, paths::notesDir());
    if (!listed)
        return fail(io, listed.error().fullText());
    const browsing::NoteTable &table = listed->table;
    const QVector<int> &rows = listed->rows;
    const browsing::Totals totals = listed->totals;

    const QDate today = Clock::instance().today();
    // CSV lines pass through safeText with LineBreaks::Keep, unlike the text listing below, which
    // uses the default.
    if (csv) {
        io.out << browsing::notesCsvHeader();
        for (int i : rows)
            io.out << terminal::safeText(browsing::notesCsvLine(table.row(i), today), terminal::LineBreaks::Keep);
        // The CSV and JSON modes print no count or total; only the text listing ends with one.
        return 0;
    }
    if (json) {
        for (int i : rows)
            io.out << browsing::noteJson(table.row(i), today) << "\n";
        return 0;
    }
    for (int i : rows) {
        const NoteRow r = table.row(i);
        // A null CPF/CNPJ or value becomes a blank column. The company name is cut to 30
        // characters, while the other columns only pad. A situacao of "3" after trimming appends
        // "Cancelada".
        io.out << terminal::safeText(r.nrNota) << "  " << (r.cpfcnpjNull ? QString() : r.cpfcnpj.formatted()).leftJustified(18)
               << "  " << terminal::safeText(r.razaoSocial).left(30).leftJustified(30) << "  "
               << formats::dateTime(NoteRow::dateTimeOf(r.emissao)).leftJustified(16) << "  "
               << (r.valorNull ? QString() : formats::decimal(Decimal::fromCents(r.valorCents))).rightJustified(16) << "  "
               << (r.xml ? "XML" : "   ") << "  " << terminal::safeText(r.chave)
               << (r.situacao.trimmed() == QLatin1String("3") ? "  Cancelada" : "");
        // The deadline column appears only when --prazo set the filter's prazo to 0 or more, and
        // for a given note only when nextDeadline reports it as due.
        if (filter.prazo() >= 0) {
            // Clock is read again for each row instead of reusing today from above.
            const browsing::Deadline d = browsing::nextDeadline(r, r.situacao, Clock::instance().today());
            if (d.due)
                io.out << "  Prazo: " << d.daysLeft << " dia(s), "
                       << (d.conclusive ? "manifestação conclusiva" : "Ciência da Emissão") << " até " << formats::date(d.until);
        }
        io.out << "\n";
    }
    // The totals are used as readFilteredNotes returned them rather than summed here. totalCents
    // is converted through Decimal::fromCents before formatting.
    io.out << "Quantidade: " << formats::integer(totals.quantidade) << "  Total: " << formats::decimal(Decimal::fromCents(totals.totalCents)) << "\n";
    return 0;
}

} // namespace kesta::cli
