#include "browsing/notefilter.h"

#include "browsing/deadline.h"
#include "database/dmnota.h"

#include <memory>
#include <numeric>
#include <vector>

namespace kesta::browsing {

namespace {

// The answer of a text test per distinct text of the list: notes carry an id per distinct text, so
// the test runs once per text and once per note only a lookup.
class PerText
{
public:
    template <typename Test>
    bool operator()(qint32 id, const QString &text, Test test)
    {
        if (id >= qint32(m_known.size()))
            m_known.resize(id + 1, -1);
        signed char &k = m_known[id];
        if (k < 0)
            k = test(text) ? 1 : 0;
        return k == 1;
    }

private:
    std::vector<signed char> m_known;
};

QString quoted(const QString &s)
{
    QString q = s;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

} // namespace

NoteFilter::NoteFilter(Layout layout) : m_layout(layout)
{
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
    m_texts[int(box)] = text;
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
    m_prazo = -1;
    rebuild();
}

bool NoteFilter::narrows(const NoteFilter &previous) const
{
    const NoteFilter &p = previous;
    if (m_layout != p.m_layout || m_xml != p.m_xml || m_tipoImportacao != p.m_tipoImportacao || m_manifestado != p.m_manifestado ||
        m_tipoManifestacao != p.m_tipoManifestacao || m_downloadXml != p.m_downloadXml || m_lote != p.m_lote || m_prazo != p.m_prazo ||
        (m_prazo >= 0 && m_today != p.m_today))
        return false;
    for (int i = 0; i < 6; ++i) {
        if (m_dates[i] != p.m_dates[i])
            return false;
    }
    // The CPF/CNPJ boxes match at the start, the name boxes anywhere, any case.
    for (Text box : {Text::CpfCnpj, Text::CpfCnpjCliente}) {
        if (!m_texts[int(box)].startsWith(p.m_texts[int(box)]))
            return false;
    }
    for (Text box : {Text::RazaoSocial, Text::NomeCliente}) {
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
    const QDate d(year, monthOk ? month : 0, dayOk ? day : 0);
    if (!dayOk || !monthOk || !d.isValid())
        return {BoundKind::Never, {}};
    return {BoundKind::Day, d};
}

void NoteFilter::rebuild()
{
    m_conditions.clear();
    m_conditions.append({QStringLiteral("CPFCNPJ > 0"), [](const NoteTable &, const NoteRecord &r) { return !r.cpfcnpjNull && r.cpfcnpj > 0; }});
    addChoices();
    addTexts();
    addDates();
    if (m_layout == Layout::Notas && m_lote != 0) {
        const int lote = m_lote;
        m_conditions.append({QStringLiteral(" AND LOTE = ") + QString::number(lote), [lote](const NoteTable &, const NoteRecord &r) { return !r.loteNull && r.lote == lote; }});
    }
    if (m_prazo >= 0) {
        const int days = m_prazo;
        const QDate today = m_today;
        m_conditions.append({QStringLiteral(" AND A MANIFESTAR EM ATÉ %1 DIAS").arg(days), [days, today](const NoteTable &t, const NoteRecord &r) {
                                 const Deadline d = nextDeadline(r, t.situacao(r), today);
                                 return d.due && d.daysLeft <= days;
                             }});
    }
}

void NoteFilter::addChoices()
{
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
            m_conditions.append({QStringLiteral(" AND (TIPO_MANIFESTACAO IS NULL OR TIPO_MANIFESTACAO = 0)"),
                                 [](const NoteTable &, const NoteRecord &r) { return r.tipoManifestacao == -1 || r.tipoManifestacao == 0; }});
            return;
        }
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
    const QString &cpf = m_texts[int(Text::CpfCnpj)];
    if (!cpf.isEmpty())
        m_conditions.append({QStringLiteral(" AND CPFCNPJ2 LIKE ") + quoted(cpf + QLatin1Char('%')),
                             [cpf, cache = std::make_shared<PerText>()](const NoteTable &t, const NoteRecord &r) {
                                 return (*cache)(r.cpfcnpj2Id, t.cpfcnpjs2.text(r.cpfcnpj2Id), [&cpf](const QString &t) { return t.startsWith(cpf); });
                             }});
    const QString razao = m_texts[int(Text::RazaoSocial)].toUpper();
    if (!razao.isEmpty())
        m_conditions.append({QStringLiteral(" AND UPPER(RAZAO_SOCIAL) LIKE ") + quoted(QLatin1Char('%') + razao + QLatin1Char('%')),
                             [razao, cache = std::make_shared<PerText>()](const NoteTable &t, const NoteRecord &r) {
                                 return (*cache)(r.razaoId, t.razao.upper(r.razaoId), [&razao](const QString &t) { return t.contains(razao); });
                             }});
    const QString cli = m_texts[int(Text::CpfCnpjCliente)];
    if (!cli.isEmpty())
        m_conditions.append({QStringLiteral(" AND CPFCNPJ_CLIENTE2 LIKE ") + quoted(cli + QLatin1Char('%')),
                             [cli, cache = std::make_shared<PerText>()](const NoteTable &t, const NoteRecord &r) {
                                 return (*cache)(r.cpfcnpjCliente2Id, t.cpfcnpjsCliente2.text(r.cpfcnpjCliente2Id), [&cli](const QString &t) { return t.startsWith(cli); });
                             }});
    const QString nome = m_texts[int(Text::NomeCliente)].toUpper();
    if (!nome.isEmpty())
        m_conditions.append({QStringLiteral(" AND UPPER(NOME_CLIENTE) LIKE ") + quoted(QLatin1Char('%') + nome + QLatin1Char('%')),
                             [nome, cache = std::make_shared<PerText>()](const NoteTable &t, const NoteRecord &r) {
                                 return (*cache)(r.nomeClienteId, t.nomesCliente.upper(r.nomeClienteId), [&nome](const QString &t) { return t.contains(nome); });
                             }});
}

void NoteFilter::addDates()
{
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
            const qint32 day = qint32(b.day.toJulianDay());
            const auto member = range.member;
            const QString lit = quoted(b.day.toString(QStringLiteral("MM/dd/yyyy")));
            if (start)
                m_conditions.append({op + lit, [day, member](const NoteTable &, const NoteRecord &r) { return r.*member != NoteRow::kNullDay && r.*member >= day; }});
            else
                m_conditions.append({op + lit, [day, member](const NoteTable &, const NoteRecord &r) { return r.*member != NoteRow::kNullDay && r.*member <= day; }});
        }
    }
}

QVector<int> filterRows(const NoteTable &table, const QVector<int> &order, const NoteFilter &filter, Totals *totals, QVector<int> room)
{
    // Every row written and the count advanced by its answer (no branch on an answer that cannot be
    // guessed), into the memory of a list no longer needed when there is one.
    QVector<int> out;
    if (room.isDetached())
        out = std::move(room);
    out.resize(order.size());
    int *at = out.data();
    qsizetype n = 0;
    qint64 cents = 0;
    for (int i : order) {
        const NoteRecord &r = table.records[i];
        const bool pass = filter.match(table, r);
        at[n] = i;
        n += pass;
        cents += pass ? r.valorCents : 0;
    }
    out.resize(n);
    if (totals)
        *totals = Totals{int(n), cents};
    return out;
}

Result<FilteredNotes> readFilteredNotes(db::Connection &conn, const NoteFilter &filter, const QString &storeRoot)
{
    auto loaded = loadNotes(conn, db::sql::notasEntrada(), storeRoot);
    if (!loaded)
        return loaded.error();
    FilteredNotes out;
    out.table = std::move(loaded.value());
    QVector<int> order(out.table.size());
    std::iota(order.begin(), order.end(), 0);
    out.rows = filterRows(out.table, order, filter, &out.totals);
    return out;
}

Totals totalsOf(const NoteTable &table, const QVector<int> &rows)
{
    Totals t;
    for (int i : rows) {
        ++t.quantidade;
        t.totalCents += table.records[i].valorCents;
    }
    return t;
}

} // namespace kesta::browsing
