#pragma once

#include "browsing/notefilter.h"
#include "browsing/notesort.h"
#include "ui/ordenaporcoluna.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStyledItemDelegate>

class QTableView;

namespace kesta::ui {

// One column of a note grid: the field, its title and its width (-1 for the grid's default).
struct NoteGridColumn
{
    browsing::NoteField field;
    QString title;
    int width = -1;
    Qt::Alignment titleAlignment = Qt::AlignLeft | Qt::AlignVCenter;
};

// The rows of a note list as a grid model: the loaded rows, the order of the current sort and the
// rows the last filter pass let through. Thin on purpose: filtering is NoteFilter's, sorting
// NoteSorter's; the model only maps grid rows to loaded rows and formats cells.
class NotesTableModel : public QAbstractTableModel, public SortableGridModel
{
    Q_OBJECT
public:
    // The row's XML flag, for the icon column.
    static constexpr int XmlRole = Qt::UserRole + 1;
    // The row's signature mark (empty for none), for the icon column.
    static constexpr int SignatureRole = Qt::UserRole + 2;

    explicit NotesTableModel(QVector<NoteGridColumn> columns, QObject *parent = nullptr);

    const QVector<NoteGridColumn> &columns() const { return m_columns; }
    int columnOf(browsing::NoteField field) const;

    // New rows (a reopening): the query's order, no sort, every row listed until the next pass.
    void setRows(browsing::NoteTable table);
    // A reading in batches: no rows (the title sort kept), then each batch as it comes (merged into the list's order, or
    // after the rows when the list has none; through the current filter; under a title sort, after
    // the sorted rows until the reading ends), then the end of the reading (the title sort applied
    // to every row, the room kept for growth given back).
    void startLoading();
    // The rows taken so far in the title sort's order (after a list read again under a sort).
    void sortAgain();
    // Returns the batch's room (see NoteTable::appendBatch).
    browsing::NoteBatch appendBatch(browsing::NoteBatch &&batch);
    void finishLoading();
    bool loading() const { return m_loading; }
    // Count and total of the listed rows (the last pass and the batches since).
    browsing::Totals listedTotals() const { return m_totals; }
    // The grid row of a key among the table's rows from `fromTableRow` on, -1 when not listed there.
    int rowOfKeyFrom(const QString &chave, int fromTableRow) const;
    const browsing::NoteTable &table() const { return m_table; }

    // The notes imported with a signature that does not hold, or none: the text of each one's mark
    // by db::SignatureMarkStore::noteId. Such a note's XML cell shows a warning sign and every cell
    // of its row the text as tool tip.
    void setSignatureMarks(QHash<QString, QString> marks);
    // The note's mark, empty when it has none.
    QString signatureMark(const browsing::NoteRecord &r) const;

    // A filter pass over the loaded rows; returns the count and total of the passing rows.
    browsing::Totals applyFilter(const browsing::NoteFilter &filter);
    // Lists every row (no filter).
    void showAll();

    // The note of a grid row with its texts; recordAt for the compact form.
    browsing::NoteRow rowAt(int row) const { return m_table.row(m_visible[row]); }
    const browsing::NoteRecord &recordAt(int row) const { return m_table.records[m_visible[row]]; }
    int tableIndex(int row) const { return m_visible[row]; }
    // The grid row of a key, -1 when it is not listed.
    int rowOfKey(const QString &chave) const;
    browsing::Totals totalsOfRows(const QVector<int> &gridRows) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // The text a cell shows.
    QString displayText(const browsing::NoteRecord &r, browsing::NoteField field) const;
    QString displayText(int row, browsing::NoteField field) const { return displayText(recordAt(row), field); }

    // SortableGridModel
    QString gridFieldName(int column) const override;
    bool gridFieldSortable(int column) const override;
    bool applyGridSort(int column, Qt::SortOrder order) override;
    void applyDefaultOrder() override;
    void setGridBoldColumn(int column) override;
    int gridRowId(int row) const override;
    int gridRowOfId(int id) const override;
    // The same for one note, without building the whole map after a filter pass.
    int findGridRowOfId(int id) const;

private:
    void refilter(browsing::Totals *totals = nullptr);
    void storeInListOrder();
    browsing::FilterColumns *filterColumns();
    void ensureGridRows() const;

    QVector<NoteGridColumn> m_columns;
    browsing::NoteTable m_table;
    QHash<QString, QString> m_signatureMarks;
    QDate m_today; // the day the deadlines are counted from (the load's)
    browsing::NoteSorter m_sorter;
    QVector<int> m_listOrder; // all rows in the list's own order (the query's)
public:
    struct ListKey
    {
        qint64 emissao;
        bool cpfcnpjNull;
        CpfCnpj cpfcnpj;
        int row;        // of the table
    };

private:
    std::vector<ListKey> m_listKeys; // while reading an ordered list: m_listOrder's rows with their keys
    std::vector<ListKey> m_batchKeys, m_spareKeys; // the merge's room, kept from batch to batch
    QVector<int> m_spareOrder;
    QVector<int> m_order;   // all rows in the order of the current sort
    QVector<int> m_visible; // grid row -> row of m_table
    QVector<int> m_spareVisible; // the list the last pass replaced: the next one writes over it
    mutable QVector<int> m_gridRow; // row of m_table -> grid row (-1 when filtered out); built when first asked after a pass
    mutable bool m_gridRowStale = false;
    browsing::FilterColumns m_filterColumns; // what a pass over the text boxes reads, once the reading has ended
    browsing::NoteFilter m_filter;
    bool m_filtered = false;
    browsing::Totals m_totals;
    bool m_loading = false;
    int m_sortColumn = -1; // the title sort, -1 for the list's order
    Qt::SortOrder m_sortOrder = Qt::AscendingOrder;
    int m_boldColumn = -1;
};

// Paints the XML column: the page icon for a note with its XML file, an empty square otherwise; a
// warning sign for a note with a signature mark.
class XmlIconDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    static const QPixmap &pageIcon();
};

// Applies the usual settings of a note grid: whole-row multi-selection, fixed-height rows, no
// in-place editing, the columns' widths, the icon column and the title-click sort.
void setupNoteGrid(QTableView *grid, NotesTableModel *model);

// The rows of a grid that are marked (selected), in grid order, each once.
QVector<int> markedRows(const QTableView *grid);
// Marks every row of a grid (Ctrl+A), keeping the current row where it is.
void selectAllRows(QTableView *grid);

} // namespace kesta::ui
