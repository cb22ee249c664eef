#include "database/schema.h"

#include "database/connection.h"

namespace kesta::db {

QStringList baseSchemaStatements()
{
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
        // CPF or CNPJ as text. With the flag 'N', the digits zero-padded to 11 or 14; without it, punctuated.
        // The kind follows the check digits when exactly one reading is valid, else the number of digits
        // (the same rule the program applies everywhere). A number of 12 digits or more is always a CNPJ.
        QStringLiteral(
            "CREATE PROCEDURE FORMATA_CPFCNPJ (CPFCNPJ BIGINT, FLAG CHAR(1) = NULL)\n"
            "RETURNS (RESULTADO VARCHAR(24))\n"
            "AS\n"
            "DECLARE S VARCHAR(20);\n"
            "DECLARE P VARCHAR(20);\n"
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
            "  S = CAST(CPFCNPJ AS VARCHAR(20));\n"
            "  IF (CHAR_LENGTH(S) <= 11) THEN\n"
            "  BEGIN\n"
            "    P = LPAD(S, 11, '0');\n"
            "    IF (P <> LPAD('', 11, SUBSTRING(P FROM 1 FOR 1))) THEN\n"
            "    BEGIN\n"
            "      SOMA = 0; I = 1;\n"
            "      WHILE (I <= 9) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * (11 - I); I = I + 1; END\n"
            "      D1 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
            "      SOMA = 0; I = 1;\n"
            "      WHILE (I <= 10) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * (12 - I); I = I + 1; END\n"
            "      D2 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
            "      IF (D1 = CAST(SUBSTRING(P FROM 10 FOR 1) AS INTEGER) AND D2 = CAST(SUBSTRING(P FROM 11 FOR 1) AS INTEGER)) THEN CPF_OK = 1;\n"
            "    END\n"
            "    P = LPAD(S, 14, '0');\n"
            "    IF (P <> LPAD('', 14, SUBSTRING(P FROM 1 FOR 1))) THEN\n"
            "    BEGIN\n"
            "      SOMA = 0; I = 1;\n"
            "      WHILE (I <= 12) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * IIF(I <= 4, 6 - I, 14 - I); I = I + 1; END\n"
            "      D1 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
            "      SOMA = 0; I = 1;\n"
            "      WHILE (I <= 13) DO BEGIN SOMA = SOMA + CAST(SUBSTRING(P FROM I FOR 1) AS INTEGER) * IIF(I <= 5, 7 - I, 15 - I); I = I + 1; END\n"
            "      D2 = IIF(MOD(SOMA, 11) < 2, 0, 11 - MOD(SOMA, 11));\n"
            "      IF (D1 = CAST(SUBSTRING(P FROM 13 FOR 1) AS INTEGER) AND D2 = CAST(SUBSTRING(P FROM 14 FOR 1) AS INTEGER)) THEN CNPJ_OK = 1;\n"
            "    END\n"
            "    IF (CPF_OK = 1 AND CNPJ_OK = 0) THEN P = LPAD(S, 11, '0');\n"
            "    ELSE IF (CPF_OK = 0 AND CNPJ_OK = 1) THEN P = LPAD(S, 14, '0');\n"
            "    ELSE P = LPAD(S, 11, '0');\n"
            "  END\n"
            "  ELSE\n"
            "    P = LPAD(S, 14, '0');\n"
            "  IF (CHAR_LENGTH(S) > 14) THEN\n"
            "    P = S;\n"
            "  IF (FLAG = 'N') THEN\n"
            "    RESULTADO = P;\n"
            "  ELSE IF (CHAR_LENGTH(P) = 11) THEN\n"
            "    RESULTADO = SUBSTRING(P FROM 1 FOR 3) || '.' || SUBSTRING(P FROM 4 FOR 3) || '.' || SUBSTRING(P FROM 7 FOR 3) || '-' || SUBSTRING(P FROM 10 FOR 2);\n"
            "  ELSE IF (CHAR_LENGTH(P) <> 14) THEN\n"
            "    RESULTADO = P;\n"
            "  ELSE\n"
            "    RESULTADO = SUBSTRING(P FROM 1 FOR 2) || '.' || SUBSTRING(P FROM 3 FOR 3) || '.' || SUBSTRING(P FROM 6 FOR 3) || '/' || SUBSTRING(P FROM 9 FOR 4) || '-' || SUBSTRING(P FROM 13 FOR 2);\n"
            "  SUSPEND;\n"
            "END"),
        QStringLiteral("INSERT INTO PARAMETROS (NOME, VALOR) VALUES ('DB_VERSION', '1000')"),
    };
}

Status createBaseSchema(Connection &c)
{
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
    if (!v || v->isNull())
        return std::nullopt;
    bool ok = false;
    const int n = v->toString().trimmed().toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

const QMap<int, QString> &upgradeScripts()
{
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
    return upgradeScripts().value(version) + QStringLiteral("\nUPDATE PARAMETROS SET VALOR = %1 WHERE NOME = 'DB_VERSION'^").arg(version);
}

} // namespace kesta::db
