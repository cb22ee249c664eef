#pragma once

#include "database/connection.h"
#include "database/dataset.h"

#include <memory>

namespace kesta::db {

// `DM_NOTA` (`TDM_NOTA`): owns the program's one database connection, every named dataset the
// windows bind to, and the helper routines other subsystems call. Lives from start-up to the end.
class DmNota
{
public:
    // Opens the database named by the settings. An embedded database file that does not exist yet is
    // created at version 1000 (the upgrade then brings it to the current version); an existing file
    // is never overwritten.
    static Result<std::unique_ptr<DmNota>> create(const ConnectionParams &params);
    static Result<std::unique_ptr<DmNota>> createFromSettings();

    explicit DmNota(std::unique_ptr<Connection> connection);
    ~DmNota();

    // The process-wide instance the windows use (set by start-up; nullptr before).
    static DmNota *instance();
    static void setInstance(DmNota *dm);

    Connection &connection() { return *m_conn; }

    // Datasets (same texts and parameters everywhere they are used).
    DataSet cdsNota;
    DataSet cdsPARAMETROS;
    DataSet cdsCON_NOTAS_ENTRADA;
    DataSet cdsCON_NOTAS_SAIDA;
    DataSet cdsCON_EmitDest;
    DataSet cdsEMIT_DEST;
    DataSet cdsCON_EmitDestOK;
    DataSet cdsNomesEmitentes;
    DataSet cdsDistinctEmitentes;
    DataSet cdsNomesCliente;
    DataSet cdsNConciliadasDTE;
    DataSet cdsConciliadasDTE;
    DataSet cdsNConciliadasDTC;
    DataSet cdsConciliadasDTC;
    DataSet cdsEmail;

    QList<DataSet *> allDataSets();

    bool PodeExecutar();
    int VersaoDados();
    int GetUltimoLote();
    // Highest NSU stored for the recipient, as text; empty when none.
    QString UltimoNSU(const QString &cpfcnpj);
    // The number of notes; a database error is returned, never taken for "no notes".
    Result<int> CountNotas();
    // The first row's value of one NOTA column for the key; the column must be one of NOTA's.
    QString ValidaNotaByChave(const QString &column, const QString &chave);
    QString Valida_Destinatario(CpfCnpj cpfcnpj);
    QString LeParametro(const QString &name);
    Status GravaParametro(const QString &name, const QString &value);
    // Whether the machine has a network route out (an interface up that is not loopback).
    static bool conected();

    static QString FormataCnpjouCpf(const QString &digits);
    static QString FormataCnpjouCpf2(const QString &digits);
    static bool isCpf(const QString &digits);

    // The columns of NOTA a caller may name in ValidaNotaByChave.
    static const QStringList &notaColumns();

private:
    void installListHooks();

    std::unique_ptr<Connection> m_conn;
};

// The SQL texts of the note lists (shared with loaders that read them straight into their own rows).
namespace sql {
QString notasEntrada();
QString conciliacao(const QString &where);
} // namespace sql

} // namespace kesta::db
