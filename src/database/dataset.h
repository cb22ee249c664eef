#pragma once

#include "database/connection.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>

namespace kesta::db {

// An in-memory row set filled by one parameterised query (a client dataset). Editable datasets
// write every post and delete through to their table at once; list datasets only keep in-memory
// marks. Rows are kept as read; callers move a current-row cursor or address rows directly.
class DataSet
{
public:
    enum class State { Inactive, Browse, Edit, Insert };

    // Where posts and deletes go. keyFields identify a row; with none, every original value does.
    struct WriteThrough
    {
        QString table;
        QStringList keyFields;
    };

    DataSet(QString name, QString sql, QStringList paramNames = {}, std::optional<WriteThrough> writeThrough = std::nullopt);

    void setConnection(Connection *c) { m_conn = c; }
    const QString &name() const { return m_name; }
    const QString &sql() const { return m_sql; }
    const QStringList &paramNames() const { return m_paramNames; }

    void setParam(const QString &name, const QVariant &value);
    QVariant param(const QString &name) const { return m_params.value(name.toUpper()); }

    Status open();
    void close();
    Status refresh();
    bool isOpen() const { return m_state != State::Inactive; }
    State state() const { return m_state; }

    // Called before the query runs and after the rows are in (display marks, formats).
    std::function<void(DataSet &)> beforeOpen;
    std::function<void(DataSet &)> afterOpen;

    // Columns and rows.
    const QVector<Column> &columns() const { return m_rows.columns; }
    int fieldIndex(const QString &name) const;
    const Column *column(const QString &name) const;
    int rowCount() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    QVariant value(int row, int column) const;
    QVariant value(int row, const QString &field) const;
    // Changes a value in memory only (computed columns such as XML and CHECKS).
    void setValue(int row, const QString &field, const QVariant &value);
    const RowSet &rows() const { return m_rows; }

    // Cursor over the rows.
    int recNo() const { return m_current; }
    void setRecNo(int row);
    void first() { setRecNo(0); }
    void next() { setRecNo(m_current + 1); }
    bool eof() const { return m_current >= m_rows.size(); }
    bool locate(const QString &field, const QVariant &value);

    // The current row's value (the edit buffer while editing).
    QVariant field(const QString &name) const;

    // Editing. post() and remove() write through at once on editable datasets; when the database
    // refuses, the row is put back as it was and the error returned.
    Status append();
    Status edit();
    Status setField(const QString &name, const QVariant &value);
    // A text from outside (a file, the service's answer) cut to the column's length, as the
    // database would refuse it whole; a character is never split.
    Status setText(const QString &name, const QString &value);
    Status post();
    Status remove();
    void cancel();

    // The name of the client-side sort the grid applied (cleared by every open).
    QString indexName;

private:
    Status writeInsert(const Values &row);
    Status writeUpdate(const Values &oldRow, const Values &newRow);
    Status writeDelete(const Values &row);
    void whereFor(const Values &row, QString &where, QVariantList &params) const;

    QString m_name;
    QString m_sql;
    QStringList m_paramNames;
    std::optional<WriteThrough> m_write;
    QHash<QString, QVariant> m_params;
    Connection *m_conn = nullptr;
    RowSet m_rows;
    QHash<QString, int> m_index;
    State m_state = State::Inactive;
    int m_current = 0;
    Values m_buffer;
};

} // namespace kesta::db
