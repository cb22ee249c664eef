#pragma once

#include <QHash>
#include <QString>
#include <QVector>

class QTableView;

namespace kesta::ui {

// The sort indexes a grid's model has built (by field name, with their direction) and the one in
// use. Reopening the rows clears it (clearGridSort), so a fresh list is in its query's order.
struct GridSortState
{
    QHash<QString, Qt::SortOrder> indexes;
    QString current; // a field name, "DEFAULT_ORDER" after a failed sort, empty for the query's order
};

// What a grid's model offers to the title-click sort. Every table model of the program over a
// list implements it.
class SortableGridModel
{
public:
    virtual ~SortableGridModel() = default;

    // The field behind a column.
    virtual QString gridFieldName(int column) const = 0;
    // False for calculated, lookup, aggregate, BLOB and memo fields: a click on them does nothing.
    virtual bool gridFieldSortable(int column) const = 0;
    // Reorders the rows by the column; false when the order cannot be built.
    virtual bool applyGridSort(int column, Qt::SortOrder order) = 0;
    // Back to the query's order.
    virtual void applyDefaultOrder() = 0;
    // The column whose title is shown bold (-1: none).
    virtual void setGridBoldColumn(int column) = 0;

    // Stable identities of the rows (so the marks survive a sort); -1 when the model has none.
    virtual int gridRowId(int row) const
    {
        Q_UNUSED(row);
        return -1;
    }
    virtual int gridRowOfId(int id) const
    {
        Q_UNUSED(id);
        return -1;
    }

    GridSortState &gridSortState() { return m_gridSort; }
    const GridSortState &gridSortState() const { return m_gridSort; }
    // Forgets every index and the bold title (called when the rows are read again).
    void clearGridSort()
    {
        m_gridSort = {};
        setGridBoldColumn(-1);
    }

private:
    GridSortState m_gridSort;
};

// `OrdenaPorColuna`: the title-click sort shared by every grid. The first click on a field sorts it
// ascending; a further click on the title of the current sort reverses it; a click on a field sorted
// before (but not the current one) goes back to it in the direction it had. The sorted title is bold,
// the others normal. When the order cannot be built the list falls back to its query's order. The
// marked rows and the current row stay marked and current.
void OrdenaPorColuna(QTableView *grid, int column);

// Shows the arrow of the grid's title sort on its column's title (none in the query's order).
void showSortIndicator(QTableView *grid);

// Puts the grid's horizontal scroll back where it was after its rows were reset or moved.
void keepHorizontalPosition(QTableView *grid, int position);

// Connects a grid's title clicks to OrdenaPorColuna (the model must be set).
void installTitleSort(QTableView *grid);

} // namespace kesta::ui
