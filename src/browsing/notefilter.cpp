/*
 * Turns the filter panel's choices into a list of conditions, each pairing a filter-expression
 * text with a test over one NoteTable row, and runs them over loaded notes. Every setter stores
 * its value and then calls rebuild, which recreates all conditions in a fixed order: the CPF/CNPJ
 * check, the radio choices, the text boxes, the dates, the batch and the deadline. Text-box
 * conditions cache their answer per distinct text id in a shared vector. FilterColumns keeps
 * per-note id and value columns so that filterByColumns can answer a texts-only filter without
 * reading whole records. filterRows chooses between that path and the general match loop, then
 * fills in the totals.
 */
#include "browsing/notefilter.h"

#include "common/cpfcnpj.h"

#include "browsing/deadline.h"
#include "database/dmnota.h"

#include <QVarLengthArray>

#include <memory>
#include <numeric>
#include <type_traits>
#include <vector>

namespace kesta::browsing {

namespace {

// Where a text box's column is in a note and in its table, and whether the box compares in upper case.
struct BoxColumn
{
    // Member pointer to the note's id into that column's text list.
    qint32 NoteRecord::*id;
    // Member pointer to the table's list of the column's distinct texts, indexed by that id.
    TextList NoteTable::*list;
    // True for the two name columns, whose texts answer() reads in upper case.
    bool upper;
};

const BoxColumn &columnOf(NoteFilter::Text box)
{
    // In the order of NoteFilter::Text.
    static const BoxColumn columns[] = {{&NoteRecord::cpfcnpj2Id, &NoteTable::cpfcnpjs2, false},
                                        {&NoteRecord::razaoId, &NoteTable::razao, true},
                                        {&NoteRecord::cpfcnpjCliente2Id, &NoteTable::cpfcnpjsCliente2, false},
                                        {&NoteRecord::nomeClienteId, &NoteTable::nomesCliente, true}};
    // Indexed by the Text value, so each Text needs its row here in the same position.
    return columns[int(box)];
}

qint32 idIn(const NoteRecord &r, NoteFilter::Text box)
{
    return r.*columnOf(box).id;
}

const TextList &listOf(const NoteTable &t, NoteFilter::Text box)
{
    return t.*columnOf(box).list;
}

// Doubles single quotes and wraps the text; this is used for the description strings only, never
// by the tests. For example, O'Brien gives 'O''Brien'.
QString quoted(const QString &s)
{
    QString q = s;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace

NoteFilter::NoteFilter(Layout layout) : m_layout(layout)
{
    // The date boxes start as the empty mask rather than empty strings. With no batch and no
    // deadline, rebuild then adds only the first condition.
    for (QString &d : m_dates)
        d = emptyDateMask();
    rebuild();
}

void NoteFilter::setXml(Xml v)
{
    m_xml = v;
    rebuild();
}

void NoteFilter::setTipoImportacao(TipoImportacao v)
{
    m_tipoImportacao = v;
    rebuild();
}

void NoteFilter::setManifestado(Manifestado v)
{
    m_manifestado = v;
    rebuild();
}

void NoteFilter::setTipoManifestacao(TipoManifestacao v)
{
    m_tipoManifestacao = v;
    rebuild();
}

void NoteFilter::setDownloadXml(DownloadXml v)
{
    m_downloadXml = v;
    rebuild();
}

void NoteFilter::setText(Text box, const QString &text)
{
    // A CPF/CNPJ box matches the stored text at its start: digits and letters, any case, punctuation
    // left out ("12.abc" finds 12ABC345000190).
    m_texts[int(box)] = box == Text::CpfCnpj || box == Text::CpfCnpjCliente ? cpfcnpj::plain(text) : text;
    rebuild();
}

void NoteFilter::setDate(DateBox box, const QString &maskedText)
{
    m_dates[int(box)] = maskedText;
    rebuild();
}

void NoteFilter::setLote(int lote)
{
    m_lote = lote;
    rebuild();
}

// The day is captured by the deadline condition at rebuild time, so moving to a new day takes
// another call.
void NoteFilter::setPrazo(int days, const QDate &today)
{
    m_prazo = days;
    m_today = today;
    rebuild();
}

void NoteFilter::clear()
{
    m_xml = Xml::Todos;
    m_tipoImportacao = TipoImportacao::Todos;
    m_manifestado = Manifestado::Todos;
    m_tipoManifestacao = TipoManifestacao::Todos;
    m_downloadXml = DownloadXml::Todos;
    for (QString &t : m_texts)
        t.clear();
    for (QString &d : m_dates)
        d = emptyDateMask();
    m_lote = 0;
    // m_today is left as it was, since it plays no part while the deadline is off.
    m_prazo = -1;
    rebuild();
}

bool NoteFilter::narrows(const NoteFilter &previous) const
{
    const NoteFilter &p = previous;
    // Any difference in layout, choices, batch or deadline rules out narrowing; today matters only
    // while the deadline condition is on.
    if (m_layout != p.m_layout || m_xml != p.m_xml || m_tipoImportacao != p.m_tipoImportacao || m_manifestado != p.m_manifestado ||
        m_tipoManifestacao != p.m_tipoManifestacao || m_downloadXml != p.m_downloadXml || m_lote != p.m_lote || m_prazo != p.m_prazo ||
        (m_prazo >= 0 && m_today != p.m_today))
        return false;
    for (int i = 0; i < 6; ++i) {
        // Date texts must be identical, so any change to a date, even a tighter range, never
        // counts as narrowing.
        if (m_dates[i] != p.m_dates[i])
            return false;
    }
    // The CPF/CNPJ boxes match at the start, the name boxes anywhere, any case.
    for (Text box : {Text::CpfCnpj, Text::CpfCnpjCliente}) {
        // setText stores these boxes in plain form, so typing more keeps the old prefix: "123"
        // after "12" narrows, but "13" does not.
        if (!m_texts[int(box)].startsWith(p.m_texts[int(box)]))
            return false;
    }
    for (Text box : {Text::RazaoSocial, Text::NomeCliente}) {
        // Names narrow when the new text contains the old one, both compared in upper case as the
        // conditions compare them.
        if (!m_texts[int(box)].toUpper().contains(p.m_texts[int(box)].toUpper()))
            return false;
    }
    return true;
}

QStringList NoteFilter::describe() const
{
    QStringList out;
    for (const Condition &c : m_conditions)
        out << c.text;
    return out;
}

NoteFilter::Bound NoteFilter::parseBound(const QString &t)
{
    // An empty mask or a blank text means no bound at all.
    if (t == emptyDateMask() || t.trimmed().isEmpty())
        return {};
    // The year is characters 7 to 10 of the text; it must be a number above 1900 and the whole text
    // a real day/month/year date.
    bool ok = false;
    const int year = t.mid(6, 4).toInt(&ok);
    if (!ok || year <= 1900 || t.size() != 10 || t.at(2) != QLatin1Char('/') || t.at(5) != QLatin1Char('/'))
        return {BoundKind::Never, {}};
    bool dayOk = false, monthOk = false;
    const int day = t.mid(0, 2).toInt(&dayOk);
    const int month = t.mid(3, 2).toInt(&monthOk);
    // Parts that failed to parse become 0 so that QDate is invalid. "31/02/2023" parses in every
    // part but is not a real day, so it gives Never.
    const QDate d(year, monthOk ? month : 0, dayOk ? day : 0);
    if (!dayOk || !monthOk || !d.isValid())
        return {BoundKind::Never, {}};
    return {BoundKind::Day, d};
}

void NoteFilter::rebuild()
{
    // Both lists are cleared together because each typed text box adds one entry to each list, and
    // textsOnly counts on that pairing.
    m_conditions.clear();
    m_textConditions.clear();
    // Always at index 0. match skips this entry and checks the same thing inline.
    m_conditions.append({QStringLiteral("CPFCNPJ > 0"), [](const NoteTable &, const NoteRecord &r) { return !r.cpfcnpjNull && !r.cpfcnpj.isZero(); }});
    addChoices();
    addTexts();
    addDates();
    if (m_layout == Layout::Notas && m_lote != 0) {
        const int lote = m_lote;
        // The batch number is copied into the test, and a note with a null batch never matches.
        m_conditions.append({QStringLiteral(" AND LOTE = ") + QString::number(lote), [lote](const NoteTable &, const NoteRecord &r) { return !r.loteNull && r.lote == lote; }});
    }
    if (m_prazo >= 0) {
        const int days = m_prazo;
        const QDate today = m_today;
        // The deadline is computed per row from the table's situation and the day captured here; a
        // row with nothing due fails.
        m_conditions.append({QStringLiteral(" AND A MANIFESTAR EM ATÉ %1 DIAS").arg(days), [days, today](const NoteTable &t, const NoteRecord &r) {
                                 const Deadline d = nextDeadline(r, t.situacao(r), today);
                                 return d.due && d.daysLeft <= days;
                             }});
    }
    // Texts only means the first condition plus one per typed box. A name box and a date give
    // three conditions against 1 + 1, so the result is false.
    m_textsOnly = m_conditions.size() == 1 + m_textConditions.size();
}

void NoteFilter::addChoices()
{
    // Each lambda appends at most one condition; the layout branch below only sets their order in
    // the list and in describe().
    const auto xml = [this] {
        if (m_xml == Xml::SemXml)
            m_conditions.append({QStringLiteral(" AND XML <> 'S'"), [](const NoteTable &, const NoteRecord &r) { return !r.xml; }});
        else if (m_xml == Xml::ComXml)
            m_conditions.append({QStringLiteral(" AND XML =  'S'"), [](const NoteTable &, const NoteRecord &r) { return r.xml; }});
    };
    const auto importacao = [this] {
        if (m_tipoImportacao == TipoImportacao::ResumoSefaz)
            m_conditions.append({QStringLiteral(" AND TIPO_IMPORTACAO = 'S'"), [](const NoteTable &, const NoteRecord &r) { return r.tipoImportacao == u'S'; }});
        else if (m_tipoImportacao == TipoImportacao::Xml)
            m_conditions.append({QStringLiteral(" AND TIPO_IMPORTACAO = 'X'"), [](const NoteTable &, const NoteRecord &r) { return r.tipoImportacao == u'X'; }});
    };
    const auto manifestado = [this] {
        if (m_manifestado == Manifestado::Sim)
            m_conditions.append({QStringLiteral(" AND DATA_MANIFESTACAO IS NOT NULL"), [](const NoteTable &, const NoteRecord &r) { return r.manifestacao != NoteRow::kNullDay; }});
        else if (m_manifestado == Manifestado::Nao)
            m_conditions.append({QStringLiteral(" AND DATA_MANIFESTACAO IS NULL"), [](const NoteTable &, const NoteRecord &r) { return r.manifestacao == NoteRow::kNullDay; }});
    };
    const auto tipo = [this] {
        if (m_tipoManifestacao == TipoManifestacao::Todos)
            return;
        if (m_tipoManifestacao == TipoManifestacao::NaoManifestada) {
            // A note that has not been manifested has no kind (-1 in the record) or kind 0.
            m_conditions.append({QStringLiteral(" AND (TIPO_MANIFESTACAO IS NULL OR TIPO_MANIFESTACAO = 0)"),
                                 [](const NoteTable &, const NoteRecord &r) { return r.tipoManifestacao == -1 || r.tipoManifestacao == 0; }});
            return;
        }
        // Event items 0..3 map to stored kinds 1..4; Confirmacao (1), for example, tests
        // TIPO_MANIFESTACAO = 2.
        const qint16 kind = qint16(int(m_tipoManifestacao) + 1);
        m_conditions.append({QStringLiteral(" AND TIPO_MANIFESTACAO = ") + QString::number(kind), [kind](const NoteTable &, const NoteRecord &r) { return r.tipoManifestacao == kind; }});
    };
    const auto download = [this] {
        static const char16_t codes[] = {u'M', u'S', u'A'};
        if (m_downloadXml == DownloadXml::Todos)
            return;
        const char16_t code = codes[int(m_downloadXml)];
        m_conditions.append({QStringLiteral(" AND DOWNLOAD_XML = '") + QChar(code) + QLatin1Char('\''), [code](const NoteTable &, const NoteRecord &r) { return r.downloadXml == code; }});
    };
    if (m_layout == Layout::Notas) {
        xml();
        importacao();
        manifestado();
        tipo();
        download();
    } else {
        xml();
        importacao();
        download();
        manifestado();
        tipo();
    }
}

void NoteFilter::addTexts()
{
    // The CPF/CNPJ boxes match at the start, the name boxes anywhere, any case.
    const auto add = [this](Text box, const QString &column, bool anywhere) {
        // Name boxes are upper-cased once here, and their tests then run against list.upper() in
        // answer(), so both sides are in upper case.
        const QString typed = anywhere ? m_texts[int(box)].toUpper() : m_texts[int(box)];
        // An empty box adds no condition to either list, so it leaves textsOnly true.
        if (typed.isEmpty())
            return;
        // A fresh answer cache is made at every rebuild; the copies kept in both lists share it,
        // so an answer found by one is seen by the other.
        TextCondition c{box, nullptr, std::make_shared<std::vector<signed char>>()};
        if (anywhere)
            c.test = [typed](const QString &t) { return t.contains(typed); };
        else
            c.test = [typed](const QString &t) { return t.startsWith(typed); };
        m_textConditions.append(c);
        // The LIKE pattern appears only in the description. The test compares the typed text
        // literally, so '%' or '_' are plain characters there.
        const QString pattern = anywhere ? QString(QLatin1Char('%') + typed + QLatin1Char('%')) : QString(typed + QLatin1Char('%'));
        m_conditions.append({QStringLiteral(" AND ") + column + QStringLiteral(" LIKE ") + quoted(pattern),
                             [c](const NoteTable &t, const NoteRecord &r) { return answer(c, t, idIn(r, c.box)); }});
    };
    add(Text::CpfCnpj, QStringLiteral("CPFCNPJ2"), false);
    add(Text::RazaoSocial, QStringLiteral("UPPER(RAZAO_SOCIAL)"), true);
    add(Text::CpfCnpjCliente, QStringLiteral("CPFCNPJ_CLIENTE2"), false);
    add(Text::NomeCliente, QStringLiteral("UPPER(NOME_CLIENTE)"), true);
}

bool NoteFilter::answer(const TextCondition &c, const NoteTable &table, qint32 id)
{
    std::vector<signed char> &known = *c.known;
    // The cache grows on demand to cover the id, and new slots start unanswered (-1).
    if (id >= qint32(known.size()))
        known.resize(size_t(id) + 1, -1);
    signed char &k = known[size_t(id)];
    if (k < 0) {
        const TextList &list = listOf(table, c.box);
        // An id beyond the column's list answers no. The answer is stored in the shared cache, so
        // each id's text is tested only once.
        k = id < list.size() && c.test(columnOf(c.box).upper ? list.upper(id) : list.text(id)) ? 1 : 0;
    }
    return k == 1;
}

void NoteFilter::addDates()
{
    // A single test for a bound that no stored date meets; it fails every row.
    const auto never = [](const NoteTable &, const NoteRecord &) { return false; };
    // Emission: a timestamp, whole days from 00:00:00 to 23:59:59.
    for (int i = 0; i < 2; ++i) {
        const bool start = i == 0;
        const Bound b = parseBound(m_dates[int(start ? DateBox::EmissaoIni : DateBox::EmissaoFim)]);
        if (b.kind == BoundKind::None)
            continue;
        const QString op = start ? QStringLiteral(" AND DATA_EMISSAO >= ") : QStringLiteral(" AND DATA_EMISSAO <= ");
        if (b.kind == BoundKind::Never) {
            m_conditions.append({op + QStringLiteral("(no date)"), never});
            continue;
        }
        // The bound is put on the scale r.emissao is compared on, Julian day times 86400. Day J
        // runs from J*86400 to J*86400 + 86399, which is 23:59:59.
        const qint64 dayStart = b.day.toJulianDay() * 86400;
        if (start) {
            m_conditions.append({op + quoted(b.day.toString(QStringLiteral("dd/MM/yyyy")) + QStringLiteral(" 00:00:00")),
                                 [dayStart](const NoteTable &, const NoteRecord &r) { return r.emissao != NoteRow::kNullStamp && r.emissao >= dayStart; }});
        } else {
            const qint64 dayEnd = dayStart + 86399;
            m_conditions.append({op + quoted(b.day.toString(QStringLiteral("dd/MM/yyyy")) + QStringLiteral(" 23:59:59")),
                                 [dayEnd](const NoteTable &, const NoteRecord &r) { return r.emissao != NoteRow::kNullStamp && r.emissao <= dayEnd; }});
        }
    }
    // Delivery and accounting: plain dates, bounds included.
    struct DateRange
    {
        DateBox ini, fim;
        const char *column;
        qint32 NoteRecord::*member;
    };
    const DateRange ranges[] = {
        {DateBox::EntregaIni, DateBox::EntregaFim, "DATA_ENTREGA", &NoteRecord::entrega},
        {DateBox::ContabilizacaoIni, DateBox::ContabilizacaoFim, "DATA_CONTABILIZACAO", &NoteRecord::contabilizacao},
    };
    for (const DateRange &range : ranges) {
        for (int i = 0; i < 2; ++i) {
            const bool start = i == 0;
            const Bound b = parseBound(m_dates[int(start ? range.ini : range.fim)]);
            if (b.kind == BoundKind::None)
                continue;
            const QString op = QStringLiteral(" AND ") + QLatin1String(range.column) + (start ? QStringLiteral(" >= ") : QStringLiteral(" <= "));
            if (b.kind == BoundKind::Never) {
                m_conditions.append({op + QStringLiteral("(no date)"), never});
                continue;
            }
            // Delivery and accounting dates are compared as Julian day numbers with both ends
            // included; a null day fails.
            const qint32 day = qint32(b.day.toJulianDay());
            const auto member = range.member;
            // The description writes these dates month first, unlike the emission bounds.
            const QString lit = quoted(b.day.toString(QStringLiteral("MM/dd/yyyy")));
            if (start)
                m_conditions.append({op + lit, [day, member](const NoteTable &, const NoteRecord &r) { return r.*member != NoteRow::kNullDay && r.*member >= day; }});
            else
                m_conditions.append({op + lit, [day, member](const NoteTable &, const NoteRecord &r) { return r.*member != NoteRow::kNullDay && r.*member <= day; }});
        }
    }
}

void FilterColumns::clear()
{
    // Empties every column so that the next ids, sums or values call rebuilds it from the table.
    for (std::vector<qint32> &c : m_ids)
        c = {};
    for (std::vector<qint64> &c : m_sums)
        c = {};
    m_values = {};
}

const qint32 *FilterColumns::ids(const NoteTable &table, NoteFilter::Text box)
{
    std::vector<qint32> &c = m_ids[size_t(box)];
    // A column counts as built when its size matches the table, so a table with the same size but
    // different rows would keep stale ids unless clear() is called.
    if (c.size() != size_t(table.size())) {
        // Notes that fail "CPFCNPJ > 0" get the id one past the list, so a single cache slot
        // answers all of them.
        const qint32 none = listOf(table, box).size();
        std::vector<qint64> &sums = m_sums[size_t(box)];
        sums.assign(size_t(none) + 1, 0);
        c.resize(size_t(table.size()));
        for (qsizetype i = 0; i < table.size(); ++i) {
            const NoteRecord &r = table.records[i];
            const qint32 id = r.cpfcnpjNull || r.cpfcnpj.isZero() ? none : idIn(r, box);
            c[size_t(i)] = id;
            // Values add up under each id; two notes with id 3 worth 1000 and 250 give sums[3] =
            // 1250.
            sums[size_t(id)] += r.valorCents;
        }
        sums[size_t(none)] = 0; // never let through
    }
    return c.data();
}

const std::vector<qint64> &FilterColumns::sums(const NoteTable &table, NoteFilter::Text box)
{
    // Called for its side effect, since building the ids also builds the sums.
    ids(table, box);
    return m_sums[size_t(box)];
}

const qint64 *FilterColumns::values(const NoteTable &table)
{
    // Rebuilt only when the size differs from the table's, the same rule as ids().
    if (m_values.size() != size_t(table.size())) {
        m_values.resize(size_t(table.size()));
        for (qsizetype i = 0; i < table.size(); ++i)
            m_values[size_t(i)] = table.records[i].valorCents;
    }
    return m_values.data();
}

namespace {

// A pass over the text id columns: "CPFCNPJ > 0" is in every column (the id past the texts), each
// text answered once.
qsizetype filterByColumns(const NoteTable &table, const QVector<int> &order, const NoteFilter &filter, FilterColumns &columns, int *at, qint64 *cents)
{
    struct Column
    {
        const qint32 *ids;
        std::vector<signed char> *known;
        const NoteFilter::TextCondition *condition;
        NoteFilter::Text box;
    };
    // One column per typed text box, so at most four.
    QVarLengthArray<Column, 4> cols;
    std::vector<signed char> everyText; // no box typed: "CPFCNPJ > 0" alone, read from the issuer column
    for (const NoteFilter::TextCondition &c : filter.textConditions())
        cols.append({columns.ids(table, c.box), c.known.get(), &c, c.box});
    if (cols.isEmpty()) {
        // With no box typed, the issuer-name column is used with every text answered yes. Only the
        // slot past the texts, meaning a failed "CPFCNPJ > 0", says no.
        everyText.assign(size_t(table.razao.size()), 1);
        cols.append({columns.ids(table, NoteFilter::Text::RazaoSocial), &everyText, nullptr, NoteFilter::Text::RazaoSocial});
    }
    for (const Column &c : cols) {
        // Room for every id, the one past the texts answered "no".
        const size_t texts = size_t(listOf(table, c.box).size());
        c.known->resize(texts + 1, -1);
        (*c.known)[texts] = 0;
    }
    // Reads the cache and falls back to NoteFilter::answer, which also fills the shared cache.
    const auto ask = [&table](const Column &c, qint32 id) {
        signed char k = (*c.known)[size_t(id)];
        if (k < 0)
            k = NoteFilter::answer(*c.condition, table, id) ? 1 : 0;
        return k;
    };
    qsizetype n = 0;
    qint64 sum = 0;
    if (cols.size() == 1) {
        // Every note once: the total is that of the texts let through (their sums kept beside the
        // column), so the pass reads the ids alone; otherwise the values of the notes let through.
        const bool everyNote = order.size() == table.size();
        const Column c = cols[0];
        const signed char *known = c.known->data();
        const auto pass = [&](auto withValues, const qint64 *values) {
            // Each row is written to at[n], and n then advances by 0 or 1, so the next row
            // overwrites a row that failed.
            for (int i : order) {
                const qint32 id = c.ids[i];
                signed char k = known[id];
                if (k < 0) [[unlikely]]
                    k = ask(c, id);
                at[n] = i;
                n += k;
                // The value column is read only in the with-values instantiation, which is chosen
                // at compile time.
                if constexpr (decltype(withValues)::value)
                    sum += k ? values[i] : 0;
            }
        };
        if (everyNote)
            pass(std::false_type(), nullptr);
        else
            pass(std::true_type(), columns.values(table));
        if (everyNote) {
            const std::vector<qint64> &sums = columns.sums(table, c.box);
            // Adds the kept sum of each id answered yes. The slot past the texts has a sum of 0,
            // so notes that fail add nothing.
            for (size_t id = 0; id < qMin(sums.size(), c.known->size()); ++id)
                sum += known[id] == 1 ? sums[id] : 0;
        }
    } else {
        // With several boxes, a row passes only when every column answers 1; the answers are
        // combined with a bitwise AND instead of a branch.
        const qint64 *values = columns.values(table);
        for (int i : order) {
            signed char k = 1;
            for (const Column &c : cols)
                k &= ask(c, c.ids[i]);
            at[n] = i;
            n += k;
            sum += k ? values[i] : 0;
        }
    }
    // The id past the texts may be a text's later (a list read on): not answered for it.
    for (const Column &c : cols)
        c.known->back() = -1;
    *cents = sum;
    return n;
}

} // namespace

QVector<int> filterRows(const NoteTable &table, const QVector<int> &order, const NoteFilter &filter, Totals *totals, QVector<int> room,
                        FilterColumns *columns)
{
    // Every row written and the count advanced by its answer (no branch on an answer that cannot be
    // guessed), into the memory of a list no longer needed when there is one.
    QVector<int> out;
    // The room list's buffer is taken only when nothing else shares it.
    if (room.isDetached())
        out = std::move(room);
    // Sized for every row first, then cut down to the count of rows that passed.
    out.resize(order.size());
    int *at = out.data();
    qsizetype n = 0;
    qint64 cents = 0;
    // The column pass needs both the columns and a texts-only filter; otherwise each record goes
    // through match().
    if (columns && filter.textsOnly()) {
        n = filterByColumns(table, order, filter, *columns, at, &cents);
    } else {
        for (int i : order) {
            const NoteRecord &r = table.records[i];
            const bool pass = filter.match(table, r);
            at[n] = i;
            n += pass;
            cents += pass ? r.valorCents : 0;
        }
    }
    out.resize(n);
    if (totals)
        *totals = Totals{int(n), cents};
    return out;
}

Result<FilteredNotes> readFilteredNotes(db::Connection &conn, const NoteFilter &filter, const QString &storeRoot)
{
    // When loading fails, its error is returned and no filter runs.
    auto loaded = loadNotes(conn, db::sql::notasEntrada(), storeRoot);
    if (!loaded)
        return loaded.error();
    FilteredNotes out;
    out.table = std::move(loaded.value());
    QVector<int> order(out.table.size());
    // Every row in table order, so the rows that pass keep the list's order.
    std::iota(order.begin(), order.end(), 0);
    // No columns are given, so every record is checked through match().
    out.rows = filterRows(out.table, order, filter, &out.totals);
    return out;
}

Totals totalsOf(const NoteTable &table, const QVector<int> &rows)
{
    Totals t;
    // Each listed index is counted, so an index listed twice is counted and summed twice.
    for (int i : rows) {
        ++t.quantidade;
        t.totalCents += table.records[i].valorCents;
    }
    return t;
}

} // namespace kesta::browsing
