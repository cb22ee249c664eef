/*
 * Builds a new database at version 1000 and tracks how far a database has been upgraded.
 * baseSchemaStatements lists the statements that createBaseSchema runs in order: the tables, their
 * indexes, the procedure and the DB_VERSION row. storedVersion reads that row back. upgradeScripts
 * maps each later version to its '^'-ended script, and upgradeText adds the UPDATE that stamps the
 * version. The stamp is in the same text as the script, so running a version's text also records
 * its number.
 */
#include "database/schema.h"

#include "database/connection.h"
#include "database/cpfcnpjcolumns.h"

namespace kesta::db {

QStringList baseSchemaStatements()
{
    // Order matters: each table comes before its indexes, and PARAMETROS must exist before the
    // closing INSERT of DB_VERSION.
    return {
        QStringLiteral("CREATE TABLE NOTA ("
                       " CPFCNPJ_CLIENTE BIGINT NOT NULL,"
                       " CHAVE VARCHAR(50) NOT NULL,"
                       " NSU BIGINT,"
                       " CPFCNPJ BIGINT,"
                       " RAZAO_SOCIAL VARCHAR(150),"
                       " IE VARCHAR(14),"
                       " DATA_EMISSAO TIMESTAMP,"
                       " TP_NF INTEGER,"
                       " VALOR NUMERIC(18,2),"
                       " DIG_VAL VARCHAR(40),"
                       " DATA_RECEBIMENTO TIMESTAMP,"
                       " PROTOCOLO VARCHAR(20),"
                       " SITUACAO CHAR(2),"
                       " RESUMIDA CHAR(1),"
                       " TP_NF_PELIM CHAR(1),"
                       " DATA_ENTREGA DATE,"
                       " DATA_CONTABILIZACAO DATE,"
                       " CONSTRAINT PK_NOTA PRIMARY KEY (CPFCNPJ_CLIENTE, CHAVE))"),
        QStringLiteral("CREATE DESCENDING INDEX IDX_NOTA_EMISSAO ON NOTA (DATA_EMISSAO)"),
        QStringLiteral("CREATE INDEX IDX_NOTA_EMITENTE ON NOTA (CPFCNPJ)"),
        QStringLiteral("CREATE INDEX IDX_NOTA_CHAVE ON NOTA (CHAVE)"),
        QStringLiteral("CREATE TABLE EMITENTE_DESTINATARIO ("
                       " CPFCNPJ BIGINT NOT NULL,"
                       " NOME VARCHAR(150),"
                       " DATA_VALIDADE DATE,"
                       " ATIVO CHAR(1),"
                       " SERIE_CERT VARCHAR(100),"
                       " CONSTRAINT PK_EMITENTE_DESTINATARIO PRIMARY KEY (CPFCNPJ))"),
        QStringLiteral("CREATE TABLE PARAMETROS ("
                       " NOME VARCHAR(50) NOT NULL,"
                       " VALOR VARCHAR(1000),"
                       " CONSTRAINT PK_PARAMETROS PRIMARY KEY (NOME))"),
        // CPF or CNPJ as text. With the flag 'N', the stored form (zero-padded to 11 or 14 characters);
        // without it, punctuated. A new database gets the procedure that takes text at once (it gives
        // every number what the numeric one of version 1000 gave): version 1010 replaces it in older ones.
        formataCpfCnpjProcedure(),
        QStringLiteral("INSERT INTO PARAMETROS (NOME, VALOR) VALUES ('DB_VERSION', '1000')"),
    };
}

Status createBaseSchema(Connection &c)
{
    // Stops at the first statement that fails and returns its error. The statements already run
    // are not undone here.
    for (const QString &statement : baseSchemaStatements()) {
        const Status s = c.execute(statement);
        if (!s)
            return s;
    }
    return {};
}

std::optional<int> storedVersion(Connection &c)
{
    auto v = c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'DB_VERSION'"));
    // A read error and a NULL value both give no version, the same as a missing row.
    if (!v || v->isNull())
        return std::nullopt;
    bool ok = false;
    // The text is trimmed before parsing, so " 1009 " gives 1009, while "abc" gives no version.
    const int n = v->toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

const QMap<int, QString> &upgradeScripts()
{
    // QMap keeps the keys in ascending order. The 1010 entry has no script, so its upgrade text is
    // only the stamp.
    static const QMap<int, QString> scripts = {
        {1001, QStringLiteral("CREATE TABLE EMAIL (\n"
                              "    EMAIL VARCHAR(80),\n"
                              "    NOME VARCHAR(80),\n"
                              "    HOST VARCHAR(80),\n"
                              "    USERNAME VARCHAR(80),\n"
                              "    SENHA VARCHAR(120),\n"
                              "    PORT VARCHAR(5),\n"
                              "    SETTLS CHAR(1))^\n")},
        {1002, QStringLiteral("ALTER TABLE NOTA ADD TIPO_IMPORTACAO CHAR(1)^\n")},
        {1003, QStringLiteral("ALTER TABLE NOTA ADD DOWNLOAD_XML CHAR(1)^\n")},
        {1004, QStringLiteral("ALTER TABLE NOTA ADD DATA_IMPORTACAO_XML DATE^\n")},
        {1005, QStringLiteral("ALTER TABLE NOTA ADD DATA_MANIFESTACAO DATE, ADD TIPO_MANIFESTACAO SMALLINT^\n")},
        {1006, QStringLiteral("ALTER TABLE EMITENTE_DESTINATARIO ALTER SERIE_CERT TYPE VARCHAR(256) CHARACTER SET WIN1252^\n")},
        {1007, QStringLiteral("ALTER TABLE EMITENTE_DESTINATARIO ADD TIPO CHAR(2)^\n")},
        {1008, QStringLiteral("ALTER TABLE EMITENTE_DESTINATARIO ADD UF CHAR(2)^\n")},
        {1009, QStringLiteral("ALTER TABLE NOTA ADD LOTE INTEGER^\n")},
        {1010, QString()}, // CPF/CNPJ as text: convertCpfCnpjColumns, before the stamp
    };
    return scripts;
}

QString upgradeText(int version)
{
    // value() gives an empty string for a version with no script. For 1002 the result is "ALTER
    // TABLE NOTA ADD TIPO_IMPORTACAO CHAR(1)^\n" followed by "\nUPDATE PARAMETROS SET VALOR = 1002
    // WHERE NOME = 'DB_VERSION'^", which splits into two statements. For 1010 only the UPDATE
    // remains.
    return upgradeScripts().value(version) + QStringLiteral("\nUPDATE PARAMETROS SET VALOR = %1 WHERE NOME = 'DB_VERSION'^").arg(version);
}

} // namespace kesta::db
