/*
 * Converts the CPF/CNPJ columns of a fixed list of tables from numbers to text, and replaces the
 * FORMATA_CPFCNPJ procedure with one that takes text. convertCpfCnpjColumns replaces the procedure
 * when needed, then runs convertTable on each listed table. convertTable adds a VARCHAR(14) "_TXT"
 * column beside each column still typed as kInt64, fills it through fill, drops the numbers with
 * their keys (dropKeys), renames each text column to the number's name and position, and rebuilds
 * the listed keys. Before each step it reads the system tables and skips what is already in place,
 * and every schema change goes through inTransaction.
 */
#include "database/cpfcnpjcolumns.h"

#include "database/connection.h"

#include "common/cpfcnpj.h"

#include <QStringList>

namespace kesta::db {

namespace {

// One numeric column to convert. position puts the text column back where the number was; notNull
// is set again after the rename; zeroIsNull turns a stored 0 into NULL text instead of padded
// digits, and fill's final check does not count those rows.
struct Column
{
    const char *name;
    int position;    // 1-based, as the table was made
    bool notNull;
    bool zeroIsNull; // a 0 meant "none"
};

// A table to convert. Each text in keys is run again in step 5, but only when no index or
// constraint of that name is left on the table.
struct Table
{
    const char *name;
    QList<Column> columns;
    QStringList keys; // made again once the columns are text: "ADD CONSTRAINT ..." or "CREATE INDEX ..."
};

// The list is built once, on the first call. A table missing from the database is skipped by
// convertTable, not reported.
const QList<Table> &tables()
{
    static const QList<Table> list = {
        {"NOTA",
         {{"CPFCNPJ_CLIENTE", 1, true, false}, {"CPFCNPJ", 4, false, false}},
         {QStringLiteral("ALTER TABLE NOTA ADD CONSTRAINT PK_NOTA PRIMARY KEY (CPFCNPJ_CLIENTE, CHAVE)"),
          QStringLiteral("CREATE INDEX IDX_NOTA_EMITENTE ON NOTA (CPFCNPJ)")}},
        {"EMITENTE_DESTINATARIO",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE EMITENTE_DESTINATARIO ADD CONSTRAINT PK_EMITENTE_DESTINATARIO PRIMARY KEY (CPFCNPJ)")}},
        {"KESTA_DFE_CONTROLE",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE KESTA_DFE_CONTROLE ADD CONSTRAINT PK_KESTA_DFE_CONTROLE PRIMARY KEY (CPFCNPJ)")}},
        {"KESTA_DFE_LACUNA",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE KESTA_DFE_LACUNA ADD CONSTRAINT PK_KESTA_DFE_LACUNA PRIMARY KEY (CPFCNPJ, NSU_INICIAL)")}},
        {"KESTA_DFE_CONSULTA", {{"CPFCNPJ", 1, true, false}}, {}},
        {"KESTA_DFE_TRAVA",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE KESTA_DFE_TRAVA ADD CONSTRAINT PK_KESTA_DFE_TRAVA PRIMARY KEY (CPFCNPJ)")}},
        {"KESTA_CIENCIA_AUTO",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE KESTA_CIENCIA_AUTO ADD CONSTRAINT PK_KESTA_CIENCIA_AUTO PRIMARY KEY (CPFCNPJ)")}},
        {"KESTA_CIENCIA_PENDENTE",
         {{"CPFCNPJ", 1, true, false}},
         {QStringLiteral("ALTER TABLE KESTA_CIENCIA_PENDENTE ADD CONSTRAINT PK_KESTA_CIENCIA_PENDENTE PRIMARY KEY (CPFCNPJ, CHAVE)")}},
        {"KESTA_DFE_EVENTO",
         {{"CPFCNPJ", 1, true, false}, {"CPFCNPJ_AUTOR", 9, false, true}},
         {QStringLiteral("ALTER TABLE KESTA_DFE_EVENTO ADD CONSTRAINT PK_KESTA_DFE_EVENTO PRIMARY KEY (CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO)")}},
    };
    return list;
}

// The RDB$FIELD_TYPE value that marks a column as still holding numbers; fieldType gives 0 for a
// column that does not exist, so the two cases never mix.
constexpr int kInt64 = 16;

// For example, CPFCNPJ gives CPFCNPJ_TXT. When this column exists, step 1 has already run for its
// number.
QString tempName(const char *column)
{
    return QLatin1String(column) + QStringLiteral("_TXT");
}

// The column's field type (RDB$FIELD_TYPE), or 0 when the table has no such column.
Result<int> fieldType(Connection &c, const QString &table, const QString &column)
{
    // Table and column go in as bound parameters. A missing column returns no row, so scalar gives
    // a null QVariant, which becomes 0 here.
    auto v = c.scalar(QStringLiteral("SELECT F.RDB$FIELD_TYPE FROM RDB$RELATION_FIELDS R JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE"
                                     " WHERE R.RDB$RELATION_NAME = ? AND R.RDB$FIELD_NAME = ?"),
                      {table, column});
    if (!v)
        return v.error();
    return v->isNull() ? 0 : v->toInt();
}

Result<bool> tableExists(Connection &c, const QString &table)
{
    // COUNT(*) always returns one row, so the value is never null here.
    auto v = c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"), {table});
    if (!v)
        return v.error();
    return v->toInt() > 0;
}

// Groups the statements of work in one transaction instead of each committing on its own. On
// failure the rollback's own status is ignored, so the caller gets the work's error; on success it
// gets the commit's status.
Status inTransaction(Connection &c, const std::function<Status()> &work)
{
    if (const Status s = c.begin(); !s)
        return s;
    const Status s = work();
    if (!s) {
        (void)c.rollback();
        return s;
    }
    return c.commit();
}

// Every failure of this upgrade carries the code "upgrade.cpfcnpj", with a message that names the
// table.
Status failure(const QString &table, const QString &what, const QString &detail)
{
    return makeError(QStringLiteral("upgrade.cpfcnpj"), QStringLiteral("Conversão do CPF/CNPJ da tabela %1: %2").arg(table, what), detail);
}

// Fills the text column from the number, one distinct number at a time (each through the index on it).
Status fill(Connection &c, const QString &table, const Column &col, const std::function<void(const QString &)> &progress)
{
    // All distinct numbers are read into memory first. Then one UPDATE per number sets the text on
    // every row that holds it.
    const QString number = QLatin1String(col.name);
    const QString text = tempName(col.name);
    auto distinct = c.query(QStringLiteral("SELECT DISTINCT %1 FROM %2 WHERE %1 IS NOT NULL").arg(number, table));
    if (!distinct)
        return distinct.error();
    const int total = distinct->size();
    return inTransaction(c, [&]() -> Status {
        int lastTenth = 0;
        for (int i = 0; i < total; ++i) {
            const qint64 n = distinct->rows[i][0].toLongLong();
            QVariant value;
            // A negative number, or one with more than 14 digits (for example 123456789012345,
            // which has 15), stops the fill. The whole transaction rolls back, so no row keeps a
            // half-done text.
            if (n < 0 || QString::number(n).size() > 14)
                return failure(table, QStringLiteral("o número %1 da coluna %2 não é um CPF nem um CNPJ").arg(n).arg(number), {});
            // When the column has zeroIsNull and the number is 0, value stays a null QVariant and
            // the text is written as NULL. Any other number is written as its digit text passed
            // through cpfcnpj::padded.
            if (!(n == 0 && col.zeroIsNull))
                value = cpfcnpj::padded(QString::number(n));
            auto done = c.exec(QStringLiteral("UPDATE %1 SET %2 = ? WHERE %3 = ?").arg(table, text, number), {value, n});
            if (!done)
                return done.error();
            // The fraction done, in tenths. With 2000 numbers, i = 199 gives 200 * 10 / 2000 = 1,
            // reported as 10%. Progress is reported only above 1000 numbers, and at most once per
            // tenth.
            const int tenth = total ? int(qint64(i + 1) * 10 / total) : 10;
            if (total > 1000 && tenth > lastTenth) {
                lastTenth = tenth;
                progress(QStringLiteral("    %1.%2: %3%").arg(table, number).arg(tenth * 10));
            }
        }
        // Counts rows that have a number but no text, leaving out zeros when zeroIsNull. If any
        // remain, the error rolls back every update of this fill.
        auto left = c.scalar(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2 IS NOT NULL AND %3 IS NULL%4")
                                 .arg(table, number, text, col.zeroIsNull ? QStringLiteral(" AND %1 <> 0").arg(number) : QString()));
        if (!left)
            return left.error();
        if (left->toLongLong() != 0)
            return failure(table, QStringLiteral("%1 linha(s) sem o texto de %2").arg(left->toLongLong()).arg(number), {});
        return {};
    });
}

// Drops every key and index that uses one of the columns (they are made again from the table's list).
Status dropKeys(Connection &c, const QString &table, const QStringList &columns)
{
    // The table is the first parameter, followed by one '?' per column. The IN list is therefore
    // made of placeholders only, and the names stay bound values.
    QVariantList params{table};
    QStringList marks;
    for (const QString &col : columns) {
        params << col;
        marks << QStringLiteral("?");
    }
    // DISTINCT keeps a single row for an index that has more than one of the columns among its
    // segments. The LEFT JOIN leaves the constraint empty for a plain index.
    auto indexes = c.query(QStringLiteral("SELECT DISTINCT TRIM(I.RDB$INDEX_NAME), TRIM(RC.RDB$CONSTRAINT_NAME) FROM RDB$INDICES I"
                                          " JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
                                          " LEFT JOIN RDB$RELATION_CONSTRAINTS RC ON RC.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
                                          " WHERE I.RDB$RELATION_NAME = ? AND S.RDB$FIELD_NAME IN (%1)")
                               .arg(marks.join(QLatin1Char(','))),
                           params);
    if (!indexes)
        return indexes.error();
    for (int i = 0; i < indexes->size(); ++i) {
        const QString index = indexes->rows[i][0].toString();
        const QString constraint = indexes->rows[i][1].toString();
        // An index that belongs to a constraint is removed by dropping the constraint. A plain
        // index is dropped by name.
        const QString sql = constraint.isEmpty() ? QStringLiteral("DROP INDEX %1").arg(index)
                                                 : QStringLiteral("ALTER TABLE %1 DROP CONSTRAINT %2").arg(table, constraint);
        if (const Status s = c.execute(sql); !s)
            return s;
    }
    return {};
}

Status convertTable(Connection &c, const Table &t, const std::function<void(const QString &)> &progress)
{
    const QString table = QLatin1String(t.name);
    auto exists = tableExists(c, table);
    if (!exists)
        return exists.error();
    // A table that does not exist counts as done.
    if (!*exists)
        return {};

    // 1. A text column beside each number; 2. filled from the numbers.
    QStringList numbers; // the columns still numbers
    for (const Column &col : t.columns) {
        auto type = fieldType(c, table, QLatin1String(col.name));
        if (!type)
            return type.error();
        // A column already of another type, or missing, has been converted before. It is not added
        // to numbers, and fill does not run for it.
        if (*type != kInt64)
            continue;
        numbers << QLatin1String(col.name);
        auto temp = fieldType(c, table, tempName(col.name));
        if (!temp)
            return temp.error();
        // The text column is added only when it is absent, so a second run keeps it. fill still
        // runs again and rewrites its values.
        if (*temp == 0) {
            if (const Status s = inTransaction(c, [&] {
                    return c.execute(QStringLiteral("ALTER TABLE %1 ADD %2 VARCHAR(14)").arg(table, tempName(col.name)));
                });
                !s)
                return s;
        }
        progress(QStringLiteral("  %1.%2: convertendo os números em texto").arg(table, QLatin1String(col.name)));
        if (const Status s = fill(c, table, col, progress); !s)
            return s;
    }

    // 3. The numbers dropped with their keys and indexes (the fill's statements let go of them first).
    c.forgetStatements();
    if (!numbers.isEmpty()) {
        // Keys and numeric columns are dropped in one transaction. If a drop fails, the earlier
        // drops roll back too, and the number columns stay.
        if (const Status s = inTransaction(c, [&]() -> Status {
                if (const Status d = dropKeys(c, table, numbers); !d)
                    return d;
                for (const QString &n : numbers) {
                    if (const Status d = c.execute(QStringLiteral("ALTER TABLE %1 DROP %2").arg(table, n)); !d)
                        return d;
                }
                return {};
            });
            !s)
            return s;
    }

    // 4. Each text column under the number's name, in its place, NOT NULL where the number was.
    for (const Column &col : t.columns) {
        auto type = fieldType(c, table, QLatin1String(col.name));
        if (!type)
            return type.error();
        auto temp = fieldType(c, table, tempName(col.name));
        if (!temp)
            return temp.error();
        // Runs only when the number column is gone and its text column exists. This also covers a
        // run that stopped after step 3.
        if (*type != 0 || *temp == 0)
            continue;
        // The rename is committed on its own, before the next transaction refers to the column by
        // its new name.
        if (const Status s = inTransaction(c, [&] {
                return c.execute(QStringLiteral("ALTER TABLE %1 ALTER %2 TO %3").arg(table, tempName(col.name), QLatin1String(col.name)));
            });
            !s)
            return s;
        if (const Status s = inTransaction(c, [&]() -> Status {
                // The position comes from the table list. For example, KESTA_DFE_EVENTO's
                // CPFCNPJ_AUTOR goes back to position 9.
                if (const Status p = c.execute(QStringLiteral("ALTER TABLE %1 ALTER %2 POSITION %3").arg(table, QLatin1String(col.name)).arg(col.position));
                    !p)
                    return p;
                if (col.notNull)
                    return c.execute(QStringLiteral("ALTER TABLE %1 ALTER %2 SET NOT NULL").arg(table, QLatin1String(col.name)));
                return {};
            });
            !s)
            return s;
    }

    // 5. The keys and indexes made again (those missing).
    for (const QString &key : t.keys) {
        // Takes the object's name from its statement. For "CREATE INDEX IDX_NOTA_EMITENTE ON ..."
        // word 2 is IDX_NOTA_EMITENTE; for "ALTER TABLE NOTA ADD CONSTRAINT PK_NOTA ..." word 5 is
        // PK_NOTA.
        const QString name = key.section(QLatin1Char(' '), key.startsWith(QLatin1String("CREATE")) ? 2 : 5, key.startsWith(QLatin1String("CREATE")) ? 2 : 5);
        // The name is looked up both as an index name and as a constraint name, because a primary
        // key is found under its constraint.
        auto there = c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$INDICES I LEFT JOIN RDB$RELATION_CONSTRAINTS RC ON RC.RDB$INDEX_NAME = I.RDB$INDEX_NAME"
                                             " WHERE I.RDB$RELATION_NAME = ? AND (I.RDB$INDEX_NAME = ? OR RC.RDB$CONSTRAINT_NAME = ?)"),
                              {table, name, name});
        if (!there)
            return there.error();
        if (there->toInt() > 0)
            continue;
        progress(QStringLiteral("  %1: refazendo %2").arg(table, name));
        if (const Status s = inTransaction(c, [&] { return c.execute(key); }); !s)
            return s;
    }
    return {};
}

} // namespace

// Returns the procedure's CREATE OR ALTER text. FLAG 'N' gives the digits without punctuation; 11
// characters become ddd.ddd.ddd-dd, 14 become dd.ddd.ddd/dddd-dd, and any other length is returned
// as it is. For example, '191' padded to 00000000191 passes the CPF check (D1 9, D2 1), and padded
// to 14 digits it passes the CNPJ check too. With both readings valid, the 11-digit form is used,
// giving 000.000.001-91.
QString formataCpfCnpjProcedure()
{
    // Text in. A stored form (14 characters, or 11 beginning with a zero) is punctuated as it is; a text
    // with letters is a CNPJ; any other run of digits (a number, as older versions passed) follows the
    // number rule: the kind by the check digits when exactly one reading is valid, else by the number of
    // digits, so every number gives what it gave before.
    return QStringLiteral(
        "CREATE OR ALTER PROCEDURE FORMATA_CPFCNPJ (CPFCNPJ VARCHAR(24), FLAG CHAR(1) = NULL)\n"
        "RETURNS (RESULTADO VARCHAR(24))\n"
        "AS\n"
        "DECLARE S VARCHAR(24);\n"
        "DECLARE P VARCHAR(24);\n"
        "DECLARE CPF_OK SMALLINT = 0;\n"
        "DECLARE CNPJ_OK SMALLINT = 0;\n"
        "DECLARE I INTEGER;\n"
        "DECLARE SOMA INTEGER;\n"
        "DECLARE D1 INTEGER;\n"
        "DECLARE D2 INTEGER;\n"
        "BEGIN\n"
        "  IF (CPFCNPJ IS NULL) THEN\n"
        "  BEGIN\n"
        "    RESULTADO = NULL;\n"
        "    SUSPEND;\n"
        "    EXIT;\n"
        "  END\n"
        "  S = UPPER(TRIM(CPFCNPJ));\n"
        "  IF (CHAR_LENGTH(S) = 14 OR (CHAR_LENGTH(S) = 11 AND S STARTING WITH '0') OR S SIMILAR TO '%[A-Z]%') THEN\n"
        "    P = S;\n"
        "  ELSE\n"
        "  BEGIN\n"
        "    WHILE (CHAR_LENGTH(S) > 1 AND S STARTING WITH '0') DO S = SUBSTRING(S FROM 2);\n"
        "    IF (CHAR_LENGTH(S) <= 11) THEN\n"
        "    BEGIN\n"
        "      P = LPAD(S, 11, '0');\n"
        "      IF (P <> LPAD('', 11, SUBSTRING(P FROM 1 FOR 1))) THEN\n"
        "      BEGIN\n"
        "        SOMA = 0; I = 1;\n"
        "        WHILE (I <= 9) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * (11 - I); I = I + 1; END\n"
        "        D1 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
        "        SOMA = 0; I = 1;\n"
        "        WHILE (I <= 10) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * (12 - I); I = I + 1; END\n"
        "        D2 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
        "        IF (D1 = CAST(SUBSTRING(P FROM 10 FOR 1) AS INTEGER) AND D2 = CAST(SUBSTRING(P FROM 11 FOR 1) AS INTEGER)) THEN CPF_OK = 1;\n"
        "      END\n"
        "      P = LPAD(S, 14, '0');\n"
        "      IF (P <> LPAD('', 14, SUBSTRING(P FROM 1 FOR 1))) THEN\n"
        "      BEGIN\n"
        "        SOMA = 0; I = 1;\n"
        "        WHILE (I <= 12) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * IIF(I <= 4, 6 - I, 14 - I); I = I + 1; END\n"
        "        D1 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
        "        SOMA = 0; I = 1;\n"
        "        WHILE (I <= 13) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * IIF(I <= 5, 7 - I, 15 - I); I = I + 1; END\n"
        "        D2 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
        "        IF (D1 = CAST(SUBSTRING(P FROM 13 FOR 1) AS INTEGER) AND D2 = CAST(SUBSTRING(P FROM 14 FOR 1) AS INTEGER)) THEN CNPJ_OK = 1;\n"
        "      END\n"
        "      IF (CPF_OK = 1 AND CNPJ_OK = 0) THEN P = LPAD(S, 11, '0');\n"
        "      ELSE IF (CPF_OK = 0 AND CNPJ_OK = 1) THEN P = LPAD(S, 14, '0');\n"
        "      ELSE P = LPAD(S, 11, '0');\n"
        "    END\n"
        "    ELSE IF (CHAR_LENGTH(S) <= 14) THEN\n"
        "      P = LPAD(S, 14, '0');\n"
        "    ELSE\n"
        "      P = S;\n"
        "  END\n"
        "  IF (FLAG = 'N') THEN\n"
        "    RESULTADO = P;\n"
        "  ELSE IF (CHAR_LENGTH(P) = 11) THEN\n"
        "    RESULTADO = SUBSTRING(P FROM 1 FOR 3) || '.' || SUBSTRING(P FROM 4 FOR 3) || '.' || SUBSTRING(P FROM 7 FOR 3) || '-' || SUBSTRING(P FROM 10 FOR 2);\n"
        "  ELSE IF (CHAR_LENGTH(P) <> 14) THEN\n"
        "    RESULTADO = P;\n"
        "  ELSE\n"
        "    RESULTADO = SUBSTRING(P FROM 1 FOR 2) || '.' || SUBSTRING(P FROM 3 FOR 3) || '.' || SUBSTRING(P FROM 6 FOR 3) || '/' || SUBSTRING(P FROM 9 FOR 4) || '-' || SUBSTRING(P FROM 13 FOR 2);\n"
        "  SUSPEND;\n"
        "END");
}

// Parameter type 0 selects the procedure's input parameters. Tables are converted in list order,
// and the first failure stops the rest.
Status convertCpfCnpjColumns(Connection &c, const std::function<void(const QString &)> &progress)
{
    // The procedure is replaced only while it still takes a number (replacing it fails while another
    // attachment has it in use).
    auto parameter = c.scalar(QStringLiteral("SELECT F.RDB$FIELD_TYPE FROM RDB$PROCEDURE_PARAMETERS P JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = P.RDB$FIELD_SOURCE"
                                             " WHERE P.RDB$PROCEDURE_NAME = 'FORMATA_CPFCNPJ' AND P.RDB$PARAMETER_NAME = 'CPFCNPJ' AND P.RDB$PARAMETER_TYPE = 0"));
    if (!parameter)
        return parameter.error();
    // A null result means the procedure does not exist yet, so it is created here. A procedure
    // whose input is already text is left alone.
    if (parameter->isNull() || parameter->toInt() == kInt64) {
        progress(QStringLiteral("  FORMATA_CPFCNPJ: recebe texto"));
        if (const Status s = inTransaction(c, [&] { return c.execute(formataCpfCnpjProcedure()); }); !s)
            return s;
    }
    for (const Table &t : tables()) {
        if (const Status s = convertTable(c, t, progress); !s)
            return s;
    }
    return {};
}

} // namespace kesta::db
