#include "browsing/notesort.h"

#include <QCollator>
#include <QLocale>

#include <algorithm>
#include <numeric>
#include <limits>

namespace kesta::browsing {

namespace {

constexpr qint64 kNullKey = std::numeric_limits<qint64>::min();

// Rank of each row's text among the distinct texts of the column.
template <typename Get>
QVector<qint64> rankTexts(const NoteTable &t, Get get, bool names)
{
    QHash<QString, int> ids;
    QStringList distinct;
    QVector<int> rowId(t.size());
    for (int i = 0; i < t.size(); ++i) {
        const QString &s = get(t.rows[i]);
        if (s.isEmpty()) {
            rowId[i] = -1;
            continue;
        }
        auto it = ids.constFind(s);
        if (it == ids.constEnd()) {
            it = ids.insert(s, int(distinct.size()));
            distinct.append(s);
        }
        rowId[i] = it.value();
    }
    QVector<int> byOrder(distinct.size());
    std::iota(byOrder.begin(), byOrder.end(), 0);
    if (names) {
        QCollator collator(QLocale(QLocale::Portuguese, QLocale::Brazil));
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        std::sort(byOrder.begin(), byOrder.end(), [&](int a, int b) {
            const int c = collator.compare(distinct[a], distinct[b]);
            return c != 0 ? c < 0 : distinct[a] < distinct[b];
        });
    } else {
        std::sort(byOrder.begin(), byOrder.end(), [&](int a, int b) { return distinct[a] < distinct[b]; });
    }
    QVector<qint64> rank(distinct.size());
    for (int r = 0; r < byOrder.size(); ++r)
        rank[byOrder[r]] = r;
    QVector<qint64> keys(t.size());
    for (int i = 0; i < t.size(); ++i)
        keys[i] = rowId[i] < 0 ? kNullKey : rank[rowId[i]];
    return keys;
}

template <typename Get>
QVector<qint64> numbers(const NoteTable &t, Get get)
{
    QVector<qint64> keys(t.size());
    for (int i = 0; i < t.size(); ++i)
        keys[i] = get(t.rows[i]);
    return keys;
}

qint64 day(qint32 d)
{
    return d == NoteRow::kNullDay ? kNullKey : d;
}

} // namespace

const QVector<qint64> &NoteSorter::keys(NoteField field)
{
    auto it = m_keys.find(int(field));
    if (it == m_keys.end())
        it = m_keys.insert(int(field), computeKeys(field));
    return it.value();
}

QVector<int> NoteSorter::sorted(NoteField field, Qt::SortOrder order)
{
    QVector<int> idx(m_table ? m_table->size() : 0);
    std::iota(idx.begin(), idx.end(), 0);
    if (idx.isEmpty())
        return idx;
    const QVector<qint64> &k = keys(field);
    if (order == Qt::AscendingOrder)
        std::stable_sort(idx.begin(), idx.end(), [&k](int a, int b) { return k[a] < k[b]; });
    else
        std::stable_sort(idx.begin(), idx.end(), [&k](int a, int b) { return k[a] > k[b]; });
    return idx;
}

QVector<qint64> NoteSorter::computeKeys(NoteField field) const
{
    const NoteTable &t = *m_table;
    switch (field) {
    case NoteField::XML:
        return numbers(t, [](const NoteRow &r) { return qint64(r.xml ? 'S' : 'N'); });
    case NoteField::NR_NOTA:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.nrNota; }, false);
    case NoteField::CPFCNPJ:
        return numbers(t, [](const NoteRow &r) { return r.cpfcnpjNull ? kNullKey : r.cpfcnpj; });
    case NoteField::RAZAO_SOCIAL:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.razaoSocial; }, true);
    case NoteField::CPFCNPJ_CLIENTE:
        return numbers(t, [](const NoteRow &r) { return r.cpfcnpjCliente; });
    case NoteField::NOME_CLIENTE:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.nomeCliente; }, true);
    case NoteField::DATA_EMISSAO:
        return numbers(t, [](const NoteRow &r) { return r.emissao; });
    case NoteField::VALOR:
        return numbers(t, [](const NoteRow &r) { return r.valorNull ? kNullKey : r.valorCents; });
    case NoteField::DATA_ENTREGA:
        return numbers(t, [](const NoteRow &r) { return day(r.entrega); });
    case NoteField::DATA_CONTABILIZACAO:
        return numbers(t, [](const NoteRow &r) { return day(r.contabilizacao); });
    case NoteField::IE:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.ie; }, false);
    case NoteField::DATA_RECEBIMENTO:
        return numbers(t, [](const NoteRow &r) { return r.recebimento; });
    case NoteField::PROTOCOLO:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.protocolo; }, false);
    case NoteField::SITUACAO:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.situacao; }, false);
    case NoteField::DOWNLOAD_XML:
        return numbers(t, [](const NoteRow &r) { return r.downloadXml ? qint64(r.downloadXml) : kNullKey; });
    case NoteField::TIPO_IMPORTACAO:
        return numbers(t, [](const NoteRow &r) { return r.tipoImportacao ? qint64(r.tipoImportacao) : kNullKey; });
    case NoteField::DATA_IMPORTACAO_XML:
        return numbers(t, [](const NoteRow &r) { return day(r.importacaoXml); });
    case NoteField::DATA_MANIFESTACAO:
        return numbers(t, [](const NoteRow &r) { return day(r.manifestacao); });
    case NoteField::TIPO_MANIFESTACAO:
        return numbers(t, [](const NoteRow &r) { return r.tipoManifestacao < 0 ? kNullKey : qint64(r.tipoManifestacao); });
    case NoteField::CHAVE:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.chave; }, false);
    case NoteField::LOTE:
        return numbers(t, [](const NoteRow &r) { return r.loteNull ? kNullKey : qint64(r.lote); });
    case NoteField::NSU:
        return numbers(t, [](const NoteRow &r) { return r.nsu; });
    case NoteField::CPFCNPJ2:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.cpfcnpj2; }, false);
    case NoteField::CPFCNPJ_CLIENTE2:
        return rankTexts(t, [](const NoteRow &r) -> const QString & { return r.cpfcnpjCliente2; }, false);
    case NoteField::Count:
        break;
    }
    return QVector<qint64>(t.size(), 0);
}

} // namespace kesta::browsing
