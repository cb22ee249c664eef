/*
 * Implements the title-click sort shared by grids whose model derives from SortableGridModel.
 * installTitleSort connects header clicks to OrdenaPorColuna, and keeps the arrow in step through
 * showSortIndicator after each click, model reset and header change. OrdenaPorColuna picks the
 * direction from the model's GridSortState and asks the model to reorder. It then records the
 * outcome in that state and restores the marked rows and the current row through the model's row
 * ids. Last, it puts the horizontal scroll back. rowsSelection turns the restored row numbers into
 * whole-row selection ranges.
 */
#include "ui/ordenaporcoluna.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <algorithm>

namespace kesta::ui {

namespace {

// Builds whole-row ranges by sorting the rows and merging runs of consecutive numbers. rows comes
// by value, so the sort leaves the caller's list alone. Example: {5, 2, 3, 9} sorts to {2, 3, 5,
// 9} and gives the ranges 2–3, 5–5 and 9–9, each from column 0 to the last column.
QItemSelection rowsSelection(QAbstractItemModel *model, QVector<int> rows)
{
    QItemSelection sel;
    // With no columns there is no valid index to span, so the selection stays empty.
    if (rows.isEmpty() || model->columnCount() == 0)
        return sel;
    std::sort(rows.begin(), rows.end());
    const int lastColumn = model->columnCount() - 1;
    int start = rows.first();
    int prev = start;
    // The loop runs one step past the last row, so the final run is closed at i == rows.size(),
    // where the comparison is skipped.
    for (int i = 1; i <= rows.size(); ++i) {
        if (i < rows.size() && rows[i] == prev + 1) {
            prev = rows[i];
            continue;
        }
        sel.append(QItemSelectionRange(model->index(start, 0), model->index(prev, lastColumn)));
        if (i < rows.size())
            start = prev = rows[i];
    }
    return sel;
}

} // namespace

// Shows the arrow on the column whose field name equals the state's current sort. With an empty
// current the loop does not run, and when no column matches, the arrow is hidden.
void showSortIndicator(QTableView *grid)
{
    auto *model = grid ? dynamic_cast<SortableGridModel *>(grid->model()) : nullptr;
    if (!model)
        return;
    QHeaderView *header = grid->horizontalHeader();
    const GridSortState &state = model->gridSortState();
    int column = -1;
    for (int c = 0; !state.current.isEmpty() && c < grid->model()->columnCount(); ++c) {
        if (model->gridFieldName(c) == state.current) {
            column = c;
            break;
        }
    }
    if (column < 0) {
        header->setSortIndicatorShown(false);
        return;
    }
    // The direction comes from the recorded index of that field, ascending when none is recorded.
    header->setSortIndicator(column, state.indexes.value(state.current, Qt::AscendingOrder));
    header->setSortIndicatorShown(true);
}

void keepHorizontalPosition(QTableView *grid, int position)
{
    // Now, and once the grid has laid its rows out again (a reset lays them out later).
    grid->horizontalScrollBar()->setValue(position);
    // The zero-delay timer sets the scroll again after the grid's delayed layout. The QPointer
    // skips a grid deleted before the timer fires.
    QTimer::singleShot(0, grid, [grid = QPointer<QTableView>(grid), position] {
        if (grid)
            grid->horizontalScrollBar()->setValue(position);
    });
}

void OrdenaPorColuna(QTableView *grid, int column)
{
    if (!grid)
        return;
    auto *model = dynamic_cast<SortableGridModel *>(grid->model());
    if (!model || !model->gridFieldSortable(column))
        return;
    // The grid stays where the user scrolled it: only the rows move.
    const int horizontal = grid->horizontalScrollBar()->value();
    const QString field = model->gridFieldName(column);
    GridSortState &state = model->gridSortState();

    // Marks and the current row by identity, to put back after the rows move.
    QVector<int> markedIds;
    int currentId = -1;
    // Only rows with an id (not -1) are kept, so a model using the default gridRowId gets no marks
    // or current row back after the sort.
    if (QItemSelectionModel *sm = grid->selectionModel()) {
        for (const QItemSelectionRange &range : sm->selection()) {
            for (int r = range.top(); r <= range.bottom(); ++r) {
                const int id = model->gridRowId(r);
                if (id >= 0)
                    markedIds.append(id);
            }
        }
        if (sm->currentIndex().isValid())
            currentId = model->gridRowId(sm->currentIndex().row());
    }
    // The current cell keeps its column; the clicked column is used when there is no current
    // index.
    const int currentColumn = grid->currentIndex().isValid() ? grid->currentIndex().column() : column;

    // The bold title is cleared first, so a failed sort leaves no column bold.
    model->setGridBoldColumn(-1);
    Qt::SortOrder order;
    // Example: current "valor" ascending, and "valor" is clicked again: it turns descending.
    // Another field sorted descending earlier comes back descending. A field never sorted starts
    // ascending.
    if (state.current == field) {
        order = state.indexes.value(field) == Qt::DescendingOrder ? Qt::AscendingOrder : Qt::DescendingOrder;
    } else if (state.indexes.contains(field)) {
        order = state.indexes.value(field);
    } else {
        order = Qt::AscendingOrder;
    }
    // On success the field's direction and the current sort are recorded. On failure the field's
    // index is forgotten, the query order comes back and current becomes "DEFAULT_ORDER", which no
    // longer names the clicked field.
    if (model->applyGridSort(column, order)) {
        state.indexes.insert(field, order);
        state.current = field;
        model->setGridBoldColumn(column);
    } else {
        state.indexes.remove(field);
        model->applyDefaultOrder();
        state.current = QStringLiteral("DEFAULT_ORDER");
    }

    if (QItemSelectionModel *sm = grid->selectionModel()) {
        QVector<int> rows;
        rows.reserve(markedIds.size());
        for (int id : markedIds) {
            const int r = model->gridRowOfId(id);
            if (r >= 0)
                rows.append(r);
        }
        const int currentRow = currentId >= 0 ? model->gridRowOfId(currentId) : -1;
        // The current index is set with NoUpdate before the ClearAndSelect, so moving it does not
        // disturb the selection. Ids that are no longer listed are dropped.
        if (currentRow >= 0)
            sm->setCurrentIndex(grid->model()->index(currentRow, currentColumn), QItemSelectionModel::NoUpdate);
        sm->select(rowsSelection(grid->model(), rows), QItemSelectionModel::ClearAndSelect);
    }
    // The arrow and the scroll are redone after the rows have moved.
    showSortIndicator(grid);
    keepHorizontalPosition(grid, horizontal);
}

// The model must already be set: the reset and header connections go to the model present now, so
// a model set later gets neither.
void installTitleSort(QTableView *grid)
{
    grid->horizontalHeader()->setSectionsClickable(true);
    grid->horizontalHeader()->setSortIndicatorShown(false);
    QObject::connect(grid->horizontalHeader(), &QHeaderView::sectionClicked, grid, [grid](int logical) {
        OrdenaPorColuna(grid, logical);
        // The header turns its own arrow on a click: the arrow is the sort's, whatever the header did.
        QTimer::singleShot(0, grid, [grid] { showSortIndicator(grid); });
    });
    // The arrow follows the sort when the rows are read again (kept, or gone with a fresh list).
    if (QAbstractItemModel *model = grid->model()) {
        QObject::connect(model, &QAbstractItemModel::modelReset, grid, [grid] { showSortIndicator(grid); });
        QObject::connect(model, &QAbstractItemModel::headerDataChanged, grid, [grid] { showSortIndicator(grid); });
    }
}

} // namespace kesta::ui
