#pragma once

#include "common/cpfcnpj.h"
#include "common/decimal.h"
#include "common/result.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QByteArrayView>
#include <QVariant>
#include <QVector>

#include <functional>
#include <memory>

namespace kesta::db {

enum class FieldType { Unknown, SmallInt, Integer, BigInt, Numeric, Double, Text, FixedText, Date, Time, Timestamp, Blob, TextBlob, Boolean };

// The longest text a bound parameter may carry, in bytes (UTF-8): the longest VARCHAR there is. A
// longer value is refused with an error, never cut.
inline constexpr qsizetype maxTextParameterBytes = 32765;

// A CPF/CNPJ as a parameter or a data set's value: its stored text, NULL for none.
inline QVariant sqlValue(CpfCnpj c)
{
    return c.isNull() ? QVariant() : QVariant(c.text());
}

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

namespace detail {
struct Prepared;
}

// One fetched row read in place, for loops over many rows: no QVariant per value. Valid only during
// the callback it is given to. Each accessor reads a column of the matching kind; NULL (or a column
// of another kind) gives 0, an empty text or an invalid date. Blobs are not read here (use forEach).
class RowView
{
public:
    int count() const;
    const Column &column(int i) const;
    const QVector<Column> &columns() const;

    bool isNull(int i) const;
    // SMALLINT, INTEGER, BIGINT; for NUMERIC the unscaled units, as decimalUnits.
    qint64 int64(int i) const;
    // NUMERIC: the exact value is decimalUnits / 10^scale(i).
    qint64 decimalUnits(int i) const;
    int scale(int i) const;
    Decimal decimal(int i) const;
    double real(int i) const; // FLOAT, DOUBLE PRECISION; integers and NUMERIC converted
    bool boolean(int i) const;
    // CHAR (trailing blanks dropped) and VARCHAR: the bytes as stored (UTF-8 for UTF8 columns).
    QByteArrayView utf8(int i) const;
    QString text(int i) const;
    // DATE, or the date part of a TIMESTAMP, as a Julian day number; 0 when NULL.
    qint64 julianDay(int i) const;
    // TIME, or the time part of a TIMESTAMP, in milliseconds since midnight.
    int msecsOfDay(int i) const;
    QDate date(int i) const;
    QTime time(int i) const;
    QDateTime timestamp(int i) const; // local, no zone

    // The fetched message the row is read from (see CopiedRows).
    QByteArrayView message() const;

private:
    friend class Connection;
    friend class CopiedRows;
    RowView(const detail::Prepared &p, const unsigned char *buf) : m_p(&p), m_buf(buf) {}
    const detail::Prepared *m_p;
    const unsigned char *m_buf;
};

// Rows fetched on one thread and read on another: the fetching thread copies each row's message
// (RowView::message) and the reading thread reads the copies through view(), which keeps the
// statement's layout of its own (the copies stay readable whatever the connection does next).
class CopiedRows
{
public:
    explicit CopiedRows(const RowView &sample);
    qsizetype messageLength() const { return m_length; }
    RowView view(const unsigned char *copy) const { return RowView(*m_layout, copy); }

private:
    std::shared_ptr<const detail::Prepared> m_layout;
    qsizetype m_length = 0;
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

// Rows held by a SELECT ... WITH LOCK in a transaction of its own, beside the connection's statements,
// until this object is destroyed (the transaction is then rolled back). Must not outlive its connection.
class RowLock
{
public:
    ~RowLock();
    RowLock(const RowLock &) = delete;
    RowLock &operator=(const RowLock &) = delete;

private:
    friend class Connection;
    RowLock();
    struct Private;
    std::unique_ptr<Private> d;
};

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
    // A second attachment to the same database with the same login, for a reader on another thread.
    // Safe to call from any thread while this connection is not being opened or destroyed.
    Result<std::unique_ptr<Connection>> openAnother() const;
    // The same, taking a second attachment kept by keepAnother when one is waiting and still answers
    // (a reader that comes often then starts without attaching and with its statements prepared).
    Result<std::unique_ptr<Connection>> borrowAnother() const;
    // Keeps a second attachment (no transaction open) for the next borrowAnother; at most two are
    // kept, closed with this connection or when its database is dropped. Same threads as above.
    void keepAnother(std::unique_ptr<Connection> other) const;
    // CREATE DATABASE (dialect 3, UTF8, 16 KiB pages); fails when the file exists.
    static Status create(const ConnectionParams &params);

    Result<RowSet> query(const QString &sql, const QVariantList &params = {});
    // The first column of the first row, or a null QVariant when there is no row.
    Result<QVariant> scalar(const QString &sql, const QVariantList &params = {});
    // Streams rows without keeping them; the callback returns false to stop early.
    Status forEach(const QString &sql, const QVariantList &params, const std::function<bool(const Values &)> &row,
                   QVector<Column> *columns = nullptr);
    // Streams rows read in place (see RowView): for hot loops over many rows. The columns are known
    // before the first row through RowView::columns().
    Status forEachRow(const QString &sql, const QVariantList &params, const std::function<bool(const RowView &)> &row);
    // Runs a statement; returns the number of rows it changed (for statements that change rows).
    Result<qint64> exec(const QString &sql, const QVariantList &params = {});
    // Runs a text without parameters or result (DDL, PSQL bodies).
    Status execute(const QString &sql);

    // Runs `sql` (a SELECT ... WITH LOCK) in a NO WAIT transaction of its own and keeps its rows locked
    // while the returned object lives. A row another transaction holds fails at once with code "db.lock".
    Result<std::unique_ptr<RowLock>> lockRows(const QString &sql, const QVariantList &params = {});

    // Wait (the default): a statement meeting another transaction's lock waits for it to end; NoWait:
    // it fails at once with the lock conflict. Applies to the transactions started from then on.
    enum class LockWait { Wait, NoWait };
    void setLockWait(LockWait lockWait);
    Status begin();
    Status commit();
    Status rollback();
    bool inTransaction() const;

    QString database() const;
    // Drops the database this connection is attached to (throwaway databases); the connection ends.
    Status dropDatabase();
    // Releases the statements kept prepared: an index or column they use can then be dropped (the
    // engine refuses while a statement of this attachment holds it: "object in use").
    void forgetStatements();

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
