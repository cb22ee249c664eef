#pragma once

#include "browsing/noterow.h"

#include <QHash>

namespace kesta::browsing {

// A column's sort key of every note (block memory: a million notes' keys are 8 MB).
using SortKeys = MappedArray<qint64>;

// Sorts the rows of a note list by one column. Each column is reduced once to one integer key per
// row (texts by their rank among the column's distinct values, names in Portuguese alphabetical
// order), so a sort compares integers only. Nulls come first in ascending order. The keys live
// as long as the sorter; a new load needs a new sorter (or clear()).
class NoteSorter
{
public:
    explicit NoteSorter(const NoteTable *table = nullptr) : m_table(table) {}
    void setTable(const NoteTable *table)
    {
        m_table = table;
        m_keys.clear();
    }
    void clear() { m_keys.clear(); }

    // The row indexes 0..n-1 in the order of the column (stable: equal keys keep the query's order,
    // or the order of `base` when given: the list's order of a table filled by batches).
    QVector<int> sorted(NoteField field, Qt::SortOrder order, const QVector<int> *base = nullptr);
    const SortKeys &keys(NoteField field);

private:
    SortKeys computeKeys(NoteField field) const;

    const NoteTable *m_table = nullptr;
    QHash<int, SortKeys> m_keys;
};

} // namespace kesta::browsing
