/*
 * Runs one query into memory and moves a cursor and an edit buffer over the rows. open() binds the
 * named parameters, loads the rows and indexes column names in upper case. Edits go into a
 * separate buffer until post(). With a write-through target, post() and remove() first send an
 * INSERT, UPDATE or DELETE to the table, and change the in-memory rows only after the database
 * accepts it. UPDATE and DELETE find their row by its key values as first read, so a row changed
 * by another user in the meantime is reported as a conflict.
 */
#include "database/dataset.h"

namespace kesta::db {

DataSet::DataSet(QString name, QString sql, QStringList paramNames, std::optional<WriteThrough> writeThrough)
    : m_name(std::move(name))
    , m_sql(std::move(sql))
    , m_paramNames(std::move(paramNames))
    , m_write(std::move(writeThrough))
{
}

void DataSet::setParam(const QString &name, const QVariant &value)
{
    // Names are stored upper-case, so open() finds the value whatever case the SQL text uses for
    // the placeholder.
    m_params.insert(name.toUpper(), value);
}

Status DataSet::open()
{
    if (!m_conn)
        return makeError(QStringLiteral("db.closed"), QStringLiteral("Sem conexão com o banco de dados."));
    // Closing first drops the old rows, index and edit buffer, so a failed query leaves the
    // dataset Inactive rather than showing stale rows.
    close();
    indexName.clear();
    if (beforeOpen)
        beforeOpen(*this);
    // The texts use ":NAME" placeholders; they become '?' bound in order of appearance.
    QString sql = m_sql;
    QVariantList params;
    // Quoted literals are skipped whole, so a colon inside a string is never taken for a
    // placeholder. An unmatched quote ends the scan and leaves the rest untouched. After each
    // replacement the loop carries on from the '?', so "A = :X AND B = :X" binds the value of X
    // twice, in order.
    for (qsizetype i = 0; i < sql.size(); ++i) {
        if (sql[i] == QLatin1Char('\'')) {
            const qsizetype end = sql.indexOf(QLatin1Char('\''), i + 1);
            if (end < 0)
                break;
            i = end;
            continue;
        }
        if (sql[i] == QLatin1Char(':') && i + 1 < sql.size() && (sql[i + 1].isLetter() || sql[i + 1] == QLatin1Char('_'))) {
            qsizetype j = i + 1;
            while (j < sql.size() && (sql[j].isLetterOrNumber() || sql[j] == QLatin1Char('_')))
                ++j;
            const QString pname = sql.mid(i + 1, j - i - 1).toUpper();
            // A parameter never set binds as a null QVariant.
            params << m_params.value(pname);
            sql.replace(i, j - i, QStringLiteral("?"));
        }
    }
    auto rs = m_conn->query(sql, params);
    if (!rs)
        return rs.error();
    m_rows = std::move(rs.value());
    m_index.clear();
    for (int i = 0; i < m_rows.columns.size(); ++i)
        m_index.insert(m_rows.columns[i].name.toUpper(), i);
    m_state = State::Browse;
    m_current = 0;
    if (afterOpen)
        afterOpen(*this);
    // afterOpen may move the cursor while it works; resetting here leaves every freshly opened
    // dataset on its first row.
    m_current = 0;
    return {};
}

void DataSet::close()
{
    m_rows = RowSet();
    m_index.clear();
    m_state = State::Inactive;
    m_current = 0;
    m_buffer.clear();
}

Status DataSet::refresh()
{
    return open();
}

int DataSet::fieldIndex(const QString &name) const
{
    return m_index.value(name.toUpper(), -1);
}

const Column *DataSet::column(const QString &name) const
{
    const int i = fieldIndex(name);
    return i < 0 ? nullptr : &m_rows.columns[i];
}

QVariant DataSet::value(int row, int column) const
{
    if (row < 0 || row >= m_rows.size() || column < 0 || column >= m_rows.columns.size())
        return {};
    return m_rows.rows[row][column];
}

QVariant DataSet::value(int row, const QString &field) const
{
    return value(row, fieldIndex(field));
}

void DataSet::setValue(int row, const QString &field, const QVariant &value)
{
    const int c = fieldIndex(field);
    if (row < 0 || row >= m_rows.size() || c < 0)
        return;
    m_rows.rows[row][c] = value;
}

void DataSet::setRecNo(int row)
{
    // The bound includes rowCount itself, so next() on the last row lands on eof() instead of
    // wrapping or going past it.
    m_current = qBound(0, row, int(m_rows.size()));
}

bool DataSet::locate(const QString &field, const QVariant &value)
{
    const int c = fieldIndex(field);
    if (c < 0)
        return false;
    for (int r = 0; r < m_rows.size(); ++r) {
        // The text comparison lets a number match its text form, for example 42 against "42". The
        // first matching row becomes current.
        if (m_rows.rows[r][c] == value || m_rows.rows[r][c].toString() == value.toString()) {
            m_current = r;
            return true;
        }
    }
    return false;
}

QVariant DataSet::field(const QString &name) const
{
    const int c = fieldIndex(name);
    if (c < 0)
        return {};
    // While editing or inserting, reads come from the unsaved buffer, so a form sees its own
    // changes before post().
    if (m_state == State::Edit || m_state == State::Insert)
        return m_buffer.value(c);
    return value(m_current, c);
}

Status DataSet::append()
{
    if (m_state == State::Inactive)
        return makeError(QStringLiteral("db.closed"), QStringLiteral("O conjunto de dados %1 está fechado.").arg(m_name));
    // An insert starts from a row of null values, one for each column.
    m_buffer = Values(m_rows.columns.size());
    m_state = State::Insert;
    return {};
}

Status DataSet::edit()
{
    if (m_state == State::Inactive || eof())
        return makeError(QStringLiteral("db.norow"), QStringLiteral("Nenhum registro para editar em %1.").arg(m_name));
    // Calling edit() again while editing keeps the buffer, so pending changes are not overwritten.
    if (m_state == State::Browse) {
        m_buffer = m_rows.rows[m_current];
        m_state = State::Edit;
    }
    return {};
}

Status DataSet::setField(const QString &name, const QVariant &value)
{
    const int c = fieldIndex(name);
    if (c < 0)
        return makeError(QStringLiteral("db.field"), QStringLiteral("Campo %1 não encontrado em %2.").arg(name, m_name));
    if (m_state != State::Edit && m_state != State::Insert)
        return makeError(QStringLiteral("db.state"), QStringLiteral("%1 não está em edição.").arg(m_name));
    m_buffer[c] = value;
    return {};
}

Status DataSet::setText(const QString &name, const QString &value)
{
    const Column *c = column(name);
    if (!c || c->length <= 0 || value.size() <= c->length)
        return setField(name, value);
    // With length 10 and a 12-character value, the cut is at 10. If character 10 (index 9) is the
    // first half of a surrogate pair, only 9 are kept, so the pair stays whole.
    qsizetype cut = c->length;
    if (value.at(cut - 1).isHighSurrogate())
        --cut;
    return setField(name, value.left(cut));
}

void DataSet::cancel()
{
    if (m_state == State::Edit || m_state == State::Insert)
        m_state = State::Browse;
    m_buffer.clear();
}

Status DataSet::post()
{
    if (m_state != State::Edit && m_state != State::Insert)
        return {};
    Status s;
    if (m_write) {
        // Without a write-through target the status stays successful and the change is made in
        // memory only.
        s = m_state == State::Insert ? writeInsert(m_buffer) : writeUpdate(m_rows.rows[m_current], m_buffer);
    }
    // The rows were not touched yet, so on failure dropping the buffer leaves the row exactly as
    // it was before editing.
    if (!s) {
        cancel();
        return s;
    }
    if (m_state == State::Insert) {
        m_rows.rows.append(m_buffer);
        m_current = int(m_rows.rows.size()) - 1;
    } else {
        m_rows.rows[m_current] = m_buffer;
    }
    m_state = State::Browse;
    m_buffer.clear();
    return {};
}

Status DataSet::remove()
{
    if (m_state == State::Inactive || eof())
        return makeError(QStringLiteral("db.norow"), QStringLiteral("Nenhum registro para excluir em %1.").arg(m_name));
    cancel();
    if (m_write) {
        const Status s = writeDelete(m_rows.rows[m_current]);
        if (!s)
            return s;
    }
    m_rows.rows.removeAt(m_current);
    // The index stays where it was, which now holds the row after the deleted one. Deleting the
    // last row leaves the cursor at eof().
    m_current = qMin(m_current, int(m_rows.rows.size()));
    return {};
}

void DataSet::whereFor(const Values &row, QString &where, QVariantList &params) const
{
    QStringList parts;
    const QStringList keys = m_write->keyFields;
    for (int i = 0; i < m_rows.columns.size(); ++i) {
        const QString &name = m_rows.columns[i].name;
        // With no key fields, every column except the blob columns identifies the row, so the
        // WHERE matches the row only if none of those values changed.
        const bool isKey = keys.isEmpty() ? m_rows.columns[i].type != FieldType::Blob && m_rows.columns[i].type != FieldType::TextBlob
                                          : keys.contains(name, Qt::CaseInsensitive);
        if (!isKey)
            continue;
        if (row[i].isNull()) {
            // A null is written as IS NULL, since "= ?" with a null never matches any row.
            parts << name + QStringLiteral(" IS NULL");
        } else {
            parts << name + QStringLiteral(" = ?");
            params << row[i];
        }
    }
    where = parts.join(QStringLiteral(" AND "));
}

Status DataSet::writeInsert(const Values &row)
{
    QStringList cols, marks;
    QVariantList params;
    for (int i = 0; i < m_rows.columns.size(); ++i) {
        // Null columns are left out of the INSERT, so the table's defaults fill them.
        if (row[i].isNull())
            continue;
        cols << m_rows.columns[i].name;
        marks << QStringLiteral("?");
        params << row[i];
    }
    if (cols.isEmpty())
        return makeError(QStringLiteral("db.empty"), QStringLiteral("Registro vazio em %1.").arg(m_name));
    const QString sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(m_write->table, cols.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
    auto r = m_conn->exec(sql, params);
    return r ? Status() : Status(r.error());
}

Status DataSet::writeUpdate(const Values &oldRow, const Values &newRow)
{
    QStringList sets;
    QVariantList params;
    for (int i = 0; i < m_rows.columns.size(); ++i) {
        // The null check also catches a move between null and a non-null value that compares
        // equal.
        if (oldRow[i] == newRow[i] && oldRow[i].isNull() == newRow[i].isNull())
            continue;
        sets << m_rows.columns[i].name + QStringLiteral(" = ?");
        params << newRow[i];
    }
    if (sets.isEmpty())
        return {};
    QString where;
    // The WHERE parameters are appended after the SET ones, matching the order of the '?' marks in
    // the statement.
    whereFor(oldRow, where, params);
    const QString sql = QStringLiteral("UPDATE %1 SET %2 WHERE %3").arg(m_write->table, sets.join(QStringLiteral(", ")), where);
    auto r = m_conn->exec(sql, params);
    if (!r)
        return r.error();
    // The WHERE uses the values as read; zero rows means another user changed or deleted the row,
    // and more than one means the key did not single it out.
    if (r.value() != 1)
        return makeError(QStringLiteral("db.conflict"), QStringLiteral("O registro foi alterado ou excluído por outro usuário."));
    return {};
}

Status DataSet::writeDelete(const Values &row)
{
    QString where;
    QVariantList params;
    whereFor(row, where, params);
    auto r = m_conn->exec(QStringLiteral("DELETE FROM %1 WHERE %2").arg(m_write->table, where), params);
    return r ? Status() : Status(r.error());
}

} // namespace kesta::db
