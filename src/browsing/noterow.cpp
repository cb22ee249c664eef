#include "browsing/noterow.h"

#include "browsing/idmap.h"

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/xmlstorepath.h"
#include "database/connection.h"

#include "database/dmnota.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <array>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kesta::browsing {

namespace {

const std::array<const char *, size_t(NoteField::Count)> kFieldNames = {
    "XML",           "NR_NOTA",         "CPFCNPJ",          "RAZAO_SOCIAL",       "CPFCNPJ_CLIENTE",
    "NOME_CLIENTE",  "DATA_EMISSAO",    "VALOR",            "DATA_ENTREGA",       "DATA_CONTABILIZACAO",
    "IE",            "DATA_RECEBIMENTO", "PROTOCOLO",       "SITUACAO",           "DOWNLOAD_XML",
    "TIPO_IMPORTACAO", "DATA_IMPORTACAO_XML", "DATA_MANIFESTACAO", "TIPO_MANIFESTACAO", "CHAVE",
    "LOTE",          "NSU",             "CPFCNPJ2",         "CPFCNPJ_CLIENTE2",
    "PRAZO_MANIFESTACAO",
};

// The ids of one column's texts, found by the bytes the database gave or by the number the text
// is computed from, so that a text repeated over many notes is decoded once.
class Distinct
{
public:
    explicit Distinct(TextList &list) : m_list(list) {}

    qint32 byBytes(QByteArrayView bytes, bool trim)
    {
        const quint64 h = quint64(qHashBits(bytes.data(), size_t(bytes.size()), 0x5bd1e995)) | 1;
        quint32 slot;
        const qint32 found = m_byBytes.findIf(
            h, [&](qint32 entry) { return QByteArrayView(m_bytes).sliced(m_entries[entry].at, m_entries[entry].size) == bytes; }, &slot);
        if (found >= 0)
            return m_entries[found].id;
        QString text = QString::fromUtf8(bytes);
        if (trim)
            text = text.trimmed();
        const qint32 entry = qint32(m_entries.size());
        m_entries.push_back({qsizetype(m_bytes.size()), bytes.size(), m_list.intern(text)});
        m_bytes.append(bytes);
        m_byBytes.insert(slot, h, entry);
        return m_entries.back().id;
    }

    // A stored CPF/CNPJ text: its id, and the value it stands for (read once per distinct text).
    qint32 byCpfCnpj(QByteArrayView bytes, CpfCnpj *value)
    {
        const qint32 id = byBytes(bytes, true);
        if (size_t(id) >= m_values.size())
            m_values.resize(size_t(id) + 1, CpfCnpj::fromCode(-1));
        if (m_values[size_t(id)].code() == -1)
            m_values[size_t(id)] = CpfCnpj::fromStored(m_list.text(id));
        *value = m_values[size_t(id)];
        return id;
    }

private:
    struct Entry
    {
        qsizetype at;
        qsizetype size;
        qint32 id;
    };

    TextList &m_list;
    IdMap m_byBytes; // hash of the bytes -> entry
    std::vector<Entry> m_entries;
    QByteArray m_bytes;
    std::vector<CpfCnpj> m_values; // by id; code -1 while not read
};

// Turns the rows of a list query into the records of a table (columns found by name on the first row).
class RowReader
{
public:
    RowReader(NoteTable &table, bool joinRecipients);
    ~RowReader();
    // The recipients' names, for the join made here.
    Status readRecipients(db::Connection &conn);
    // Appends the row to table.records; false when it is not listed (its recipient is not registered).
    bool read(const db::RowView &v);
    // The row's DATA_EMISSAO as a stamp, before reading the rest.
    qint64 emission(const db::RowView &v);

private:
    void map(const db::RowView &v);
    int col(NoteField f) const { return m_at[size_t(f)]; }

    NoteTable &m_table;
    bool m_join;
    QHash<qint64, qint32> m_recipientIds; // by the recipient's code
    CpfCnpj m_lastRecipient; // notes of one recipient come together
    qint32 m_lastRecipientId = -1;
    Distinct m_razao, m_nomeCliente, m_cpf2, m_cpfCliente2, m_ie, m_situacao;
    std::array<int, size_t(NoteField::Count)> m_at;
    bool m_mapped = false;
};

struct ListPlan
{
    QString sql;
    bool joinRecipients = false;
    bool notasOrder = false;
};

bool isAscii(QByteArrayView b)
{
    for (char c : b) {
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

bool utf8Less(const QString &a, const QString &b)
{
    // Code point order, as the UTF-8 bytes compare (UTF-16 units differ from it above U+D7FF only).
    QStringView x(a), y(b);
    const qsizetype n = qMin(x.size(), y.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = x[i].unicode(), d = y[i].unicode();
        if (c == d)
            continue;
        const auto rank = [](char16_t u) { return u >= 0xD800 && u <= 0xDFFF ? u + 0x2000 : (u >= 0xE000 ? u - 0x800 : u); };
        return rank(c) < rank(d);
    }
    return x.size() < y.size();
}

QStringList sortedNames(QStringList names)
{
    std::sort(names.begin(), names.end(), utf8Less);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

QStringList usedNames(const TextList &list, const NoteRecords &records, qint32 NoteRecord::*id)
{
    std::vector<bool> used(size_t(list.size()), false);
    for (const NoteRecord &r : records)
        used[size_t(r.*id)] = true;
    QStringList names;
    for (int i = 1; i < list.size(); ++i) {
        if (used[size_t(i)] && !list.text(i).isEmpty())
            names << list.text(i);
    }
    return sortedNames(names);
}

char16_t flag(const db::RowView &r, int i)
{
    if (i < 0)
        return 0;
    const QByteArrayView b = r.utf8(i);
    if (b.isEmpty())
        return 0;
    if (uchar(b.front()) < 0x80)
        return char16_t(b.front());
    return QString::fromUtf8(b).at(0).unicode();
}

// The columns the lists read from NOTA; the recipient's name is joined by the loader.
const QString kListColumns = QStringLiteral(
    "SELECT N.CHAVE , N.NSU , N.CPFCNPJ , N.RAZAO_SOCIAL , N.IE , N.DATA_EMISSAO , N.VALOR , N.DATA_RECEBIMENTO , N.PROTOCOLO , N.SITUACAO , "
    "N.DATA_ENTREGA , N.DATA_CONTABILIZACAO , N.TIPO_IMPORTACAO , N.DOWNLOAD_XML , N.DATA_IMPORTACAO_XML , N.DATA_MANIFESTACAO , "
    "N.TIPO_MANIFESTACAO , N.LOTE , N.CPFCNPJ_CLIENTE "
    "FROM NOTA N ");

// What loadNotes runs for a list text.
struct Plan
{
    QString sql;
    bool joinRecipients = false; // NOME_CLIENTE joined here (inner join on CPFCNPJ_CLIENTE)
    bool notasOrder = false;     // ORDER BY DATA_EMISSAO DESC, CPFCNPJ made here
};

Plan planFor(const QString &sql)
{
    if (sql == db::sql::notasEntrada())
        return {kListColumns, true, true};
    const QString conciliacao = db::sql::conciliacao(QString());
    if (sql.startsWith(conciliacao)) {
        const QStringView where = QStringView(sql).mid(conciliacao.size());
        // The conditions must be on the note alone (they are: the mode's date is null or not).
        if (!where.contains(QLatin1String("C.")) && !where.contains(QLatin1String("NOME")))
            return {kListColumns + where.toString(), true, false};
    }
    return {};
}

} // namespace

bool listLess(const NoteRecord &a, const NoteRecord &b)
{
    if (a.emissao != b.emissao)
        return a.emissao > b.emissao;
    // Nulls first, as the database places them; a CPF against a CNPJ by their texts.
    if (a.cpfcnpjNull || b.cpfcnpjNull)
        return a.cpfcnpjNull && !b.cpfcnpjNull;
    return a.cpfcnpj < b.cpfcnpj;
}

void sortLikeNotas(NoteRecords &records)
{
    struct Key
    {
        qint64 emissao;
        qint64 cpfcnpj; // the code; the smallest number for none
        qint32 index;
    };
    // The loaders sort batch after batch: the keys' room is kept for the thread's next batch.
    thread_local std::vector<Key> keys;
    keys.clear();
    keys.reserve(size_t(records.size()));
    for (qint32 i = 0; i < records.size(); ++i) {
        const NoteRecord &r = records[i];
        keys.push_back({r.emissao, r.cpfcnpjNull ? std::numeric_limits<qint64>::min() : r.cpfcnpj.code(), i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key &a, const Key &b) {
        if (a.emissao != b.emissao)
            return a.emissao > b.emissao;
        // Codes of one kind order as their texts; a CPF against a CNPJ is compared by text (rare).
        if (a.cpfcnpj == b.cpfcnpj || a.cpfcnpj == std::numeric_limits<qint64>::min() || b.cpfcnpj == std::numeric_limits<qint64>::min()
            || (a.cpfcnpj >= CpfCnpj::kCpfBase) == (b.cpfcnpj >= CpfCnpj::kCpfBase))
            return a.cpfcnpj < b.cpfcnpj;
        return CpfCnpj::fromCode(a.cpfcnpj) < CpfCnpj::fromCode(b.cpfcnpj);
    });
    placeRecords(records, [](qsizetype i) { return qsizetype(keys[size_t(i)].index); });
}

void placeRecords(NoteRecords &records, const std::function<qsizetype(qsizetype)> &from)
{
    // Cycle by cycle, in place: no second copy of the notes.
    thread_local std::vector<bool> placed;
    placed.assign(size_t(records.size()), false);
    for (qsizetype start = 0; start < records.size(); ++start) {
        if (placed[size_t(start)] || from(start) == start) {
            placed[size_t(start)] = true;
            continue;
        }
        const NoteRecord first = records[start];
        qsizetype at = start;
        for (;;) {
            placed[size_t(at)] = true;
            const qsizetype source = from(at);
            if (source == start) {
                records[at] = first;
                break;
            }
            records[at] = records[source];
            at = source;
        }
    }
}

QString fieldName(NoteField f)
{
    return QLatin1String(kFieldNames[size_t(f)]);
}

bool fieldFromName(const QString &name, NoteField *out)
{
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
        if (name.compare(QLatin1String(kFieldNames[i]), Qt::CaseInsensitive) == 0) {
            *out = NoteField(i);
            return true;
        }
    }
    return false;
}

qint64 NoteRow::stampOf(const QDateTime &dt)
{
    if (!dt.isValid())
        return kNullStamp;
    return dt.date().toJulianDay() * 86400 + dt.time().msecsSinceStartOfDay() / 1000;
}

QDateTime NoteRow::dateTimeOf(qint64 stamp)
{
    if (stamp == kNullStamp)
        return {};
    const qint64 day = stamp >= 0 ? stamp / 86400 : (stamp - 86399) / 86400;
    return QDateTime(QDate::fromJulianDay(day), QTime::fromMSecsSinceStartOfDay(int(stamp - day * 86400) * 1000));
}

QString equivalentListSql(const QString &sql)
{
    return planFor(sql).sql;
}

TextList::TextList()
{
    intern(QString());
}

void TextList::appendDistinct(const QString &text)
{
    const qint32 id = qint32(m_text.size());
    m_text.append(text);
    m_upper.append(text.isEmpty() ? text : text.toUpper());
    m_ids.insert(text, id);
}

qint32 TextList::intern(const QString &text)
{
    auto it = m_ids.constFind(text);
    if (it != m_ids.constEnd())
        return *it;
    const qint32 id = qint32(m_text.size());
    m_text.append(text);
    m_upper.append(text.isEmpty() ? text : text.toUpper());
    m_ids.insert(text, id);
    return id;
}

qint32 NoteTable::appendChars(QStringView text, quint16 *length)
{
    const QStringView kept = text.left(kMaxText);
    const bool latin1 = std::all_of(kept.begin(), kept.end(), [](QChar c) { return c.unicode() <= 0xFF; });
    if (!latin1) {
        const qint32 at = qint32(m_wide.size());
        m_wide.append(kept);
        *length = quint16(kept.size()) | kWideText;
        return at;
    }
    const qint32 at = qint32(m_chars.size());
    char *out = m_chars.grow(kept.size());
    for (QChar c : kept)
        *out++ = char(c.unicode());
    *length = quint16(kept.size());
    return at;
}

qint32 NoteTable::appendLatin1(QByteArrayView latin1, quint16 *length)
{
    const qint32 at = qint32(m_chars.size());
    const QByteArrayView kept = latin1.first(qMin<qsizetype>(latin1.size(), kMaxText));
    m_chars.append(kept.data(), kept.size());
    *length = quint16(kept.size());
    return at;
}

void NoteTable::append(const NoteRow &row)
{
    NoteRecord r;
    static_cast<NoteValues &>(r) = row;
    r.chaveAt = appendChars(row.chave, &r.chaveLen);
    r.protocoloAt = appendChars(row.protocolo, &r.protocoloLen);
    r.razaoId = razao.intern(row.razaoSocial);
    r.nomeClienteId = nomesCliente.intern(row.nomeCliente);
    r.cpfcnpj2Id = cpfcnpjs2.intern(row.cpfcnpj2);
    r.cpfcnpjCliente2Id = cpfcnpjsCliente2.intern(row.cpfcnpjCliente2);
    r.ieId = ies.intern(row.ie);
    r.situacaoId = situacoes.intern(row.situacao);
    records.append(r);
}

NoteBatch NoteTable::appendBatch(NoteBatch &&batch)
{
    const qint32 base = qint32(m_chars.size());
    const qint32 wideBase = qint32(m_wide.size());
    if (m_chars.isEmpty())
        m_chars = std::move(batch.chars);
    else
        m_chars.append(batch.chars.constData(), batch.chars.size());
    m_wide.append(batch.wide);
    TextList *lists[6] = {&razao, &nomesCliente, &cpfcnpjs2, &cpfcnpjsCliente2, &ies, &situacoes};
    for (size_t i = 0; i < 6; ++i) {
        for (const QString &text : batch.texts[i])
            lists[i]->appendDistinct(text);
    }
    if (records.isEmpty() && base == 0 && wideBase == 0) {
        records = std::move(batch.records);
        return {};
    }
    NoteRecord *out = records.grow(batch.records.size());
    for (const NoteRecord &r : batch.records) {
        *out = r;
        out->chaveAt += (r.chaveLen & kWideText) ? wideBase : base;
        out->protocoloAt += (r.protocoloLen & kWideText) ? wideBase : base;
        ++out;
    }
    // The batch's room, for the reader to fill again (NoteLoader::recycle).
    NoteBatch room;
    room.records = std::move(batch.records);
    room.records.clear();
    room.chars = std::move(batch.chars);
    room.chars.clear();
    room.wide = std::move(batch.wide);
    room.wide.resize(0);
    return room;
}

void NoteTable::adoptRoom(NoteBatch &&spare)
{
    if (!records.isEmpty() || !m_chars.isEmpty() || !m_wide.isEmpty())
        return;
    records = std::move(spare.records);
    records.clear();
    m_chars = std::move(spare.chars);
    m_chars.clear();
}

NoteBatch NoteTable::takeBatch(std::array<int, 6> &marks)
{
    NoteBatch b;
    b.records = std::move(records);
    records = NoteRecords();
    b.chars = std::move(m_chars);
    m_chars = MappedArray<char>();
    b.wide = std::move(m_wide);
    m_wide = QString();
    const TextList *lists[6] = {&razao, &nomesCliente, &cpfcnpjs2, &cpfcnpjsCliente2, &ies, &situacoes};
    for (size_t i = 0; i < 6; ++i) {
        for (int id = marks[i]; id < lists[i]->size(); ++id)
            b.texts[i] << lists[i]->text(id);
        marks[i] = lists[i]->size();
    }
    return b;
}

void NoteTable::reserve(int notes)
{
    records.reserve(notes);
    m_chars.reserve(qsizetype(notes) * 64); // a key and a protocol, one byte a character
}

NoteRow NoteTable::row(int i) const
{
    const NoteRecord &r = records[i];
    NoteRow n;
    static_cast<NoteValues &>(n) = r;
    n.chave = chave(r).toString();
    n.nrNota = nrNota(r).toString();
    n.cpfcnpj2 = cpfcnpj2(r);
    n.cpfcnpjCliente2 = cpfcnpjCliente2(r);
    n.razaoSocial = razaoSocial(r);
    n.nomeCliente = nomeCliente(r);
    n.ie = ie(r);
    n.protocolo = protocolo(r).toString();
    n.situacao = situacao(r);
    return n;
}

QStringList NoteTable::issuerNames() const
{
    return usedNames(razao, records, &NoteRecord::razaoId);
}

QStringList NoteTable::recipientNames() const
{
    return usedNames(nomesCliente, records, &NoteRecord::nomeClienteId);
}

QStringList mergedNames(const QStringList &a, const QStringList &b)
{
    return sortedNames(a + b);
}

namespace {

RowReader::RowReader(NoteTable &table, bool joinRecipients)
    : m_table(table)
    , m_join(joinRecipients)
    , m_razao(table.razao)
    , m_nomeCliente(table.nomesCliente)
    , m_cpf2(table.cpfcnpjs2)
    , m_cpfCliente2(table.cpfcnpjsCliente2)
    , m_ie(table.ies)
    , m_situacao(table.situacoes)
{
    m_at.fill(-1);
}

RowReader::~RowReader() = default;

Status RowReader::readRecipients(db::Connection &conn)
{
    if (!m_join)
        return {};
    return conn.forEachRow(QStringLiteral("SELECT CPFCNPJ , NOME FROM EMITENTE_DESTINATARIO"), {}, [&](const db::RowView &v) {
        m_recipientIds.insert(CpfCnpj::fromStored(v.text(0)).code(), m_table.nomesCliente.intern(v.isNull(1) ? QString() : v.text(1)));
        return true;
    });
}

void RowReader::map(const db::RowView &v)
{
    if (m_mapped)
        return;
    for (int i = 0; i < v.count(); ++i) {
        NoteField f;
        if (fieldFromName(v.column(i).name, &f) && m_at[size_t(f)] < 0)
            m_at[size_t(f)] = i;
    }
    m_mapped = true;
}

qint64 RowReader::emission(const db::RowView &v)
{
    map(v);
    const int i = col(NoteField::DATA_EMISSAO);
    return i < 0 || v.isNull(i) ? NoteRow::kNullStamp : v.julianDay(i) * 86400 + v.msecsOfDay(i) / 1000;
}

bool RowReader::read(const db::RowView &v)
{
    map(v);
    const auto bytesOf = [&v](int i) { return i < 0 ? QByteArrayView() : v.utf8(i); };
    const auto isNull = [&v](int i) { return i < 0 || v.isNull(i); };
    const auto day = [&v, &isNull](int i) { return isNull(i) ? NoteRow::kNullDay : qint32(v.julianDay(i)); };
    const auto stamp = [&v, &isNull](int i) { return isNull(i) ? NoteRow::kNullStamp : v.julianDay(i) * 86400 + v.msecsOfDay(i) / 1000; };
    NoteTable &table = m_table;

    NoteRecord r;
    const int docCliente = col(NoteField::CPFCNPJ_CLIENTE);
    const bool clienteNull = isNull(docCliente);
    r.cpfcnpjCliente2Id = m_cpfCliente2.byCpfCnpj(clienteNull ? QByteArrayView() : bytesOf(docCliente), &r.cpfcnpjCliente);
    if (m_join) {
        // The inner join: a note whose recipient is not registered is not listed.
        if (clienteNull)
            return false;
        if (m_lastRecipientId < 0 || m_lastRecipient != r.cpfcnpjCliente) {
            auto it = m_recipientIds.constFind(r.cpfcnpjCliente.code());
            if (it == m_recipientIds.constEnd())
                return false;
            m_lastRecipient = r.cpfcnpjCliente;
            m_lastRecipientId = *it;
        }
        r.nomeClienteId = m_lastRecipientId;
    } else {
        r.nomeClienteId = m_nomeCliente.byBytes(bytesOf(col(NoteField::NOME_CLIENTE)), false);
    }

    const QByteArrayView key = bytesOf(col(NoteField::CHAVE));
    r.chaveAt = isAscii(key) ? table.appendLatin1(key, &r.chaveLen) : table.appendChars(QString::fromUtf8(key), &r.chaveLen);
    const QByteArrayView protocolo = bytesOf(col(NoteField::PROTOCOLO));
    r.protocoloAt = isAscii(protocolo) ? table.appendLatin1(protocolo, &r.protocoloLen) : table.appendChars(QString::fromUtf8(protocolo), &r.protocoloLen);

    // The stored texts are the padded forms the lists show (CPFCNPJ2, CPFCNPJ_CLIENTE2).
    const int doc = col(NoteField::CPFCNPJ);
    r.cpfcnpjNull = isNull(doc);
    r.cpfcnpj2Id = m_cpf2.byCpfCnpj(r.cpfcnpjNull ? QByteArrayView() : bytesOf(doc), &r.cpfcnpj);
    r.razaoId = m_razao.byBytes(bytesOf(col(NoteField::RAZAO_SOCIAL)), false);
    r.ieId = m_ie.byBytes(bytesOf(col(NoteField::IE)), false);
    r.situacaoId = m_situacao.byBytes(bytesOf(col(NoteField::SITUACAO)), true);

    const int nsu = col(NoteField::NSU);
    r.nsu = isNull(nsu) ? NoteRow::kNullStamp : v.int64(nsu);

    const int valor = col(NoteField::VALOR);
    r.valorNull = isNull(valor);
    if (!r.valorNull)
        r.valorCents = v.column(valor).type == db::FieldType::Double ? qRound64(v.real(valor) * 100) : v.decimal(valor).cents();

    r.emissao = stamp(col(NoteField::DATA_EMISSAO));
    r.recebimento = stamp(col(NoteField::DATA_RECEBIMENTO));
    r.entrega = day(col(NoteField::DATA_ENTREGA));
    r.contabilizacao = day(col(NoteField::DATA_CONTABILIZACAO));
    r.importacaoXml = day(col(NoteField::DATA_IMPORTACAO_XML));
    r.manifestacao = day(col(NoteField::DATA_MANIFESTACAO));

    const int lote = col(NoteField::LOTE);
    r.loteNull = isNull(lote);
    r.lote = r.loteNull ? 0 : qint32(v.int64(lote));
    const int tm = col(NoteField::TIPO_MANIFESTACAO);
    r.tipoManifestacao = isNull(tm) ? qint16(-1) : qint16(v.int64(tm));
    r.tipoImportacao = flag(v, col(NoteField::TIPO_IMPORTACAO));
    r.downloadXml = flag(v, col(NoteField::DOWNLOAD_XML));
    table.records.append(r);
    return true;
}

ListPlan listPlan(const QString &sql, ListQuery how)
{
    Plan plan = how == ListQuery::Equivalent ? planFor(sql) : Plan();
    if (plan.sql.isEmpty())
        plan = Plan{sql, false, false};
    return {plan.sql, plan.joinRecipients, plan.notasOrder};
}

} // namespace

Result<NoteTable> loadNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, ListQuery how)
{
    // The store is listed on a second thread while the database works.
    std::future<StoreListing> listing;
    if (!storeRoot.isEmpty())
        listing = std::async(std::launch::async, [storeRoot] { return listStore(storeRoot); });

    const ListPlan plan = listPlan(sql, how);
    NoteTable table;
    RowReader reader(table, plan.joinRecipients);
    Status s = reader.readRecipients(conn);
    if (s)
        s = conn.forEachRow(plan.sql, {}, [&](const db::RowView &v) {
            reader.read(v);
            return true;
        });
    if (!s)
        return s.error();
    if (plan.notasOrder)
        sortLikeNotas(table.records);
    if (listing.valid())
        markXmlFiles(table, listing.get());
    return table;
}

namespace {

// A query's rows fetched on the calling thread and read on a second one, so that the database's
// fetching and the making of notes overlap (on a million notes each takes seconds). Each fetched
// message is copied into blocks of rows handed over in order; `read` gets the rows in order and
// returns false to stop, which stops the fetching too.
Status fetchBeside(db::Connection &conn, const QString &sql, const std::function<bool(const db::RowView &)> &read)
{
    constexpr int kRows = 512;    // rows a block
    // Blocks at most, being filled, waiting or free: room for the rows fetched while the reading
    // thread cuts a batch (sorts it, checks its XML files: tens of milliseconds), so that the
    // fetching does not wait for it.
    constexpr int kBlocks = 64;
    // The blocks are slices of one array of block memory (huge pages where the system has them),
    // given back after the reading instead of staying in the allocator's free lists; a slice is
    // touched only when its block is first used.
    MappedArray<unsigned char> arena;
    size_t blockBytes = 0;
    struct Block
    {
        unsigned char *bytes = nullptr;
        int rows = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Block> full;
    std::vector<Block> spare;
    int made = 0;
    bool fetched = false;
    std::atomic<bool> stop{false};
    std::optional<db::CopiedRows> layout; // set before the first block is handed over
    std::exception_ptr failure;
    Block current;

    std::thread reading([&] {
        for (;;) {
            Block b;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return !full.empty() || fetched; });
                if (full.empty())
                    return;
                b = std::move(full.front());
                full.pop_front();
            }
            bool more = true;
            const qsizetype length = layout->messageLength();
            try {
                for (int r = 0; more && r < b.rows; ++r)
                    more = read(layout->view(b.bytes + r * length));
            } catch (...) {
                // Out of memory, say: the fetching stops and the calling thread gets it.
                failure = std::current_exception();
                more = false;
            }
            b.rows = 0;
            std::lock_guard<std::mutex> lock(mutex);
            spare.push_back(std::move(b));
            if (!more) {
                stop = true;
                full.clear();
            }
            changed.notify_all();
            if (!more)
                return;
        }
    });

    const auto handOver = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (stop)
            return false;
        full.push_back(std::move(current));
        changed.notify_all();
        changed.wait(lock, [&] { return stop || !spare.empty() || made < kBlocks; });
        if (stop)
            return false;
        if (!spare.empty()) {
            current = std::move(spare.back());
            spare.pop_back();
        } else {
            current = Block{arena.data() + size_t(made) * blockBytes, 0};
            ++made;
        }
        return true;
    };
    Status s;
    std::exception_ptr fetchFailure;
    try {
        s = conn.forEachRow(sql, {}, [&](const db::RowView &v) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            const QByteArrayView message = v.message();
            if (!layout) {
                blockBytes = size_t(kRows) * size_t(message.size());
                arena.grow(qsizetype(kBlocks * blockBytes));
                layout.emplace(v);
                made = 1;
                current.bytes = arena.data();
            }
            std::memcpy(current.bytes + size_t(current.rows) * size_t(message.size()), message.data(), size_t(message.size()));
            if (++current.rows == kRows)
                return handOver();
            return true;
        });
    } catch (...) {
        // A block the system could not map, say: what was fetched is still read, then it is rethrown.
        fetchFailure = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (current.rows > 0 && !stop)
            full.push_back(std::move(current));
        fetched = true;
        changed.notify_all();
    }
    reading.join();
    if (failure)
        std::rethrow_exception(failure);
    if (fetchFailure)
        std::rethrow_exception(fetchFailure);
    return s;
}

} // namespace

Status streamNotes(db::Connection &conn, const QString &sql, const QString &storeRoot, const StreamOptions &options,
                   const std::function<bool(NoteBatch &&)> &deliver, ListQuery how)
{
    const ListPlan plan = listPlan(sql, how);
    const int firstRows = qMax(1, options.firstRows);
    const int batchRows = qMax(1, options.batchRows);
    NoteTable table;
    std::array<int, 6> marks;
    marks.fill(1);
    RowReader reader(table, plan.joinRecipients);
    Status s = reader.readRecipients(conn);
    if (!s)
        return s;

    std::future<StoreListing> listing;
    std::optional<StoreListing> store;
    bool stopped = false;
    // Hands over what was read: sorted when the list has an order, its XML files marked.
    const auto cut = [&](bool oneByOne, bool last) {
        // The XML check before the sort, while the notes are in the order of their keys' characters.
        if (!storeRoot.isEmpty()) {
            if (oneByOne) {
                markXmlFilesOneByOne(table, storeRoot);
            } else {
                if (!store)
                    store = listing.valid() ? listing.get() : listStore(storeRoot);
                markXmlFiles(table, *store);
            }
        }
        if (plan.notasOrder)
            sortLikeNotas(table.records);
        NoteBatch b = table.takeBatch(marks);
        b.ordered = plan.notasOrder;
        b.last = last;
        stopped = !deliver(std::move(b));
        if (!last && !stopped) {
            // The room of a batch already taken in, when there is one: new memory costs more than
            // writing over memory in use.
            NoteBatch spare;
            if (options.spare && options.spare(&spare))
                table.adoptRoom(std::move(spare));
            table.reserve(batchRows + 1);
        }
        return !stopped;
    };

    // The notes list: its first rows through the emission index. Every note emitted after the last
    // of them is in, the notes emitted at that same instant come with the rest.
    bool skipNewer = false;
    qint64 threshold = 0;
    if (plan.notasOrder) {
        int fetched = 0;
        qint64 lastEmission = NoteRow::kNullStamp;
        s = conn.forEachRow(plan.sql + QStringLiteral("ORDER BY N.DATA_EMISSAO DESC ROWS ") + QString::number(firstRows), {},
                            [&](const db::RowView &v) {
                                ++fetched;
                                lastEmission = reader.emission(v);
                                reader.read(v);
                                return true;
                            });
        if (!s)
            return s;
        if (fetched < firstRows) {
            // That was every note.
            cut(true, true);
            return {};
        }
        if (lastEmission == NoteRow::kNullStamp) {
            // The first screen reaches notes without a date: the plain reading below has them all.
            table.records.clear();
        } else {
            skipNewer = true;
            threshold = lastEmission;
            table.records.erase(std::remove_if(table.records.begin(), table.records.end(), [threshold](const NoteRecord &r) { return r.emissao == threshold; }),
                                table.records.end());
        }
        if (!cut(true, false))
            return {};
    }

    // The store is listed on a second thread while the database works (after the first screen,
    // which it would only slow down).
    const auto listBeside = [&] {
        if (!storeRoot.isEmpty() && !listing.valid())
            listing = std::async(std::launch::async, [storeRoot] { return listStore(storeRoot); });
    };
    const auto listed = [&] {
        return storeRoot.isEmpty() || store || !listing.valid() || listing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    bool firstCut = plan.notasOrder;
    if (firstCut)
        listBeside();
    s = fetchBeside(conn, plan.sql, [&](const db::RowView &v) {
        if (skipNewer) {
            const qint64 e = reader.emission(v);
            if (e != NoteRow::kNullStamp && e > threshold)
                return true;
        }
        if (!reader.read(v))
            return true;
        if (!firstCut && table.records.size() >= firstRows) {
            firstCut = true;
            const bool more = cut(true, false);
            listBeside();
            return more;
        }
        // A batch waits for the store's listing (its XML check needs it) while the reading goes on;
        // the listing is looked at every 1,024 notes (asking a future is not free).
        if (table.records.size() >= batchRows && (table.records.size() - batchRows) % 1024 == 0 && listed())
            return cut(false, false);
        return true;
    });
    if (!s)
        return s;
    if (!stopped)
        cut(false, true);
    return {};
}

void markXmlFilesOneByOne(NoteTable &table, const QString &storeRoot)
{
    const QDir root(storeRoot);
    for (NoteRecord &r : table.records) {
        r.xml = false;
        const QString chave = table.chave(r).toString();
        if (!xmlstore::isAccessKey(chave))
            continue;
        const QString folder = xmlstore::issuerFolderName(table.razaoSocial(r), table.cpfcnpj2(r));
        r.xml = QFileInfo(root.filePath(folder + QLatin1Char('/') + chave + QLatin1String(".xml"))).isFile();
    }
}

namespace {

// A key's characters as three numbers (see PackedKey); false when a character is not a digit, or a
// letter (A..Z) outside the issuer's CNPJ.
template <typename Char>
bool packDigits(const Char *key, PackedKey *out)
{
    unsigned bad = 0;
    for (int i = 0; i < 44; ++i) {
        const unsigned c = unsigned(key[i]);
        const bool letterHere = i >= 6 && i < 18 && c - unsigned('A') <= 25;
        bad |= unsigned(c - unsigned('0') > 9 && !letterHere);
    }
    if (bad)
        return false;
    const auto digits = [key](int from, int to, quint64 v) {
        for (int i = from; i < to; ++i)
            v = v * 10 + quint64(key[i] - '0');
        return v;
    };
    quint64 cnpj = 0;
    for (int i = 6; i < 18; ++i) {
        const unsigned c = unsigned(key[i]);
        cnpj = cnpj * 36 + (c <= unsigned('9') ? c - unsigned('0') : c - unsigned('A') + 10);
    }
    out->high = cnpj;
    out->mid = digits(18, 30, digits(0, 6, 0));
    out->low = digits(30, 44, 0);
    return true;
}

} // namespace

bool packKey(QAnyStringView key, PackedKey *out)
{
    if (key.size() != 44)
        return false;
    return key.visit([out](auto view) {
        if constexpr (std::is_same_v<decltype(view), QStringView>)
            return packDigits(view.utf16(), out);
        else // Latin-1 or UTF-8: a digit is one byte in either, and any other byte is not one
            return packDigits(reinterpret_cast<const unsigned char *>(view.data()), out);
    });
}

quint64 StoreListing::hashOf(const PackedKey &key, qint32 folder)
{
    quint64 h = (key.high ^ 0x243F6A8885A308D3ull) * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ key.mid) * 0xC2B2AE3D27D4EB4Full;
    h = (h ^ (h >> 31) ^ key.low ^ (quint64(quint32(folder)) << 40)) * 0x165667B19E3779F9ull;
    return (h ^ (h >> 33)) | 1; // never 0
}

qint32 StoreListing::find(const PackedKey &key, qint32 folder, quint32 *slot) const
{
    return m_index.findIf(
        hashOf(key, folder), [&](qint32 entry) { return m_entries[size_t(entry)].folder == folder && m_entries[size_t(entry)].key == key; }, slot);
}

void StoreListing::add(const QString &folder, const std::vector<PackedKey> &keys)
{
    if (m_folderIds.contains(folder))
        return;
    const qint32 id = qint32(m_folderIds.size());
    m_folderIds.insert(folder, id);
    for (const PackedKey &k : keys) {
        quint32 slot;
        if (find(k, id, &slot) >= 0)
            continue;
        m_index.insert(slot, hashOf(k, id), qint32(m_entries.size()));
        m_entries.push_back({k, id});
    }
}

bool StoreListing::contains(int folderId, const PackedKey &key) const
{
    quint32 slot;
    return folderId >= 0 && find(key, folderId, &slot) >= 0;
}

bool StoreListing::contains(const QString &folder, QStringView key) const
{
    PackedKey k;
    return packKey(key, &k) && contains(folderId(folder), k);
}

StoreListing listStore(const QString &storeRoot)
{
    // Plain directory reads: no sorting, no file information beyond the entry's type.
    StoreListing out;
    const QByteArray root = QFile::encodeName(storeRoot);
    DIR *top = ::opendir(root.constData());
    if (!top)
        return out;
    // The entry's own type when the directory gives it; a link counts as what it points to.
    const auto isKind = [](int dirFd, const dirent *e, unsigned char kind, mode_t mode) {
        if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
            return e->d_type == kind;
        struct stat st;
        return ::fstatat(dirFd, e->d_name, &st, 0) == 0 && (st.st_mode & S_IFMT) == mode;
    };
    while (const dirent *e = ::readdir(top)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        if (!isKind(::dirfd(top), e, DT_DIR, S_IFDIR))
            continue;
        const int fd = ::openat(::dirfd(top), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            continue;
        DIR *sub = ::fdopendir(fd);
        if (!sub) {
            ::close(fd);
            continue;
        }
        std::vector<PackedKey> keys;
        while (const dirent *f = ::readdir(sub)) {
            PackedKey k;
            if (std::strlen(f->d_name) != 48 || std::memcmp(f->d_name + 44, ".xml", 4) != 0 || !packDigits(f->d_name, &k))
                continue;
            if (!isKind(fd, f, DT_REG, S_IFREG))
                continue;
            keys.push_back(k);
        }
        ::closedir(sub);
        out.add(QFile::decodeName(e->d_name), std::move(keys));
    }
    ::closedir(top);
    return out;
}

void markXmlFiles(NoteTable &table, const StoreListing &store)
{
    // The folder of each issuer (name and CPF/CNPJ) found once: by name id, the one CPF/CNPJ met
    // first under it, and the rare others beside.
    struct Folder
    {
        bool known = false;
        qint64 doc = 0;
        int id = -1;
    };
    std::vector<Folder> byName(size_t(table.razao.size()));
    QHash<QPair<qint32, qint64>, int> others;
    const auto folderOf = [&](const NoteRecord &r) { return store.folderId(xmlstore::issuerFolderName(table.razaoSocial(r), table.cpfcnpj2(r))); };
    for (NoteRecord &r : table.records) {
        r.xml = false;
        PackedKey k;
        if (!packKey(table.chave(r), &k))
            continue;
        const qint64 doc = r.cpfcnpjNull ? -1 : r.cpfcnpj.code();
        Folder &f = byName[size_t(r.razaoId)];
        int id;
        if (!f.known) {
            f = {true, doc, folderOf(r)};
            id = f.id;
        } else if (f.doc == doc) {
            id = f.id;
        } else {
            const QPair<qint32, qint64> issuer(r.razaoId, doc);
            auto it = others.constFind(issuer);
            if (it == others.constEnd())
                it = others.insert(issuer, folderOf(r));
            id = *it;
        }
        r.xml = store.contains(id, k);
    }
}

void markXmlFiles(NoteTable &table, const QString &storeRoot)
{
    markXmlFiles(table, listStore(storeRoot));
}

} // namespace kesta::browsing
