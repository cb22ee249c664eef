#pragma once

#include "browsing/noterow.h"

#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace kesta::browsing {

// The filter panel of the notes list and of the conciliation window, as a plain object. Each choice
// adds one condition; the conditions are kept in the order the panel appends them and a row passes
// when every one holds. "CPFCNPJ > 0" always comes first. Texts typed into the boxes are matched
// literally (a quote or a '%' is just a character).
class NoteFilter
{
public:
    // The notes list appends the radio groups XML, first import, manifested, kind, download, and
    // has the batch condition; the conciliation appends XML, first import, download, manifested,
    // kind, and has no batch.
    enum class Layout { Notas, Conciliacao };

    // Radio groups: the values are the groups' item indexes; the last item is "Todos".
    enum class Xml { SemXml = 0, ComXml = 1, Todos = 2 };
    enum class TipoImportacao { ResumoSefaz = 0, Xml = 1, Todos = 2 };
    enum class Manifestado { Sim = 0, Nao = 1, Todos = 2 };
    // Items 0..3 are the four events (kinds 1..4), item 4 "5. Não Manifestada".
    enum class TipoManifestacao { Ciencia = 0, Confirmacao = 1, NaoRealizada = 2, Desconhecimento = 3, NaoManifestada = 4, Todos = 5 };
    enum class DownloadXml { Manifestado = 0, SiteSefaz = 1, ArquivoLocal = 2, Todos = 3 };

    enum class Text { CpfCnpj, RazaoSocial, CpfCnpjCliente, NomeCliente };
    enum class DateBox { EmissaoIni, EmissaoFim, EntregaIni, EntregaFim, ContabilizacaoIni, ContabilizacaoFim };

    // The text of an empty masked date box.
    static QString emptyDateMask() { return QStringLiteral("  /  /    "); }

    explicit NoteFilter(Layout layout = Layout::Notas);

    void setXml(Xml v);
    void setTipoImportacao(TipoImportacao v);
    void setManifestado(Manifestado v);
    void setTipoManifestacao(TipoManifestacao v);
    void setDownloadXml(DownloadXml v);
    void setText(Text box, const QString &text);
    // The text of a masked date box, as shown ("01/02/2023", "01/0 /    ", the empty mask).
    void setDate(DateBox box, const QString &maskedText);
    // A batch number to restrict to (notes list only); 0 for none.
    void setLote(int lote);
    // "a manifestar em até N dias": notes with a manifestation due within N days of `today`
    // (see deadline.h); a negative N for no condition.
    void setPrazo(int days, const QDate &today);
    int prazo() const { return m_prazo; }
    // Every choice back to "Todos", every box empty, no batch.
    void clear();

    Xml xml() const { return m_xml; }
    TipoImportacao tipoImportacao() const { return m_tipoImportacao; }
    Manifestado manifestado() const { return m_manifestado; }
    TipoManifestacao tipoManifestacao() const { return m_tipoManifestacao; }
    DownloadXml downloadXml() const { return m_downloadXml; }
    QString text(Text box) const { return m_texts[int(box)]; }
    QString date(DateBox box) const { return m_dates[int(box)]; }
    int lote() const { return m_lote; }
    Layout layout() const { return m_layout; }

    // Rows of one loaded list only: the text conditions remember their answer per distinct text id
    // (a new filter, or any setter, starts afresh).
    bool match(const NoteTable &table, const NoteRecord &row) const
    {
        // The first condition, "CPFCNPJ > 0", asked here (it is every filter's; a pass over a
        // million notes would otherwise call through to it a million times).
        if (row.cpfcnpjNull || row.cpfcnpj.isZero())
            return false;
        for (qsizetype i = 1; i < m_conditions.size(); ++i) {
            if (!m_conditions[i].test(table, row))
                return false;
        }
        return true;
    }

    // A text box's condition: answered once per distinct text of its column (`known` per text id:
    // -1 not asked yet, 0 no, 1 yes), on the text as the box compares it (names in upper case).
    struct TextCondition
    {
        Text box;
        std::function<bool(const QString &)> test;
        std::shared_ptr<std::vector<signed char>> known;
    };
    // True when every condition besides "CPFCNPJ > 0" is a text box's (a pass may then read the
    // text ids of the notes alone, see FilterColumns).
    bool textsOnly() const { return m_textsOnly; }
    const QVector<TextCondition> &textConditions() const { return m_textConditions; }
    // The answer for one text of a box's column.
    static bool answer(const TextCondition &c, const NoteTable &table, qint32 id);

    // Every row this filter lets through, `previous` lets through too (the same choices, dates and
    // batch, each text box holding what it held before and maybe more): a pass may then run over
    // the previous pass's rows only.
    bool narrows(const NoteFilter &previous) const;

    // The conditions in the order they were appended, as filter-expression text (for messages and
    // for kesta-cli --explain); the first is "CPFCNPJ > 0".
    QStringList describe() const;

    // What a date box stands for. Empty: no condition. A valid date after 1900: that day. Anything
    // else (half typed, impossible, year 1900 or before): a bound that no stored date meets.
    enum class BoundKind { None, Day, Never };
    struct Bound
    {
        BoundKind kind = BoundKind::None;
        QDate day;
    };
    static Bound parseBound(const QString &maskedText);

private:
    struct Condition
    {
        QString text;
        std::function<bool(const NoteTable &, const NoteRecord &)> test;
    };
    void rebuild();
    void addChoices();
    void addTexts();
    void addDates();

    Layout m_layout;
    Xml m_xml = Xml::Todos;
    TipoImportacao m_tipoImportacao = TipoImportacao::Todos;
    Manifestado m_manifestado = Manifestado::Todos;
    TipoManifestacao m_tipoManifestacao = TipoManifestacao::Todos;
    DownloadXml m_downloadXml = DownloadXml::Todos;
    QString m_texts[4];
    QString m_dates[6];
    int m_lote = 0;
    int m_prazo = -1;
    QDate m_today;
    QVector<Condition> m_conditions;
    QVector<TextCondition> m_textConditions;
    bool m_textsOnly = true;
};

// What a filter pass asking only the text boxes reads of a table, one column at a time: per note its
// text id in a box's column (NoteFilter::TextCondition), the id one past the column's texts when the
// note fails "CPFCNPJ > 0", and its value in cents. A pass then reads twelve bytes a note instead of
// the whole note. Each column is built when a pass first needs it; clear() whenever the table changes.
class FilterColumns
{
public:
    void clear();
    const qint32 *ids(const NoteTable &table, NoteFilter::Text box);
    // Per text id of a box's column, the value of the notes holding it (the id past the texts: 0).
    const std::vector<qint64> &sums(const NoteTable &table, NoteFilter::Text box);
    const qint64 *values(const NoteTable &table);

private:
    std::array<std::vector<qint32>, 4> m_ids;
    std::array<std::vector<qint64>, 4> m_sums;
    std::vector<qint64> m_values;
};

// Count and sum of the rows a filter pass lets through, in exact cents.
struct Totals
{
    int quantidade = 0;
    qint64 totalCents = 0;
};

// Runs the filter over rows in the given order and returns the passing row indexes, with their
// totals. `room`: a list no longer needed (the one a pass replaces) whose memory the result may take.
// `order` lists each row at most once. `columns`: those of `table`, for a filter that asks only the
// text boxes (same rows and totals, faster).
QVector<int> filterRows(const NoteTable &table, const QVector<int> &order, const NoteFilter &filter, Totals *totals, QVector<int> room = {},
                        FilterColumns *columns = nullptr);

// The notes list read whole and the rows of it a filter lets through, in the list's order (the
// command line's listings).
struct FilteredNotes
{
    NoteTable table;
    QVector<int> rows;
    Totals totals;
};
Result<FilteredNotes> readFilteredNotes(db::Connection &conn, const NoteFilter &filter, const QString &storeRoot);

// Totals of the given rows (the marked rows of a grid).
Totals totalsOf(const NoteTable &table, const QVector<int> &rows);

} // namespace kesta::browsing
