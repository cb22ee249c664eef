/*
 * Owns the single database connection of the notes screens and the fixed set of named DataSets
 * built on it, each with its SQL, parameter names and, for editable ones, the table and key
 * columns to write back to. create opens the database, first creating it with its base schema when
 * it is local and absent. The constructor hands the connection to every DataSet and installs the
 * list hooks. One instance can be published process-wide through setInstance. The remaining
 * methods are one-off scalar queries for parameters, versions, lot numbers, NSUs and single note
 * columns, plus thin wrappers for CPF/CNPJ formatting.
 */
#include "database/dmnota.h"

#include "database/schema.h"

#include "common/cpfcnpj.h"
#include "common/paths.h"
#include "common/xmlstorepath.h"

#include <QFileInfo>
#include <QNetworkInterface>

namespace kesta::db {

namespace {
// Set only through setInstance and cleared by the destructor of the instance it points to.
DmNota *s_instance = nullptr;

// Each entry names the table a DataSet writes back to and the columns that pick the row. EMAIL's
// entry lists no key columns.
const DataSet::WriteThrough kNota{QStringLiteral("NOTA"), {QStringLiteral("CPFCNPJ_CLIENTE"), QStringLiteral("CHAVE")}};
const DataSet::WriteThrough kParametros{QStringLiteral("PARAMETROS"), {QStringLiteral("NOME")}};
const DataSet::WriteThrough kEmitDest{QStringLiteral("EMITENTE_DESTINATARIO"), {QStringLiteral("CPFCNPJ")}};
const DataSet::WriteThrough kEmail{QStringLiteral("EMAIL"), {}};
} // namespace

namespace sql {

QString notasEntrada()
{
    // The note number is characters 26 to 34 of the 44-digit access key. CHECKS and XML start as
    // 'N' in every row; markXml later sets XML to 'S' where the file exists.
    return QStringLiteral(
        "SELECT 'N' AS CHECKS , 'N' AS XML , SUBSTRING(N.CHAVE from 26 for 9) AS NR_NOTA , "
        "(SELECT RESULTADO FROM FORMATA_CPFCNPJ(N.CPFCNPJ, 'N')) AS CPFCNPJ2 , "
        "(SELECT RESULTADO FROM FORMATA_CPFCNPJ(N.CPFCNPJ_CLIENTE, 'N')) AS CPFCNPJ_CLIENTE2 , N.* , C.NOME AS NOME_CLIENTE "
        "FROM NOTA N INNER JOIN EMITENTE_DESTINATARIO C ON (C.CPFCNPJ = N.CPFCNPJ_CLIENTE) ORDER BY N.DATA_EMISSAO DESC, N.CPFCNPJ");
}

QString conciliacao(const QString &where)
{
    // Same columns as the entry list but with no ORDER BY. The caller's text is appended
    // unchanged, so it must be a complete SQL clause; the constructor passes only fixed WHERE
    // literals.
    return QStringLiteral(
               "SELECT 'N' AS CHECKS , 'N' AS XML , SUBSTRING(N.CHAVE from 26 for 9) AS NR_NOTA , "
               "(SELECT RESULTADO FROM FORMATA_CPFCNPJ(N.CPFCNPJ, 'N')) AS CPFCNPJ2 , "
               "(SELECT RESULTADO FROM FORMATA_CPFCNPJ(N.CPFCNPJ_CLIENTE, 'N')) AS CPFCNPJ_CLIENTE2 , C.NOME AS NOME_CLIENTE , N.* "
               "FROM NOTA N INNER JOIN EMITENTE_DESTINATARIO C ON (C.CPFCNPJ = N.CPFCNPJ_CLIENTE) ")
        + where;
}

} // namespace sql

// Each DataSet gets its name, SQL, the parameter names its SQL binds and, when editable, its
// write-back target. m_conn is moved in last and shared with the DataSets in the body.
DmNota::DmNota(std::unique_ptr<Connection> connection)
    : cdsNota(QStringLiteral("cdsNota"), QStringLiteral("SELECT * FROM NOTA WHERE CPFCNPJ_CLIENTE = :CPFCNPJ_CLIENTE AND CHAVE = :CHAVE"),
              {QStringLiteral("CPFCNPJ_CLIENTE"), QStringLiteral("CHAVE")}, kNota)
    , cdsPARAMETROS(QStringLiteral("cdsPARAMETROS"), QStringLiteral("SELECT * FROM PARAMETROS WHERE NOME = :NOME"), {QStringLiteral("NOME")}, kParametros)
    , cdsCON_NOTAS_ENTRADA(QStringLiteral("cdsCON_NOTAS_ENTRADA"), sql::notasEntrada())
    , cdsCON_NOTAS_SAIDA(QStringLiteral("cdsCON_NOTAS_SAIDA"),
                         QStringLiteral("SELECT 'N' AS XML , (SELECT RESULTADO FROM FORMATA_CPFCNPJ(N.CPFCNPJ_CLIENTE, 'N')) AS CPFCNPJ2 , N.* , "
                                        "C.NOME AS NOME_CLIENTE FROM NOTA N INNER JOIN EMITENTE_DESTINATARIO C ON (C.CPFCNPJ = N.CPFCNPJ_CLIENTE) "
                                        "WHERE N.CPFCNPJ = :CPFCNPJ ORDER BY N.DATA_EMISSAO DESC, N.CPFCNPJ_CLIENTE"),
                         {QStringLiteral("CPFCNPJ")})
    , cdsCON_EmitDest(QStringLiteral("cdsCON_EmitDest"),
                      QStringLiteral("SELECT EM.* ,(SELECT COUNT(*) FROM NOTA WHERE CPFCNPJ_CLIENTE = EM.CPFCNPJ) AS QTD_NOTAS "
                                     ",(SELECT SUM(VALOR) FROM NOTA WHERE CPFCNPJ_CLIENTE = EM.CPFCNPJ) AS TOTAL_NOTAS "
                                     ",(SELECT COUNT(DISTINCT CPFCNPJ) FROM NOTA WHERE CPFCNPJ_CLIENTE = EM.CPFCNPJ) AS QTD_EMIT FROM EMITENTE_DESTINATARIO EM"))
    , cdsEMIT_DEST(QStringLiteral("cdsEMIT_DEST"), QStringLiteral("SELECT * FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = :CPFCNPJ"), {QStringLiteral("CPFCNPJ")},
                   kEmitDest)
    , cdsCON_EmitDestOK(QStringLiteral("cdsCON_EmitDestOK"),
                        QStringLiteral("SELECT C.* FROM EMITENTE_DESTINATARIO C WHERE C.ATIVO = 'S' AND C.DATA_VALIDADE >= CURRENT_DATE AND C.SERIE_CERT <> ''"))
    , cdsNomesEmitentes(QStringLiteral("cdsNomesEmitentes"), QStringLiteral("SELECT DISTINCT N.RAZAO_SOCIAL FROM NOTA N ORDER BY N.RAZAO_SOCIAL"))
    , cdsDistinctEmitentes(QStringLiteral("cdsDistinctEmitentes"),
                           QStringLiteral("SELECT DISTINCT N.CPFCNPJ ,N.RAZAO_SOCIAL ,(SELECT COUNT(*) FROM NOTA WHERE CPFCNPJ = N.CPFCNPJ) AS QTD "
                                          ",(SELECT SUM(VALOR) FROM NOTA WHERE CPFCNPJ = N.CPFCNPJ) AS TOTAL "
                                          ",(SELECT COUNT(DISTINCT CPFCNPJ_CLIENTE) FROM NOTA WHERE CPFCNPJ = N.CPFCNPJ) AS QTD_DEST FROM NOTA N ORDER BY N.RAZAO_SOCIAL"))
    , cdsNomesCliente(QStringLiteral("cdsNomesCliente"),
                      QStringLiteral("SELECT DISTINCT EM.NOME FROM NOTA N INNER JOIN EMITENTE_DESTINATARIO EM ON (EM.CPFCNPJ = N.CPFCNPJ_CLIENTE)"))
    , cdsNConciliadasDTE(QStringLiteral("cdsNConciliadasDTE"), sql::conciliacao(QStringLiteral("WHERE N.DATA_ENTREGA IS NULL")))
    , cdsConciliadasDTE(QStringLiteral("cdsConciliadasDTE"), sql::conciliacao(QStringLiteral("WHERE N.DATA_ENTREGA IS NOT NULL")))
    , cdsNConciliadasDTC(QStringLiteral("cdsNConciliadasDTC"), sql::conciliacao(QStringLiteral("WHERE N.DATA_CONTABILIZACAO IS NULL")))
    , cdsConciliadasDTC(QStringLiteral("cdsConciliadasDTC"), sql::conciliacao(QStringLiteral("WHERE N.DATA_CONTABILIZACAO IS NOT NULL")))
    , cdsEmail(QStringLiteral("cdsEmail"), QStringLiteral("SELECT * FROM EMAIL"), {}, kEmail)
    , m_conn(std::move(connection))
{
    // A DataSet left out of allDataSets never receives the connection.
    for (DataSet *ds : allDataSets())
        ds->setConnection(m_conn.get());
    installListHooks();
}

DmNota::~DmNota()
{
    // Only the published instance clears the pointer, so destroying some other DmNota leaves it in
    // place.
    if (s_instance == this)
        s_instance = nullptr;
}

DmNota *DmNota::instance()
{
    return s_instance;
}

void DmNota::setInstance(DmNota *dm)
{
    s_instance = dm;
}

QList<DataSet *> DmNota::allDataSets()
{
    // Must list every DataSet member; the constructor relies on it to wire connections.
    return {&cdsNota,           &cdsPARAMETROS,        &cdsCON_NOTAS_ENTRADA, &cdsCON_NOTAS_SAIDA, &cdsCON_EmitDest,
            &cdsEMIT_DEST,      &cdsCON_EmitDestOK,    &cdsNomesEmitentes,    &cdsDistinctEmitentes, &cdsNomesCliente,
            &cdsNConciliadasDTE, &cdsConciliadasDTE,   &cdsNConciliadasDTC,   &cdsConciliadasDTC,  &cdsEmail};
}

// The note lists mark the rows whose XML file exists. The display of CPF/CNPJ columns and the
// formats by field type are the table models' business (they read the column types).
void DmNota::installListHooks()
{
    const auto markXml = [](DataSet &ds) {
        const int xml = ds.fieldIndex(QStringLiteral("XML"));
        const int name = ds.fieldIndex(QStringLiteral("RAZAO_SOCIAL"));
        const int doc = ds.fieldIndex(QStringLiteral("CPFCNPJ"));
        const int key = ds.fieldIndex(QStringLiteral("CHAVE"));
        // A list whose query lacks any of these columns is left as it is.
        if (xml < 0 || name < 0 || doc < 0 || key < 0)
            return;
        const QString root = paths::notesDir();
        // Starts at the current record and runs to the last row. Rows whose file is absent keep
        // the 'N' from the query.
        for (int r = ds.recNo(); r < ds.rowCount(); ++r) {
            const QVariant cnpj = ds.value(r, doc);
            // A NULL CPFCNPJ is passed as an empty string, not as the text of a null. An empty
            // path from the store means no file to look for.
            const QString path = xmlstore::filePathIn(root, ds.value(r, name).toString(), cnpj.isNull() ? QString() : cnpj.toString(),
                                                      ds.value(r, key).toString());
            if (!path.isEmpty() && QFileInfo::exists(path))
                ds.setValue(r, QStringLiteral("XML"), QStringLiteral("S"));
        }
    };
    // Only these six queries select an XML column. The other lists get no hook.
    for (DataSet *ds : {&cdsCON_NOTAS_ENTRADA, &cdsCON_NOTAS_SAIDA, &cdsNConciliadasDTE, &cdsConciliadasDTE, &cdsNConciliadasDTC, &cdsConciliadasDTC})
        ds->afterOpen = markXml;
}

Result<std::unique_ptr<DmNota>> DmNota::create(const ConnectionParams &params)
{
    // A remote database, or a local file already present, is only opened. A missing local file is
    // created, opened and given the base schema.
    if (!isRemote(params.database) && !QFileInfo::exists(params.database)) {
        const Status created = Connection::create(params);
        if (!created)
            return created.error();
        auto conn = Connection::open(params);
        if (!conn)
            return conn.error();
        // A file without its whole schema would be taken for a database on the next start: drop it.
        const Status schema = createBaseSchema(*conn.value());
        // dropDatabase's own result is ignored; the schema error is what the caller gets.
        if (!schema) {
            (void)conn.value()->dropDatabase();
            return schema.error();
        }
        return std::make_unique<DmNota>(std::move(conn.value()));
    }
    auto conn = Connection::open(params);
    if (!conn)
        return conn.error();
    return std::make_unique<DmNota>(std::move(conn.value()));
}

Result<std::unique_ptr<DmNota>> DmNota::createFromSettings()
{
    return create(paramsFromSettings());
}

int DmNota::VersaoDados()
{
    // 0 when no version can be read.
    return storedVersion(*m_conn).value_or(0);
}

bool DmNota::PodeExecutar()
{
    const int v = VersaoDados();
    // 0 means no version recorded. DB_VERSION is written as kBaseVersion, ignoring any write
    // failure, and this run does not proceed. Otherwise the run proceeds only at kCurrentVersion
    // or above.
    if (v != 0)
        return v >= kCurrentVersion;
    (void)GravaParametro(QStringLiteral("DB_VERSION"), QString::number(kBaseVersion));
    return false;
}

int DmNota::GetUltimoLote()
{
    // The next lot number: a highest LOTE of 41 gives 42, and an empty NOTA gives 1. A failed
    // query or NULL result returns 0.
    auto v = m_conn->scalar(QStringLiteral("SELECT COALESCE(MAX(LOTE), 0)+1 FROM NOTA"));
    if (!v || v->isNull())
        return 0;
    return v->toInt();
}

QString DmNota::UltimoNSU(const QString &cpfcnpj)
{
    // Text that does not parse as a CPF/CNPJ gives an empty result without querying.
    const CpfCnpj n = CpfCnpj::fromText(cpfcnpj);
    if (n.isNull())
        return {};
    // The highest NSU among that recipient's notes, returned as text. It is empty when the
    // recipient has none.
    auto v = m_conn->scalar(QStringLiteral("SELECT MAX(NSU) FROM NOTA WHERE CPFCNPJ_CLIENTE = ?"), {sqlValue(n)});
    if (!v || v->isNull())
        return {};
    return v->toString();
}

Result<int> DmNota::CountNotas()
{
    auto v = m_conn->scalar(QStringLiteral("SELECT COUNT(*) FROM NOTA"));
    if (!v)
        return v.error();
    return v->toInt();
}

const QStringList &DmNota::notaColumns()
{
    // Whitelist for ValidaNotaByChave, which puts the column name into the SQL text.
    static const QStringList cols = {
        QStringLiteral("CPFCNPJ_CLIENTE"), QStringLiteral("CHAVE"), QStringLiteral("NSU"), QStringLiteral("CPFCNPJ"),
        QStringLiteral("RAZAO_SOCIAL"), QStringLiteral("IE"), QStringLiteral("DATA_EMISSAO"), QStringLiteral("TP_NF"),
        QStringLiteral("VALOR"), QStringLiteral("DIG_VAL"), QStringLiteral("DATA_RECEBIMENTO"), QStringLiteral("PROTOCOLO"),
        QStringLiteral("SITUACAO"), QStringLiteral("RESUMIDA"), QStringLiteral("TP_NF_PELIM"), QStringLiteral("DATA_ENTREGA"),
        QStringLiteral("DATA_CONTABILIZACAO"), QStringLiteral("TIPO_IMPORTACAO"), QStringLiteral("DOWNLOAD_XML"),
        QStringLiteral("DATA_IMPORTACAO_XML"), QStringLiteral("DATA_MANIFESTACAO"), QStringLiteral("TIPO_MANIFESTACAO"), QStringLiteral("LOTE"),
    };
    return cols;
}

QString DmNota::ValidaNotaByChave(const QString &column, const QString &chave)
{
    // Case and surrounding spaces are ignored: " nsu" becomes "NSU" and is accepted. Any name not
    // in notaColumns returns empty without querying.
    const QString col = column.trimmed().toUpper();
    if (!notaColumns().contains(col))
        return {};
    auto v = m_conn->scalar(QStringLiteral("SELECT %1 FROM NOTA WHERE CHAVE = ?").arg(col), {chave});
    if (!v || v->isNull())
        return {};
    // Decimal values are rendered through their own toString. Every other type uses QVariant's
    // conversion.
    if (v->metaType().id() == qMetaTypeId<Decimal>())
        return v->value<Decimal>().toString();
    return v->toString();
}

QString DmNota::Valida_Destinatario(CpfCnpj cpfcnpj)
{
    auto v = m_conn->scalar(QStringLiteral("SELECT NOME FROM EMITENTE_DESTINATARIO WHERE CPFCNPJ = ?"), {sqlValue(cpfcnpj)});
    // Empty when the recipient is unknown or the query fails.
    return v && !v->isNull() ? v->toString() : QString();
}

QString DmNota::LeParametro(const QString &name)
{
    auto v = m_conn->scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = ?"), {name});
    // A missing parameter and a failed query both read as an empty string.
    return v && !v->isNull() ? v->toString() : QString();
}

Status DmNota::GravaParametro(const QString &name, const QString &value)
{
    // UPDATE OR INSERT keys on NOME, so writing an existing parameter replaces its value.
    auto r = m_conn->exec(QStringLiteral("UPDATE OR INSERT INTO PARAMETROS (NOME, VALOR) VALUES (?, ?)"), {name, value});
    return r ? Status() : Status(r.error());
}

bool DmNota::conected()
{
    // True when any non-loopback interface is up and running. It says nothing about whether the
    // database server or any service can be reached.
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &i : interfaces) {
        const auto flags = i.flags();
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) && !flags.testFlag(QNetworkInterface::IsLoopBack))
            return true;
    }
    return false;
}

QString DmNota::FormataCnpjouCpf(const QString &digits)
{
    return cpfcnpj::formatted(digits);
}

QString DmNota::FormataCnpjouCpf2(const QString &digits)
{
    return cpfcnpj::padded(digits);
}

bool DmNota::isCpf(const QString &digits)
{
    return cpfcnpj::isCpf(digits);
}

} // namespace kesta::db
