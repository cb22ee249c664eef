/*
 * The table model behind the note grids keeps a NoteTable and several index vectors over its rows.
 * m_listOrder is the list's own order, m_order is the order shown (the list's or a title sort),
 * m_visible holds the rows of m_order that pass the filter, and m_gridRow maps each table row back
 * to its grid row, or -1, rebuilt lazily when marked stale. A reading runs startLoading(), then
 * appendBatch() once per batch, then finishLoading(), which moves the records into list order and
 * sorts again. The file also holds the delegate that draws the XML column and helpers that set up
 * a grid and read or set its selection.
 */
#include "ui/notestablemodel.h"

#include "browsing/deadline.h"
#include "common/clock.h"

#include <QColor>

#include "common/cpfcnpj.h"
#include "common/formats.h"
#include "database/signaturemarks.h"

#include <QApplication>
#include <QFont>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPalette>
#include <QTableView>

#include <algorithm>
#include <limits>
#include <numeric>

namespace kesta::ui {

using browsing::NoteField;
using browsing::NoteRow;

NotesTableModel::NotesTableModel(QVector<NoteGridColumn> columns, QObject *parent)
    : QAbstractTableModel(parent)
    , m_columns(std::move(columns))
{
}

// Linear search over the configured columns; -1 when the field is not one of them.
int NotesTableModel::columnOf(NoteField field) const
{
    for (int i = 0; i < m_columns.size(); ++i) {
        if (m_columns[i].field == field)
            return i;
    }
    return -1;
}

// Takes a whole table at once: every order becomes the identity 0..n-1, nothing is filtered, the
// totals cover every row and the title sort is dropped.
void NotesTableModel::setRows(browsing::NoteTable table)
{
    beginResetModel();
    m_table = std::move(table);
    // Today's date is fixed here, so the deadline column counts its days from the moment the rows
    // were set.
    m_today = Clock::instance().today();
    // The sorter is given a pointer to m_table, so it reads the table held by this model.
    m_sorter.setTable(&m_table);
    m_listOrder.resize(m_table.size());
    std::iota(m_listOrder.begin(), m_listOrder.end(), 0);
    // Keys are only built while ordered batches arrive, so a fresh table starts without any.
    m_listKeys = {};
    m_order = m_listOrder;
    m_visible = m_order;
    m_gridRow = m_order;
    // With identity orders, table row i is grid row i, so the map is already right and not stale.
    m_gridRowStale = false;
    m_filterColumns.clear();
    m_filtered = false;
    m_loading = false;
    m_totals = browsing::totalsOf(m_table, m_visible);
    m_sortColumn = -1;
    clearGridSort();
    endResetModel();
}

void NotesTableModel::startLoading()
{
    // The list read again keeps its title sort (the rows take its order as they come, sortAgain()).
    const int sortColumn = m_sortColumn;
    const Qt::SortOrder sortOrder = m_sortOrder;
    const GridSortState sortState = gridSortState();
    // setRows() clears the sort column and the grid sort state, which is why both were saved above
    // and are restored below.
    setRows({});
    // While loading, filterColumns() returns nullptr so no column cache is built for a table that
    // keeps growing.
    m_loading = true;
    if (sortColumn >= 0) {
        m_sortColumn = sortColumn;
        m_sortOrder = sortOrder;
        gridSortState() = sortState;
        setGridBoldColumn(sortColumn);
    }
}

void NotesTableModel::sortAgain()
{
    // Only a title sort is applied again; in list order the rows are already placed.
    if (m_sortColumn >= 0)
        applyGridSort(m_sortColumn, m_sortOrder);
}

namespace {

// The row number rides along in the key so the merged keys yield the list order directly; keyLess
// never compares it.
NotesTableModel::ListKey listKeyOf(const browsing::NoteRecord &r, int row)
{
    return {r.emissao, r.cpfcnpjNull, r.cpfcnpj, row};
}

// The list's order on keys (browsing::listLess); std::merge keeps the listed rows first among equals.
bool keyLess(const NotesTableModel::ListKey &a, const NotesTableModel::ListKey &b)
{
    // Newer emissions come first: a larger emissao is the smaller key.
    if (a.emissao != b.emissao)
        return a.emissao > b.emissao;
    // A null cpfcnpj sorts before any non-null one, and two nulls compare equal.
    if (a.cpfcnpjNull || b.cpfcnpjNull)
        return a.cpfcnpjNull && !b.cpfcnpjNull;
    return a.cpfcnpj < b.cpfcnpj;
}

} // namespace

// Adds a batch to the table and places its rows in every order; returns the batch handed back by
// m_table.appendBatch(). Example: with 100 rows stored and a batch of 3, added is {100, 101, 102}.
browsing::NoteBatch NotesTableModel::appendBatch(browsing::NoteBatch &&batch)
{
    const int from = m_table.size();
    const bool ordered = batch.ordered;
    browsing::NoteBatch room;
    room = m_table.appendBatch(std::move(batch));
    const int to = m_table.size();
    // An empty batch changes no order and emits no signal.
    if (to == from)
        return room;
    // The sorter's and the filter's caches describe the old row count, so both are dropped.
    m_sorter.clear();
    m_filterColumns.clear();
    const int count = to - from;
    QVector<int> added(count);
    std::iota(added.begin(), added.end(), from);

    // The list's order: the new rows (in that order among themselves) merged into the listed ones,
    // the rows already listed first among equals (as a stable sort places them). The keys are kept
    // beside the order while reading, so that merging walks two arrays instead of the notes.
    bool after = true; // every new row comes after the listed ones
    if (!ordered) {
        m_listOrder += added;
    } else {
        m_batchKeys.resize(size_t(count));
        for (int k = 0; k < count; ++k)
            m_batchKeys[size_t(k)] = listKeyOf(m_table.records[from + k], from + k);
        // Only the batch's first key is compared with the last listed key, as an ordered batch is
        // sorted within itself. Example: last listed emission 10, first new emission 9: 9 is not
        // less (newer first), so the batch is appended as is.
        after = m_listKeys.empty() || !keyLess(m_batchKeys.front(), m_listKeys.back());
        if (after) {
            m_listOrder += added;
            m_listKeys.insert(m_listKeys.end(), m_batchKeys.begin(), m_batchKeys.end());
        } else {
            // Merged into the spare arrays, which then change places with the listed ones (new
            // memory costs more than writing over memory already in use).
            m_spareKeys.resize(m_listKeys.size() + size_t(count));
            // std::merge takes from the first range among equals, which keeps the listed rows
            // ahead of new ones with the same key.
            std::merge(m_listKeys.cbegin(), m_listKeys.cend(), m_batchKeys.cbegin(), m_batchKeys.cend(), m_spareKeys.begin(), keyLess);
            m_listKeys.swap(m_spareKeys);
            m_spareOrder.resize(qsizetype(m_listKeys.size()));
            // The merged order is read back out of the keys' row numbers.
            std::transform(m_listKeys.cbegin(), m_listKeys.cend(), m_spareOrder.begin(), [](const ListKey &k) { return k.row; });
            m_listOrder.swap(m_spareOrder);
        }
    }
    // Under a title sort the new rows wait after the sorted ones until the reading ends.
    const bool inListOrder = m_sortColumn < 0;
    if (inListOrder)
        m_order = m_listOrder;
    else
        m_order += added;

    // With no filter every new row passes; with one, filterRows() returns the passing rows and
    // their totals in one pass.
    QVector<int> passing = added;
    browsing::Totals totals;
    if (m_filtered)
        passing = browsing::filterRows(m_table, added, m_filter, &totals);
    else
        totals = browsing::totalsOf(m_table, added);
    // Totals grow by the new rows only; the old rows' totals still hold.
    m_totals.quantidade += totals.quantidade;
    m_totals.totalCents += totals.totalCents;
    // The map is brought up to date for the old rows first; then the new rows start at -1 (not
    // shown).
    ensureGridRows();
    m_gridRow.resize(to, -1);
    if (passing.isEmpty())
        return room;
    const int oldCount = int(m_visible.size());
    // New rows can go at the bottom when a title sort keeps them after the sorted ones, when they
    // all sort after the listed ones, or when the grid was empty. Example: 50 rows shown and 3
    // passing become grid rows 50 to 52.
    if (!inListOrder || after || oldCount == 0) {
        beginInsertRows({}, oldCount, oldCount + int(passing.size()) - 1);
        m_visible += passing;
        for (int i = oldCount; i < m_visible.size(); ++i)
            m_gridRow[m_visible[i]] = i;
        endInsertRows();
        return room;
    }
    // Rows among the listed ones: the grid keeps its current row and marks on the same notes.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Each persistent index is remembered by its table row, so it can be moved to that note's new
    // grid row.
    const QModelIndexList before = persistentIndexList();
    QVector<int> tableRows;
    tableRows.reserve(before.size());
    for (const QModelIndex &i : before)
        tableRows.append(m_visible[i.row()]);
    if (!m_filtered) {
        // Unfiltered, every listed row is shown, so the view is the whole list order.
        m_visible = m_listOrder;
    } else {
        // The listed rows are those with a grid row; the new ones that pass are marked the same way.
        for (int r : passing)
            m_gridRow[r] = 0;
        QVector<int> visible;
        visible.reserve(oldCount + passing.size());
        for (int r : m_listOrder) {
            if (m_gridRow[r] >= 0)
                visible.append(r);
        }
        m_visible = std::move(visible);
    }
    // The grid rows change in this pass, so the map is rebuilt for every shown row.
    for (int i = 0; i < m_visible.size(); ++i)
        m_gridRow[m_visible[i]] = i;
    QModelIndexList afterIndexes;
    afterIndexes.reserve(before.size());
    // Same note, same column, at its new grid row.
    for (int k = 0; k < before.size(); ++k)
        afterIndexes.append(index(m_gridRow[tableRows[k]], before[k].column()));
    changePersistentIndexList(before, afterIndexes);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    return room;
}

void NotesTableModel::finishLoading()
{
    m_loading = false;
    // The room kept for growth stays: what was never written to takes no memory.
    m_listKeys = {};
    m_batchKeys = {};
    m_spareKeys = {};
    m_spareOrder = {};
    // Moving the records comes first so the sort then reads them in storage order; new rows
    // waiting at the end of a title sort are placed by it.
    storeInListOrder();
    if (m_sortColumn >= 0)
        applyGridSort(m_sortColumn, m_sortOrder);
}

void NotesTableModel::storeInListOrder()
{
    // Batches arrive in the reading's order and are merged into the list's: the notes are then put in
    // the list's order where they are stored, so that a filter pass or a sort reads them one after
    // another instead of all over the table (which on a million notes cost more than the tests).
    // The grid shows the same notes in the same rows; only the rows of the table change.
    const qsizetype n = m_listOrder.size();
    // When the batches arrived already in list order nothing needs to move.
    bool inOrder = true;
    for (qsizetype i = 0; inOrder && i < n; ++i)
        inOrder = m_listOrder[i] == i;
    if (inOrder)
        return;
    // Example: list order {2, 0, 1} gives now[2]=0, now[0]=1, now[1]=2: old row 2 becomes row 0.
    std::vector<int> now(static_cast<size_t>(n)); // old row -> new row
    for (qsizetype i = 0; i < n; ++i)
        now[size_t(m_listOrder[i])] = int(i);
    // placeRecords() is given, for each new position i, the old row listOrder[i]; a copy is taken
    // because m_listOrder is renumbered right after.
    const QVector<int> listOrder = m_listOrder;
    browsing::placeRecords(m_table.records, [&listOrder](qsizetype i) { return qsizetype(listOrder[i]); });
    const auto renumber = [&now](QVector<int> &rows) {
        for (int &r : rows)
            r = now[size_t(r)];
    };
    std::iota(m_listOrder.begin(), m_listOrder.end(), 0);
    // With no title sort the shown order is the list order, now the identity.
    if (m_sortColumn < 0)
        m_order = m_listOrder;
    else
        renumber(m_order);
    // A filtered or sorted view keeps its own order and only takes the new numbers; otherwise it
    // equals m_order.
    if (m_filtered || m_sortColumn >= 0)
        renumber(m_visible);
    else
        m_visible = m_order;
    // The spare buffer and the caches name old row numbers, and the grid-row map must be rebuilt.
    m_spareVisible = {};
    m_sorter.clear();
    m_filterColumns.clear();
    m_gridRowStale = true;
}

browsing::Totals NotesTableModel::applyFilter(const browsing::NoteFilter &filter)
{
    // Typing that narrows the last filter searches only what it let through.
    const bool narrower = m_filtered && filter.narrows(m_filter);
    m_filter = filter;
    m_filtered = true;
    browsing::Totals totals;
    beginResetModel();
    if (narrower) {
        // The narrower pass reads only the rows shown now, writing into the spare buffer; the old
        // visible list then becomes the spare, so the two buffers trade places instead of
        // allocating.
        QVector<int> next = browsing::filterRows(m_table, m_visible, m_filter, &totals, std::move(m_spareVisible), filterColumns());
        m_spareVisible = std::move(m_visible);
        m_visible = std::move(next);
        m_gridRowStale = true;
    } else {
        // A filter that is not narrower reads every row of the current order.
        refilter(&totals);
    }
    m_totals = totals;
    endResetModel();
    return totals;
}

void NotesTableModel::showAll()
{
    beginResetModel();
    m_filtered = false;
    refilter();
    // Totals over every row, since nothing is filtered now.
    m_totals = browsing::totalsOf(m_table, m_visible);
    endResetModel();
}

void NotesTableModel::refilter(browsing::Totals *totals)
{
    // The totals come out of the same pass over the rows.
    if (m_filtered) {
        // Filtering walks m_order, so the shown rows keep the current sort; the buffers trade
        // places as in applyFilter().
        QVector<int> next = browsing::filterRows(m_table, m_order, m_filter, totals, std::move(m_spareVisible), filterColumns());
        m_spareVisible = std::move(m_visible);
        m_visible = std::move(next);
    } else {
        m_visible = m_order;
    }
    // Unfiltered, the totals cost a pass of their own and are only computed when asked for.
    if (!m_filtered && totals)
        *totals = browsing::totalsOf(m_table, m_visible);
    m_gridRowStale = true;
}

browsing::FilterColumns *NotesTableModel::filterColumns()
{
    // While reading, the table grows batch by batch: the columns would be built again each time.
    return m_loading ? nullptr : &m_filterColumns;
}

// Builds the table-row to grid-row map on demand: rows not shown get -1. The map is sized to the
// table, so it also grows after appends.
void NotesTableModel::ensureGridRows() const
{
    if (!m_gridRowStale)
        return;
    m_gridRow.fill(-1, m_table.size());
    for (int i = 0; i < m_visible.size(); ++i)
        m_gridRow[m_visible[i]] = i;
    m_gridRowStale = false;
}

int NotesTableModel::findGridRowOfId(int id) const
{
    // While the map is stale one lookup is a linear search of the visible rows instead of a
    // rebuild over the whole table.
    if (!m_gridRowStale)
        return gridRowOfId(id);
    const auto it = std::find(m_visible.cbegin(), m_visible.cend(), id);
    return it == m_visible.cend() ? -1 : int(it - m_visible.cbegin());
}

// Searches table rows from fromTableRow on, in table order, and returns the grid row of the first
// shown note with that key; a negative start counts as 0.
int NotesTableModel::rowOfKeyFrom(const QString &chave, int fromTableRow) const
{
    ensureGridRows();
    for (int i = qMax(0, fromTableRow); i < m_table.size(); ++i) {
        if (m_gridRow[i] >= 0 && QAnyStringView::equal(m_table.chave(m_table.records[i]), chave))
            return m_gridRow[i];
    }
    return -1;
}

int NotesTableModel::rowOfKey(const QString &chave) const
{
    // Walks the grid's order, so it returns the first grid row holding the key.
    for (int i = 0; i < m_visible.size(); ++i) {
        if (QAnyStringView::equal(m_table.chave(m_table.records[m_visible[i]]), chave))
            return i;
    }
    return -1;
}

browsing::Totals NotesTableModel::totalsOfRows(const QVector<int> &gridRows) const
{
    QVector<int> rows;
    rows.reserve(gridRows.size());
    // Grid rows outside the shown range are skipped rather than failing.
    for (int r : gridRows) {
        if (r >= 0 && r < m_visible.size())
            rows.append(m_visible[r]);
    }
    return browsing::totalsOf(m_table, rows);
}

int NotesTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_visible.size());
}

int NotesTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

// Formats one field of a note for display; null values and dates come back as the formatters make
// them.
QString NotesTableModel::displayText(const browsing::NoteRecord &r, NoteField field) const
{
    switch (field) {
    case NoteField::XML:
        return r.xml ? QStringLiteral("S") : QStringLiteral("N");
    case NoteField::NR_NOTA:
        return m_table.nrNota(r).toString();
    case NoteField::CPFCNPJ:
        return r.cpfcnpjNull ? QString() : r.cpfcnpj.formatted();
    case NoteField::RAZAO_SOCIAL:
        return m_table.razaoSocial(r);
    case NoteField::CPFCNPJ_CLIENTE:
        return r.cpfcnpjCliente.formatted();
    case NoteField::NOME_CLIENTE:
        return m_table.nomeCliente(r);
    case NoteField::DATA_EMISSAO:
        return formats::dateTime(NoteRow::dateTimeOf(r.emissao));
    case NoteField::VALOR:
        return r.valorNull ? QString() : formats::decimal(Decimal::fromCents(r.valorCents));
    case NoteField::DATA_ENTREGA:
        return formats::date(NoteRow::dateOf(r.entrega));
    case NoteField::DATA_CONTABILIZACAO:
        return formats::date(NoteRow::dateOf(r.contabilizacao));
    case NoteField::IE:
        return m_table.ie(r);
    case NoteField::DATA_RECEBIMENTO:
        return formats::dateTime(NoteRow::dateTimeOf(r.recebimento));
    case NoteField::PROTOCOLO:
        return m_table.protocolo(r).toString();
    case NoteField::SITUACAO: {
        const QString &code = m_table.situacao(r);
        // Only code 3 gets a label; every other situation is shown as stored.
        return code.trimmed() == QLatin1String("3") ? QStringLiteral("3 - Cancelada") : code;
    }
    case NoteField::PRAZO_MANIFESTACAO: {
        const browsing::Deadline d = browsing::nextDeadline(r, m_table.situacao(r), m_today);
        // The days left appear only while a deadline is due; otherwise the cell is empty.
        return d.due ? formats::integer(d.daysLeft) : QString();
    }
    case NoteField::DOWNLOAD_XML:
        // These fields hold one character code, 0 meaning none.
        return r.downloadXml ? QString(QChar(r.downloadXml)) : QString();
    case NoteField::TIPO_IMPORTACAO:
        return r.tipoImportacao ? QString(QChar(r.tipoImportacao)) : QString();
    case NoteField::DATA_IMPORTACAO_XML:
        return formats::date(NoteRow::dateOf(r.importacaoXml));
    case NoteField::DATA_MANIFESTACAO:
        return formats::date(NoteRow::dateOf(r.manifestacao));
    case NoteField::TIPO_MANIFESTACAO:
        // A negative type means no manifestation.
        return r.tipoManifestacao < 0 ? QString() : formats::integer(r.tipoManifestacao);
    case NoteField::CHAVE:
        return m_table.chave(r).toString();
    case NoteField::LOTE:
        return r.loteNull ? QString() : formats::integer(r.lote);
    case NoteField::NSU:
        // kNullStamp marks a missing NSU.
        return r.nsu == NoteRow::kNullStamp ? QString() : formats::integer(r.nsu);
    case NoteField::CPFCNPJ2:
        return m_table.cpfcnpj2(r);
    case NoteField::CPFCNPJ_CLIENTE2:
        return m_table.cpfcnpjCliente2(r);
    case NoteField::Count:
        break;
    }
    return {};
}

QVariant NotesTableModel::data(const QModelIndex &index, int role) const
{
    // Indexes outside the current rows or columns yield no data.
    if (!index.isValid() || index.row() >= m_visible.size() || index.column() >= m_columns.size())
        return {};
    const browsing::NoteRecord &r = recordAt(index.row());
    const NoteField f = m_columns[index.column()].field;
    switch (role) {
    case Qt::DisplayRole:
        return displayText(r, f);
    case Qt::TextAlignmentRole:
        switch (f) {
        case NoteField::VALOR:
        case NoteField::TIPO_MANIFESTACAO:
        case NoteField::LOTE:
        case NoteField::NSU:
        case NoteField::PRAZO_MANIFESTACAO:
            return int(Qt::AlignRight | Qt::AlignVCenter);
        default:
            return int(Qt::AlignLeft | Qt::AlignVCenter);
        }
    case Qt::ForegroundRole:
        // A note cancelled by its issuer.
        if (m_table.situacao(r).trimmed() == QLatin1String("3"))
            return QColor(Qt::red);
        return {};
    case Qt::ToolTipRole:
        // On every column but the deadline's, a signature mark wins as the tooltip.
        if (f != NoteField::PRAZO_MANIFESTACAO) {
            if (QString mark = signatureMark(r); !mark.isEmpty())
                return mark;
        }
        if (f == NoteField::PRAZO_MANIFESTACAO) {
            const browsing::Deadline d = browsing::nextDeadline(r, m_table.situacao(r), m_today);
            // Example: a due deadline that is conclusive shows "Manifestação conclusiva até"
            // followed by the date it runs until.
            if (d.due)
                return QVariant(QString((d.conclusive ? QStringLiteral("Manifestação conclusiva até ") : QStringLiteral("Ciência da Emissão até "))
                                        + formats::date(d.until)));
        }
        return {};
    case XmlRole:
        return r.xml;
    case SignatureRole:
        return signatureMark(r);
    default:
        return {};
    }
}

// Marks can touch any row, so the whole visible range is reported changed.
void NotesTableModel::setSignatureMarks(QHash<QString, QString> marks)
{
    m_signatureMarks = std::move(marks);
    if (!m_visible.isEmpty())
        emit dataChanged(index(0, 0), index(int(m_visible.size()) - 1, int(m_columns.size()) - 1));
}

QString NotesTableModel::signatureMark(const browsing::NoteRecord &r) const
{
    // With no marks the note's lookup key is not built at all.
    if (m_signatureMarks.isEmpty())
        return {};
    return m_signatureMarks.value(db::SignatureMarkStore::noteId(r.cpfcnpjCliente, m_table.chave(r).toString()));
}

// Vertical headers and sections outside the columns fall back to the base class.
QVariant NotesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
        return QAbstractTableModel::headerData(section, orientation, role);
    const NoteGridColumn &c = m_columns[section];
    switch (role) {
    case Qt::DisplayRole:
        return c.title;
    case Qt::TextAlignmentRole:
        return int(c.titleAlignment);
    case Qt::FontRole:
        // The column of the title sort is shown in bold in the header.
        if (section == m_boldColumn) {
            QFont f = QApplication::font();
            f.setBold(true);
            return f;
        }
        return {};
    case Qt::ForegroundRole:
        // The XML title is written in the window colour so that it hardly shows.
        if (c.field == NoteField::XML)
            return QApplication::palette().color(QPalette::Window);
        return {};
    default:
        return {};
    }
}

QString NotesTableModel::gridFieldName(int column) const
{
    return column >= 0 && column < m_columns.size() ? browsing::fieldName(m_columns[column].field) : QString();
}

bool NotesTableModel::gridFieldSortable(int column) const
{
    // Every column of the note lists is a field of the query.
    return column >= 0 && column < m_columns.size();
}

// The sorter orders the table's rows by the column's field; refilter() then keeps the passing ones
// in that order. A column out of range changes nothing and returns false.
bool NotesTableModel::applyGridSort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= m_columns.size())
        return false;
    beginResetModel();
    m_order = m_sorter.sorted(m_columns[column].field, order, &m_listOrder);
    m_sortColumn = column;
    m_sortOrder = order;
    refilter();
    endResetModel();
    return true;
}

// Back to the list's order; the filter is applied again over it.
void NotesTableModel::applyDefaultOrder()
{
    beginResetModel();
    m_order = m_listOrder;
    m_sortColumn = -1;
    refilter();
    endResetModel();
}

void NotesTableModel::setGridBoldColumn(int column)
{
    // The header is only repainted when the bold column really changes.
    if (m_boldColumn == column)
        return;
    m_boldColumn = column;
    if (!m_columns.isEmpty())
        emit headerDataChanged(Qt::Horizontal, 0, int(m_columns.size()) - 1);
}

// Grid row to table row, -1 when out of range.
int NotesTableModel::gridRowId(int row) const
{
    return row >= 0 && row < m_visible.size() ? m_visible[row] : -1;
}

// Table row to grid row, rebuilding the map first when stale; -1 for rows not shown or out of
// range.
int NotesTableModel::gridRowOfId(int id) const
{
    ensureGridRows();
    return id >= 0 && id < m_gridRow.size() ? m_gridRow[id] : -1;
}

const QPixmap &XmlIconDelegate::pageIcon()
{
    // Drawn once into a function-local static and reused for every cell.
    static const QPixmap icon = [] {
        QPixmap pm(16, 16);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing, false);
        // A page with a folded corner and an orange "XML" band.
        const QPolygon page({QPoint(2, 0), QPoint(11, 0), QPoint(14, 3), QPoint(14, 15), QPoint(2, 15)});
        p.setPen(QColor(90, 90, 90));
        p.setBrush(Qt::white);
        p.drawPolygon(page);
        p.drawLine(11, 0, 11, 3);
        p.drawLine(11, 3, 14, 3);
        p.fillRect(QRect(0, 7, 16, 6), QColor(245, 130, 32));
        QFont f;
        f.setPixelSize(6);
        f.setBold(true);
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QRect(0, 7, 16, 6), Qt::AlignCenter, QStringLiteral("XML"));
        return pm;
    }();
    return icon;
}

// The cell's background and selection are drawn by the style with the text cleared, then an icon
// square of at most 16 pixels is centred vertically at the cell's left. Example: a 22-pixel row
// gives side 16 and a top offset of 3. A signature mark's warning icon takes the place of the XML
// icon.
void XmlIconDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.text.clear();
    const QWidget *w = option.widget;
    QStyle *style = w ? w->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, w);
    const int side = qMin(option.rect.height(), 16);
    const QRect square(option.rect.left() + 1, option.rect.top() + (option.rect.height() - side) / 2, side, side);
    if (!index.data(NotesTableModel::SignatureRole).toString().isEmpty())
        style->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, w).paint(painter, square);
    else if (index.data(NotesTableModel::XmlRole).toBool())
        painter->drawPixmap(square, pageIcon());
}

// Configures a grid for this model: whole-row extended selection, no editing, fixed row heights
// from the font, column widths scaled to the font and the icon delegate on the XML column.
void setupNoteGrid(QTableView *grid, NotesTableModel *model)
{
    grid->setModel(model);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->setWordWrap(false);
    grid->setTabKeyNavigation(false);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->verticalHeader()->hide();
    grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    grid->horizontalHeader()->setHighlightSections(false);
    // The widths are those of the original 8-point font (a digit 6 pixels wide): wider fonts widen them.
    const double scale = qMax(1.0, grid->fontMetrics().horizontalAdvance(QLatin1Char('0')) / 6.0);
    for (int i = 0; i < model->columns().size(); ++i) {
        const NoteGridColumn &c = model->columns()[i];
        if (c.width > 0)
            grid->setColumnWidth(i, c.field == browsing::NoteField::XML ? c.width : int(c.width * scale));
        if (c.field == browsing::NoteField::XML)
            grid->setItemDelegateForColumn(i, new XmlIconDelegate(grid));
    }
    installTitleSort(grid);
}

// Grid rows touched by any selection range, sorted and without duplicates, since ranges can
// overlap.
QVector<int> markedRows(const QTableView *grid)
{
    QVector<int> rows;
    for (const QItemSelectionRange &range : grid->selectionModel()->selection()) {
        for (int r = range.top(); r <= range.bottom(); ++r)
            rows.append(r);
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

void selectAllRows(QTableView *grid)
{
    const QAbstractItemModel *model = grid->model();
    const int rows = model->rowCount();
    // An empty grid has no range to select.
    if (rows == 0)
        return;
    const QModelIndex current = grid->currentIndex();
    grid->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(rows - 1, model->columnCount() - 1)),
                                   QItemSelectionModel::ClearAndSelect);
    if (current.isValid())
        grid->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
}

} // namespace kesta::ui
