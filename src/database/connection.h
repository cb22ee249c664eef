#pragma once

#include "common/decimal.h"
#include "common/result.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

namespace kesta::db {

enum class FieldType { Unknown, SmallInt, Integer, BigInt, Numeric, Double, Text, FixedText, Date, Time, Timestamp, Blob, TextBlob, Boolean };

struct Column
{
    QString name;     // as the SELECT calls it (alias)
    QString field;    // the underlying column, when there is one
    QString relation; // its table
    FieldType type = FieldType::Unknown;
    int scale = 0;  // digits after the point (Numeric)
    int length = 0; // characters (texts)
    bool nullable = true;
};

// Values travel as QVariant: null QVariant for NULL; qlonglong (BigInt), int (SmallInt, Integer),
// kesta::Decimal (Numeric — exact, never through double), double, QString (texts, CHAR trimmed),
// QDate, QTime, QDateTime (local, no zone), bool, QByteArray (binary blobs).
using Values = QVector<QVariant>;

struct RowSet
{
    QVector<Column> columns;
    QVector<Values> rows;

    int columnIndex(const QString &name) const; // -1 when absent; case-insensitive
    QVariant value(int row, const QString &column) const;
    int size() const { return int(rows.size()); }
    bool isEmpty() const { return rows.isEmpty(); }
};

struct ConnectionParams
{
    QString database; // a file path (embedded) or host:/path, host/port:/path (server)
    QString user;
    QString password; // never logged
    // Synchronous writes for a new database (off only for throwaway databases, e.g. in tests).
    bool forcedWrites = true;
};

// Where the database of the settings is, read from Settings (file path or server).
ConnectionParams paramsFromSettings();
// True when the database setting names a server rather than a local file.
bool isRemote(const QString &database);

// One attachment to a Firebird database through the client library's object API. Statements run in
// their own read-committed transaction, committed at once, unless an explicit transaction is open.
// Every value is a bound parameter ('?'); nothing is ever concatenated into SQL text.
// Not thread-safe: one connection belongs to one thread.
class Connection
{
public:
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    static Result<std::unique_ptr<Connection>> open(const ConnectionParams &params);
    // CREATE DATABASE (dialect 3, UTF8, 16 KiB pages); fails when the file exists.
    static Status create(const ConnectionParams &params);

    Result<RowSet> query(const QString &sql, const QVariantList &params = {});
    // The first column of the first row, or a null QVariant when there is no row.
    Result<QVariant> scalar(const QString &sql, const QVariantList &params = {});
    // Streams rows without keeping them; the callback returns false to stop early.
    Status forEach(const QString &sql, const QVariantList &params, const std::function<bool(const Values &)> &row,
                   QVector<Column> *columns = nullptr);
    // Runs a statement; returns the number of rows it changed (for statements that change rows).
    Result<qint64> exec(const QString &sql, const QVariantList &params = {});
    // Runs a text without parameters or result (DDL, PSQL bodies).
    Status execute(const QString &sql);

    Status begin();
    Status commit();
    Status rollback();
    bool inTransaction() const;

    QString database() const;
    // Drops the database this connection is attached to (throwaway databases); the connection ends.
    Status dropDatabase();

private:
    Connection();
    struct Private;
    std::unique_ptr<Private> d;
};

// Rolls back on destruction unless committed.
class Transaction
{
public:
    explicit Transaction(Connection &c) : m_c(c), m_status(c.begin()) {}
    ~Transaction()
    {
        if (m_status.ok() && !m_done)
            (void)m_c.rollback();
    }
    const Status &started() const { return m_status; }
    Status commit()
    {
        m_done = true;
        return m_c.commit();
    }

private:
    Connection &m_c;
    Status m_status;
    bool m_done = false;
};

} // namespace kesta::db
