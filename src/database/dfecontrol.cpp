/*
 * Keeps the control tables for each recipient CPF/CNPJ: the last NSU read, the last service
 * answers, the ranges of NSUs still missing or refused, recent single queries, pending and
 * automatic ciência, and a lock row. ensure() creates or upgrades these tables and must run before
 * the other methods. It does nothing once the version recorded in PARAMETROS reaches kVersion.
 * Methods that update KESTA_DFE_CONTROLE call touch() first, so the UPDATE always finds a row. The
 * gap methods keep open ranges from overlapping, so each range can be found by its recipient and
 * first NSU, which is the table's primary key.
 */
#include "database/dfecontrol.h"

namespace kesta::db {

namespace {

// The window used for counting single queries.
constexpr int kHourSecs = 3600;

// Turns an exec result into a status, dropping the count of affected rows.
Status statusOf(const Result<qint64> &r)
{
    return r ? Status() : Status(r.error());
}

} // namespace

Result<bool> DfeControlStore::tableExists(const QString &name)
{
    // Table names are compared as the caller gives them, so they must be upper-case, as in every
    // DDL here.
    auto n = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"), {name});
    if (!n)
        return n.error();
    return n->toInt() > 0;
}

Status DfeControlStore::createTable(const QString &name, const QString &ddl)
{
    auto exists = tableExists(name);
    if (!exists)
        return exists.error();
    if (*exists)
        return {};
    // On success the status is returned as it is.
    const Status s = m_c.execute(ddl);
    if (s)
        return s;
    // Another process may have created it a moment ago.
    auto again = tableExists(name);
    // The first error is kept only if the table is still missing.
    return again && *again ? Status() : s;
}

Status DfeControlStore::ensure()
{
    auto version = m_c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'KESTA_DFE_CONTROLE_VERSAO'"));
    if (!version)
        return version.error();
    // A value that is not a number reads as 0, so the whole setup runs. Every step checks before
    // creating, so running it again on a partly upgraded database is harmless.
    if (version->toString().trimmed().toInt() >= kVersion)
        return {};

    if (const Status s = createTable(QStringLiteral("KESTA_DFE_CONTROLE"),
                                     QStringLiteral("CREATE TABLE KESTA_DFE_CONTROLE ("
                                                    " CPFCNPJ VARCHAR(14) NOT NULL,"
                                                    " ULT_NSU BIGINT DEFAULT 0 NOT NULL,"
                                                    " DH_ULT_137 TIMESTAMP,"
                                                    " DH_ULT_656 TIMESTAMP,"
                                                    " MSG_656 VARCHAR(255),"
                                                    " CONSTRAINT PK_KESTA_DFE_CONTROLE PRIMARY KEY (CPFCNPJ))"));
        !s)
        return s;
    auto column = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KESTA_DFE_CONTROLE'"
                                            " AND RDB$FIELD_NAME = 'NSU_SERVICO'"));
    if (!column)
        return column.error();
    if (column->toInt() == 0) {
        // If adding the column fails but it exists now, another process added it, and the upgrade
        // goes on.
        if (const Status s = m_c.execute(QStringLiteral("ALTER TABLE KESTA_DFE_CONTROLE ADD NSU_SERVICO BIGINT")); !s) {
            auto again = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = 'KESTA_DFE_CONTROLE'"
                                                   " AND RDB$FIELD_NAME = 'NSU_SERVICO'"));
            if (!again || again->toInt() == 0)
                return s;
        }
        // The first version kept the highest ultNSU it had seen, whether its answer was stored or not;
        // the NSUs stored in NOTA are the floor of what is certainly here.
        auto lifted = m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE C SET C.ULT_NSU = (SELECT MAX(N.NSU) FROM NOTA N"
                                              " WHERE N.CPFCNPJ_CLIENTE = C.CPFCNPJ) WHERE C.ULT_NSU < (SELECT MAX(N.NSU) FROM NOTA N"
                                              " WHERE N.CPFCNPJ_CLIENTE = C.CPFCNPJ)"));
        if (!lifted)
            return lifted.error();
    }
    // The tables added since the first version, each created when missing.
    const struct
    {
        const char *name;
        const char *ddl;
    } tables[] = {
        {"KESTA_DFE_LACUNA",
         "CREATE TABLE KESTA_DFE_LACUNA ("
         " CPFCNPJ VARCHAR(14) NOT NULL,"
         " NSU_INICIAL BIGINT NOT NULL,"
         " NSU_FINAL BIGINT NOT NULL,"
         " SITUACAO CHAR(1) DEFAULT 'A' NOT NULL,"
         " MOTIVO VARCHAR(255),"
         " DH_REGISTRO TIMESTAMP,"
         " CONSTRAINT PK_KESTA_DFE_LACUNA PRIMARY KEY (CPFCNPJ, NSU_INICIAL))"},
        {"KESTA_DFE_CONSULTA",
         "CREATE TABLE KESTA_DFE_CONSULTA ("
         " CPFCNPJ VARCHAR(14) NOT NULL,"
         " DH_CONSULTA TIMESTAMP NOT NULL)"},
        {"KESTA_DFE_TRAVA",
         "CREATE TABLE KESTA_DFE_TRAVA ("
         " CPFCNPJ VARCHAR(14) NOT NULL,"
         " CONSTRAINT PK_KESTA_DFE_TRAVA PRIMARY KEY (CPFCNPJ))"},
        {"KESTA_CIENCIA_AUTO",
         "CREATE TABLE KESTA_CIENCIA_AUTO ("
         " CPFCNPJ VARCHAR(14) NOT NULL,"
         " DH_ATIVACAO TIMESTAMP,"
         " CONSTRAINT PK_KESTA_CIENCIA_AUTO PRIMARY KEY (CPFCNPJ))"},
        {"KESTA_CIENCIA_PENDENTE",
         "CREATE TABLE KESTA_CIENCIA_PENDENTE ("
         " CPFCNPJ VARCHAR(14) NOT NULL,"
         " CHAVE CHAR(44) NOT NULL,"
         " DH_REGISTRO TIMESTAMP,"
         " CONSTRAINT PK_KESTA_CIENCIA_PENDENTE PRIMARY KEY (CPFCNPJ, CHAVE))"},
    };
    // Stops at the first table that cannot be created; the version is then not recorded, so the
    // next ensure() tries again.
    for (const auto &t : tables) {
        if (const Status s = createTable(QLatin1String(t.name), QLatin1String(t.ddl)); !s)
            return s;
    }
    // The version is recorded last, so a run cut short repeats the whole upgrade.
    return statusOf(m_c.exec(QStringLiteral("UPDATE OR INSERT INTO PARAMETROS (NOME, VALOR) VALUES ('KESTA_DFE_CONTROLE_VERSAO', ?)"),
                             {QString::number(kVersion)}));
}

Result<bool> DfeControlStore::autoCiencia(CpfCnpj cpfcnpj)
{
    auto n = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM KESTA_CIENCIA_AUTO WHERE CPFCNPJ = ?"), {sqlValue(cpfcnpj)});
    if (!n)
        return n.error();
    return n->toInt() > 0;
}

Status DfeControlStore::setAutoCiencia(CpfCnpj cpfcnpj, bool on, const QDateTime &at)
{
    if (!on)
        return statusOf(m_c.exec(QStringLiteral("DELETE FROM KESTA_CIENCIA_AUTO WHERE CPFCNPJ = ?"), {sqlValue(cpfcnpj)}));
    // Inserts only when absent, so turning it on again keeps the first activation time. The cast
    // gives the selected parameter a type.
    return statusOf(m_c.exec(QStringLiteral("INSERT INTO KESTA_CIENCIA_AUTO (CPFCNPJ, DH_ATIVACAO) SELECT CAST(? AS VARCHAR(14)), ? FROM RDB$DATABASE"
                                            " WHERE NOT EXISTS (SELECT 1 FROM KESTA_CIENCIA_AUTO WHERE CPFCNPJ = ?)"),
                             {sqlValue(cpfcnpj), at, sqlValue(cpfcnpj)}));
}

Status DfeControlStore::queueCiencia(CpfCnpj cpfcnpj, const QString &chave, const QDateTime &at)
{
    // Queuing the same key twice keeps one row and only moves its time.
    return statusOf(m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_CIENCIA_PENDENTE (CPFCNPJ, CHAVE, DH_REGISTRO) VALUES (?, ?, ?)"
                                            " MATCHING (CPFCNPJ, CHAVE)"),
                             {sqlValue(cpfcnpj), chave, at}));
}

Result<QStringList> DfeControlStore::pendingCiencia(CpfCnpj cpfcnpj)
{
    // Keys come out oldest first; ties are broken by the key.
    auto rows = m_c.query(QStringLiteral("SELECT CHAVE FROM KESTA_CIENCIA_PENDENTE WHERE CPFCNPJ = ? ORDER BY DH_REGISTRO, CHAVE"), {sqlValue(cpfcnpj)});
    if (!rows)
        return rows.error();
    QStringList keys;
    for (const Values &v : rows->rows)
        keys << v[0].toString().trimmed();
    return keys;
}

Status DfeControlStore::dropCiencia(CpfCnpj cpfcnpj, const QString &chave)
{
    return statusOf(m_c.exec(QStringLiteral("DELETE FROM KESTA_CIENCIA_PENDENTE WHERE CPFCNPJ = ? AND CHAVE = ?"), {sqlValue(cpfcnpj), chave}));
}

Result<DfeControl> DfeControlStore::load(CpfCnpj cpfcnpj)
{
    auto rows = m_c.query(QStringLiteral("SELECT ULT_NSU, DH_ULT_137, DH_ULT_656, MSG_656, NSU_SERVICO FROM KESTA_DFE_CONTROLE WHERE CPFCNPJ = ?"),
                          {sqlValue(cpfcnpj)});
    if (!rows)
        return rows.error();
    DfeControl c;
    c.cpfcnpj = cpfcnpj;
    // With no row, known stays false and the cursor and times keep their defaults.
    if (!rows->isEmpty()) {
        const Values &v = rows->rows.first();
        c.known = true;
        c.ultNSU = v[0].toLongLong();
        c.last137 = v[1].toDateTime();
        c.last656 = v[2].toDateTime();
        c.message656 = v[3].toString();
        c.serviceNSU = v[4].toLongLong();
    }
    return c;
}

// A recipient seen for the first time continues after the highest NSU stored for it.
Status DfeControlStore::touch(CpfCnpj cpfcnpj)
{
    // Inserts only when no row exists, so an existing cursor is never reset. For a recipient with
    // no notes the cursor starts at 0.
    return statusOf(m_c.exec(QStringLiteral("INSERT INTO KESTA_DFE_CONTROLE (CPFCNPJ, ULT_NSU)"
                                            " SELECT CAST(? AS VARCHAR(14)), COALESCE((SELECT MAX(NSU) FROM NOTA WHERE CPFCNPJ_CLIENTE = ?), 0) FROM RDB$DATABASE"
                                            " WHERE NOT EXISTS (SELECT 1 FROM KESTA_DFE_CONTROLE WHERE CPFCNPJ = ?)"),
                             {sqlValue(cpfcnpj), sqlValue(cpfcnpj), sqlValue(cpfcnpj)}));
}

Status DfeControlStore::setCursor(CpfCnpj cpfcnpj, qint64 ultNSU)
{
    if (const Status s = touch(cpfcnpj); !s)
        return s;
    return statusOf(m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE SET ULT_NSU = ? WHERE CPFCNPJ = ?"), {ultNSU, sqlValue(cpfcnpj)}));
}

Status DfeControlStore::setServiceNsu(CpfCnpj cpfcnpj, qint64 nsu)
{
    if (const Status s = touch(cpfcnpj); !s)
        return s;
    return statusOf(m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE SET NSU_SERVICO = ? WHERE CPFCNPJ = ?"), {nsu, sqlValue(cpfcnpj)}));
}

Status DfeControlStore::mark137(CpfCnpj cpfcnpj, const QDateTime &at)
{
    if (const Status s = touch(cpfcnpj); !s)
        return s;
    return statusOf(m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE SET DH_ULT_137 = ? WHERE CPFCNPJ = ?"), {at, sqlValue(cpfcnpj)}));
}

Status DfeControlStore::mark656(CpfCnpj cpfcnpj, const QDateTime &at, const QString &message)
{
    if (const Status s = touch(cpfcnpj); !s)
        return s;
    // The message is cut to the 255 characters that MSG_656 holds.
    return statusOf(m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE SET DH_ULT_656 = ?, MSG_656 = ? WHERE CPFCNPJ = ?"),
                             {at, message.left(255), sqlValue(cpfcnpj)}));
}

Result<QList<DfeGap>> DfeControlStore::gaps(CpfCnpj cpfcnpj)
{
    auto rows = m_c.query(QStringLiteral("SELECT NSU_INICIAL, NSU_FINAL, SITUACAO, MOTIVO, DH_REGISTRO FROM KESTA_DFE_LACUNA"
                                         " WHERE CPFCNPJ = ? ORDER BY NSU_INICIAL"),
                          {sqlValue(cpfcnpj)});
    if (!rows)
        return rows.error();
    QList<DfeGap> out;
    for (const Values &v : rows->rows)
        out.append({v[0].toLongLong(), v[1].toLongLong(), v[2].toString() == QLatin1String("R"), v[3].toString(), v[4].toDateTime()});
    return out;
}

Status DfeControlStore::addGap(CpfCnpj cpfcnpj, qint64 first, qint64 last, const QString &reason, const QDateTime &at)
{
    // Empty or non-positive ranges are ignored without error.
    if (first <= 0 || last < first)
        return {};
    // A range that overlaps what is already recorded keeps only its new NSUs.
    auto known = gaps(cpfcnpj);
    if (!known)
        return known.error();
    QList<QPair<qint64, qint64>> pieces{{first, last}};
    // Each recorded range, open or refused, is cut out of the pieces still to be stored. For
    // 10..20 against 12..14 and 18..25: the first leaves 10..11 and 15..20, the second turns
    // 15..20 into 15..17. Only 10..11 and 15..17 are inserted.
    for (const DfeGap &g : *known) {
        QList<QPair<qint64, qint64>> next;
        for (const auto &[a, b] : pieces) {
            if (g.last < a || g.first > b) {
                next.append({a, b});
                continue;
            }
            if (a < g.first)
                next.append({a, g.first - 1});
            if (b > g.last)
                next.append({g.last + 1, b});
        }
        pieces = next;
    }
    // Each piece starts at an NSU no recorded range covers, so none of these inserts meets an
    // existing key.
    for (const auto &[a, b] : pieces) {
        auto r = m_c.exec(QStringLiteral("INSERT INTO KESTA_DFE_LACUNA (CPFCNPJ, NSU_INICIAL, NSU_FINAL, SITUACAO, MOTIVO, DH_REGISTRO)"
                                         " VALUES (?, ?, ?, 'A', ?, ?)"),
                          {sqlValue(cpfcnpj), a, b, reason.left(255), at});
        if (!r)
            return r.error();
    }
    return {};
}

Status DfeControlStore::closeNsu(CpfCnpj cpfcnpj, qint64 nsu)
{
    auto rows = m_c.query(QStringLiteral("SELECT NSU_INICIAL, NSU_FINAL, MOTIVO, DH_REGISTRO FROM KESTA_DFE_LACUNA"
                                         " WHERE CPFCNPJ = ? AND SITUACAO = 'A' AND NSU_INICIAL <= ? AND NSU_FINAL >= ?"),
                          {sqlValue(cpfcnpj), nsu, nsu});
    if (!rows)
        return rows.error();
    // Each open range holding the NSU is replaced by the parts on either side, which keep its
    // reason and time. Closing 7 in 5..9 leaves 5..6 and 8..9; closing 5 leaves only 6..9.
    for (const Values &v : rows->rows) {
        const qint64 a = v[0].toLongLong();
        const qint64 b = v[1].toLongLong();
        auto r = m_c.exec(QStringLiteral("DELETE FROM KESTA_DFE_LACUNA WHERE CPFCNPJ = ? AND NSU_INICIAL = ?"), {sqlValue(cpfcnpj), a});
        if (!r)
            return r.error();
        const auto keep = [&](qint64 from, qint64 to) -> Status {
            // An empty side, as when the NSU is the range's first or last, stores nothing.
            if (from > to)
                return {};
            return statusOf(m_c.exec(QStringLiteral("INSERT INTO KESTA_DFE_LACUNA (CPFCNPJ, NSU_INICIAL, NSU_FINAL, SITUACAO, MOTIVO, DH_REGISTRO)"
                                                    " VALUES (?, ?, ?, 'A', ?, ?)"),
                                     {sqlValue(cpfcnpj), from, to, v[2], v[3]}));
        };
        if (const Status s = keep(a, nsu - 1); !s)
            return s;
        if (const Status s = keep(nsu + 1, b); !s)
            return s;
    }
    return {};
}

Result<qint64> DfeControlStore::closeUpTo(CpfCnpj cpfcnpj, qint64 nsu)
{
    // Only open ranges are affected; refused single NSUs stay on record.
    auto rows = m_c.query(QStringLiteral("SELECT NSU_INICIAL, NSU_FINAL FROM KESTA_DFE_LACUNA WHERE CPFCNPJ = ? AND SITUACAO = 'A' AND NSU_INICIAL <= ?"),
                          {sqlValue(cpfcnpj), nsu});
    if (!rows)
        return rows.error();
    qint64 closed = 0;
    for (const Values &v : rows->rows) {
        const qint64 a = v[0].toLongLong();
        const qint64 b = v[1].toLongLong();
        // Returns how many NSUs stopped being missing. With open ranges 3..5 and 8..12 and nsu 10:
        // 3..5 is deleted (3), 8..12 becomes 11..12 (3 more), total 6.
        if (b <= nsu) {
            auto r = m_c.exec(QStringLiteral("DELETE FROM KESTA_DFE_LACUNA WHERE CPFCNPJ = ? AND NSU_INICIAL = ?"), {sqlValue(cpfcnpj), a});
            if (!r)
                return r.error();
            closed += b - a + 1;
        } else {
            auto r = m_c.exec(QStringLiteral("UPDATE KESTA_DFE_LACUNA SET NSU_INICIAL = ? WHERE CPFCNPJ = ? AND NSU_INICIAL = ?"),
                              {nsu + 1, sqlValue(cpfcnpj), a});
            if (!r)
                return r.error();
            closed += nsu - a + 1;
        }
    }
    return closed;
}

Status DfeControlStore::setGapReason(CpfCnpj cpfcnpj, qint64 first, const QString &reason)
{
    // The range is named by its first NSU; refused rows are never changed here.
    return statusOf(m_c.exec(QStringLiteral("UPDATE KESTA_DFE_LACUNA SET MOTIVO = ? WHERE CPFCNPJ = ? AND NSU_INICIAL = ? AND SITUACAO = 'A'"),
                             {reason.left(255), sqlValue(cpfcnpj), first}));
}

Status DfeControlStore::addRefused(CpfCnpj cpfcnpj, qint64 nsu, const QString &reason, const QDateTime &at)
{
    // The NSU is first taken out of any open range. After that, the only row the MATCHING can hit
    // is an earlier refusal of the same NSU, whose reason and time are replaced.
    if (const Status s = closeNsu(cpfcnpj, nsu); !s)
        return s;
    return statusOf(m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_DFE_LACUNA (CPFCNPJ, NSU_INICIAL, NSU_FINAL, SITUACAO, MOTIVO, DH_REGISTRO)"
                                            " VALUES (?, ?, ?, 'R', ?, ?) MATCHING (CPFCNPJ, NSU_INICIAL)"),
                             {sqlValue(cpfcnpj), nsu, nsu, reason.left(255), at}));
}

Result<qint64> DfeControlStore::missingCount(CpfCnpj cpfcnpj)
{
    // Counts only open ranges, with both ends included; 0 when there are none.
    auto n = m_c.scalar(QStringLiteral("SELECT COALESCE(SUM(NSU_FINAL - NSU_INICIAL + 1), 0) FROM KESTA_DFE_LACUNA WHERE CPFCNPJ = ? AND SITUACAO = 'A'"),
                        {sqlValue(cpfcnpj)});
    if (!n)
        return n.error();
    return n->toLongLong();
}

Result<int> DfeControlStore::singleQueriesInHour(CpfCnpj cpfcnpj, const QDateTime &now)
{
    // Counts queries strictly later than an hour before now.
    auto n = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM KESTA_DFE_CONSULTA WHERE CPFCNPJ = ? AND DH_CONSULTA > ?"),
                        {sqlValue(cpfcnpj), now.addSecs(-kHourSecs)});
    if (!n)
        return n.error();
    return n->toInt();
}

Result<QDateTime> DfeControlStore::nextSingleQuerySlot(CpfCnpj cpfcnpj, const QDateTime &now)
{
    auto first = m_c.scalar(QStringLiteral("SELECT MIN(DH_CONSULTA) FROM KESTA_DFE_CONSULTA WHERE CPFCNPJ = ? AND DH_CONSULTA > ?"),
                            {sqlValue(cpfcnpj), now.addSecs(-kHourSecs)});
    if (!first)
        return first.error();
    const QDateTime oldest = first->toDateTime();
    // The oldest query in the window leaves it one hour after it was made. With queries at 10:05
    // and 10:40 and now 10:50, the slot is 11:05. With no queries in the window the result is an
    // invalid QDateTime.
    return oldest.isValid() ? oldest.addSecs(kHourSecs) : QDateTime();
}

Status DfeControlStore::recordSingleQuery(CpfCnpj cpfcnpj, const QDateTime &at)
{
    // Records older than two hours can no longer fall inside the one-hour window, so they are
    // pruned on each insert.
    auto old = m_c.exec(QStringLiteral("DELETE FROM KESTA_DFE_CONSULTA WHERE CPFCNPJ = ? AND DH_CONSULTA < ?"), {sqlValue(cpfcnpj), at.addSecs(-2 * kHourSecs)});
    if (!old)
        return old.error();
    return statusOf(m_c.exec(QStringLiteral("INSERT INTO KESTA_DFE_CONSULTA (CPFCNPJ, DH_CONSULTA) VALUES (?, ?)"), {sqlValue(cpfcnpj), at}));
}

Result<std::unique_ptr<RowLock>> DfeControlStore::lockRecipient(CpfCnpj cpfcnpj)
{
    // Reading never waits on a lock; two runs adding the row at once leave one row (the key).
    auto added = m_c.exec(QStringLiteral("INSERT INTO KESTA_DFE_TRAVA (CPFCNPJ) SELECT CAST(? AS VARCHAR(14)) FROM RDB$DATABASE"
                                         " WHERE NOT EXISTS (SELECT 1 FROM KESTA_DFE_TRAVA WHERE CPFCNPJ = ?)"),
                          {sqlValue(cpfcnpj), sqlValue(cpfcnpj)});
    // Only a lock error ends here. Any other failure, such as a concurrent insert meeting the key,
    // goes on, since the row then exists to be locked.
    if (!added && added.error().code == QLatin1String("db.lock"))
        return added.error();
    // The lock is held through the returned RowLock.
    return m_c.lockRows(QStringLiteral("SELECT CPFCNPJ FROM KESTA_DFE_TRAVA WHERE CPFCNPJ = ? WITH LOCK"), {sqlValue(cpfcnpj)});
}

} // namespace kesta::db
