/*
 * Turns each column of a NoteTable into one qint64 key per row, then sorts row indexes by those
 * keys. keys() builds a column's keys through computeKeys the first time they are asked for and
 * caches them in m_keys by field. Later sorts of that column reuse them until setTable or clear
 * empties the cache. Text columns become ranks: rankIds orders a column's distinct texts, while
 * rankViews orders the notes by the text each one holds. Numeric and date columns pass through
 * numbers, and nulls take kNullKey.
 */
#include "browsing/notesort.h"

#include "browsing/deadline.h"
#include "common/clock.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <numeric>
#include <vector>
#include <limits>

namespace kesta::browsing {

namespace {

// The smallest qint64 sits below every real key, so nulls lead an ascending sort and trail a
// descending one.
constexpr qint64 kNullKey = std::numeric_limits<qint64>::min();

// Rank of each note's text among the distinct texts of a column kept as ids (id 0, the empty
// text, is null).
SortKeys rankIds(const NoteTable &t, const TextList &list, qint32 NoteRecord::*id, bool names)
{
    // Only ids 1..size-1 are ranked, so slot 0 (the empty text) keeps kNullKey in rank below.
    QVector<int> byOrder(list.size() - 1);
    std::iota(byOrder.begin(), byOrder.end(), 1);
    if (names) {
        // Texts the case-insensitive collator calls equal fall back to plain QString order, which
        // keeps the ranking total. For example, "Ana" and "ANA" get distinct, adjacent ranks, with
        // "ANA" first.
        QCollator collator(QLocale(QLocale::Portuguese, QLocale::Brazil));
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::sort(byOrder.begin(), byOrder.end(), [&](int a, int b) {
            const int c = collator.compare(list.text(a), list.text(b));
            return c != 0 ? c < 0 : list.text(a) < list.text(b);
        });
    } else {
        std::sort(byOrder.begin(), byOrder.end(), [&](int a, int b) { return list.text(a) < list.text(b); });
    }
    // rank is indexed by id, so each note's key is a direct lookup. For example, with id 1 = "B"
    // and id 2 = "A", byOrder is [2, 1], which gives rank[2] = 0 and rank[1] = 1.
    QVector<qint64> rank(list.size(), kNullKey);
    for (int r = 0; r < byOrder.size(); ++r)
        rank[byOrder[r]] = r;
    SortKeys keys;
    qint64 *out = keys.grow(t.size());
    for (int i = 0; i < t.size(); ++i)
        out[i] = rank[t.records[i].*id];
    return keys;
}

// Rank of each note's text for the texts every note has its own of (key, protocol): the notes
// sorted by text once, equal texts equal ranks, empty null.
template <typename Get>
SortKeys rankViews(const NoteTable &t, Get get)
{
    // All rows are sorted once by their own text, then walked in that order to hand out dense
    // ranks.
    QVector<int> byOrder(t.size());
    std::iota(byOrder.begin(), byOrder.end(), 0);
    std::sort(byOrder.begin(), byOrder.end(), [&](int a, int b) { return get(t.records[a]) < get(t.records[b]); });
    SortKeys keys;
    keys.resize(t.size());
    qint64 rank = -1;
    for (int k = 0; k < byOrder.size(); ++k) {
        const QAnyStringView text = get(t.records[byOrder[k]]);
        // The rank only advances when the text differs from the previous one in sorted order, so
        // equal texts share a rank. For example, the texts "b", "a", "b" give the keys 1, 0, 1.
        if (k == 0 || text != get(t.records[byOrder[k - 1]]))
            ++rank;
        // Empty texts sort first and use up rank 0, but they are stored as kNullKey. The first
        // non-empty text then gets rank 1.
        keys[byOrder[k]] = text.isEmpty() ? kNullKey : rank;
    }
    return keys;
}

// The getter's value becomes the key as it is, so each caller decides how its nulls map to
// kNullKey.
template <typename Get>
SortKeys numbers(const NoteTable &t, Get get)
{
    SortKeys keys;
    qint64 *out = keys.grow(t.size());
    for (int i = 0; i < t.size(); ++i)
        out[i] = get(t.records[i]);
    return keys;
}

qint64 day(qint32 d)
{
    // The null-day marker becomes kNullKey, so missing dates sort with other nulls instead of by
    // the marker's value.
    return d == NoteRow::kNullDay ? kNullKey : d;
}

} // namespace

const SortKeys &NoteSorter::keys(NoteField field)
{
    // Each field is computed at most once per table; the result stays in m_keys until setTable or
    // clear.
    auto it = m_keys.find(int(field));
    if (it == m_keys.end())
        it = m_keys.insert(int(field), computeKeys(field));
    return it.value();
}

QVector<int> NoteSorter::sorted(NoteField field, Qt::SortOrder order, const QVector<int> *base)
{
    // Having no table, or an empty one, gives an empty order.
    const int n = m_table ? m_table->size() : 0;
    if (n == 0)
        return {};
    const SortKeys &k = keys(field);
    // Key and row side by side: the sort reads one array in order instead of the keys at random. The
    // array is block memory: on a million notes, 16 MB that would otherwise be handed out page by page.
    struct Item
    {
        qint64 key;
        qint32 row;
    };
    MappedArray<Item> items;
    Item *item = items.grow(n);
    for (int i = 0; i < n; ++i) {
        // base sets the starting order only when it holds exactly n rows; otherwise rows start as
        // 0..n-1. The stable sort keeps that starting order among equal keys.
        const int row = base && base->size() == n ? (*base)[i] : i;
        item[i] = {k[row], row};
    }
    // Descending uses > instead of reversing the ascending result, so ties keep their starting
    // order in both directions.
    if (order == Qt::AscendingOrder)
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.key < b.key; });
    else
        std::stable_sort(items.begin(), items.end(), [](const Item &a, const Item &b) { return a.key > b.key; });
    QVector<int> idx(n);
    for (int i = 0; i < n; ++i)
        idx[i] = items[i].row;
    return idx;
}

SortKeys NoteSorter::computeKeys(NoteField field) const
{
    const NoteTable &t = *m_table;
    switch (field) {
    case NoteField::XML:
        // 'N' is below 'S', so notes without XML sort before those with one.
        return numbers(t, [](const NoteRecord &r) { return qint64(r.xml ? 'S' : 'N'); });
    case NoteField::NR_NOTA:
        return rankViews(t, [&t](const NoteRecord &r) { return t.nrNota(r); });
    case NoteField::CPFCNPJ:
        return rankIds(t, t.cpfcnpjs2, &NoteRecord::cpfcnpj2Id, false); // by the text, none first
    case NoteField::RAZAO_SOCIAL:
        return rankIds(t, t.razao, &NoteRecord::razaoId, true);
    case NoteField::CPFCNPJ_CLIENTE:
        return rankIds(t, t.cpfcnpjsCliente2, &NoteRecord::cpfcnpjCliente2Id, false);
    case NoteField::NOME_CLIENTE:
        return rankIds(t, t.nomesCliente, &NoteRecord::nomeClienteId, true);
    case NoteField::DATA_EMISSAO:
        return numbers(t, [](const NoteRecord &r) { return r.emissao; });
    case NoteField::VALOR:
        // Amounts sort as integer cents. A null amount is kNullKey rather than 0, so it stays
        // apart from zero amounts.
        return numbers(t, [](const NoteRecord &r) { return r.valorNull ? kNullKey : r.valorCents; });
    case NoteField::DATA_ENTREGA:
        return numbers(t, [](const NoteRecord &r) { return day(r.entrega); });
    case NoteField::DATA_CONTABILIZACAO:
        return numbers(t, [](const NoteRecord &r) { return day(r.contabilizacao); });
    case NoteField::IE:
        return rankIds(t, t.ies, &NoteRecord::ieId, false);
    case NoteField::DATA_RECEBIMENTO:
        return numbers(t, [](const NoteRecord &r) { return r.recebimento; });
    case NoteField::PROTOCOLO:
        return rankViews(t, [&t](const NoteRecord &r) { return t.protocolo(r); });
    case NoteField::SITUACAO:
        return rankIds(t, t.situacoes, &NoteRecord::situacaoId, false);
    case NoteField::DOWNLOAD_XML:
        // A zero value counts as null here, as it does for tipoImportacao below.
        return numbers(t, [](const NoteRecord &r) { return r.downloadXml ? qint64(r.downloadXml) : kNullKey; });
    case NoteField::TIPO_IMPORTACAO:
        return numbers(t, [](const NoteRecord &r) { return r.tipoImportacao ? qint64(r.tipoImportacao) : kNullKey; });
    case NoteField::DATA_IMPORTACAO_XML:
        return numbers(t, [](const NoteRecord &r) { return day(r.importacaoXml); });
    case NoteField::DATA_MANIFESTACAO:
        return numbers(t, [](const NoteRecord &r) { return day(r.manifestacao); });
    case NoteField::TIPO_MANIFESTACAO:
        // Negative values mean no type of manifestation.
        return numbers(t, [](const NoteRecord &r) { return r.tipoManifestacao < 0 ? kNullKey : qint64(r.tipoManifestacao); });
    case NoteField::CHAVE:
        return rankViews(t, [&t](const NoteRecord &r) { return t.chave(r); });
    case NoteField::LOTE:
        return numbers(t, [](const NoteRecord &r) { return r.loteNull ? kNullKey : qint64(r.lote); });
    case NoteField::NSU:
        return numbers(t, [](const NoteRecord &r) { return r.nsu; });
    // This gives the same keys as CPFCNPJ, but they are cached separately under their own field.
    case NoteField::CPFCNPJ2:
        return rankIds(t, t.cpfcnpjs2, &NoteRecord::cpfcnpj2Id, false);
    case NoteField::CPFCNPJ_CLIENTE2:
        return rankIds(t, t.cpfcnpjsCliente2, &NoteRecord::cpfcnpjCliente2Id, false);
    case NoteField::PRAZO_MANIFESTACAO: {
        // Days left are counted from the Clock's today, read once per computation. Cached keys
        // keep that day's values until the cache is cleared.
        const QDate today = Clock::instance().today();
        return numbers(t, [&t, today](const NoteRecord &r) {
            const Deadline d = nextDeadline(r, t.situacao(r), today);
            return d.due ? qint64(d.daysLeft) : kNullKey;
        });
    }
    case NoteField::Count:
        break;
    }
    // Unhandled fields such as Count get a key array of the table's size and are not computed from
    // the records.
    SortKeys none;
    none.resize(t.size());
    return none;
}

} // namespace kesta::browsing
