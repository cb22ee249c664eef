/*
 * Stores the events the distribution service hands out, one row per recipient, key, event type and
 * sequence, and carries cancellations over to the notes table. ensure creates and versions the
 * table; made reports whether that has happened. record upserts an event, then calls applyTo when
 * the type is a cancellation; applyTo can also be called on its own once a note is created.
 * eventsOf reads a key's events back in time order, and describe gives an event type its display
 * name.
 */
#include "database/dfeevents.h"

namespace kesta::db {

namespace {

// The SITUACAO value applyTo writes into NOTA for a cancelled key.
const QString kCancelled = QStringLiteral("3");

} // namespace

Status DfeEventStore::ensure()
{
    auto version = m_c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'KESTA_DFE_EVENTO_VERSAO'"));
    if (!version)
        return version.error();
    // A missing row or a non-numeric value parses as 0, so the table is checked and created. Once
    // the recorded version reaches kVersion, later calls return here without any DDL.
    if (version->toString().trimmed().toInt() >= kVersion)
        return {};
    const auto exists = [&]() -> Result<bool> {
        // RDB$RELATIONS is the Firebird system catalogue. A count above zero means the table
        // already exists under that name.
        auto n = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KESTA_DFE_EVENTO'"));
        if (!n)
            return n.error();
        return n->toInt() > 0;
    };
    auto there = exists();
    if (!there)
        return there.error();
    if (!*there) {
        const Status s
            = m_c.execute(QStringLiteral("CREATE TABLE KESTA_DFE_EVENTO ("
                                         " CPFCNPJ VARCHAR(14) NOT NULL,"
                                         " CHAVE VARCHAR(44) NOT NULL,"
                                         " TP_EVENTO INTEGER NOT NULL,"
                                         " N_SEQ_EVENTO INTEGER NOT NULL,"
                                         " DH_EVENTO TIMESTAMP,"
                                         " X_EVENTO VARCHAR(100),"
                                         " PROTOCOLO VARCHAR(20),"
                                         " NSU BIGINT,"
                                         " CPFCNPJ_AUTOR VARCHAR(14),"
                                         " ARQUIVO VARCHAR(1000),"
                                         " CONSTRAINT PK_KESTA_DFE_EVENTO PRIMARY KEY (CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO))"));
        // The CREATE failed. If the table now exists, another process got there first, so
        // execution goes on to record the version. Otherwise the CREATE's own error is returned.
        if (!s) {
            // Another process may have created it a moment ago.
            auto again = exists();
            if (!again || !*again)
                return s;
        } else if (const Status i = m_c.execute(QStringLiteral("CREATE INDEX IDX_KESTA_DFE_EVENTO_CHAVE ON KESTA_DFE_EVENTO (CHAVE)"));
                   !i) {
            return i;
        }
    }
    // The version is written only after the table exists. A failure before this point leaves the
    // version unchanged, so the next ensure tries again.
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO PARAMETROS (NOME, VALOR) VALUES ('KESTA_DFE_EVENTO_VERSAO', ?)"),
                      { QString::number(kVersion) });
    return r ? Status() : Status(r.error());
}

Result<bool> DfeEventStore::made()
{
    // True once ensure has recorded any version of 1 or more. That happens only after the table
    // exists.
    auto version = m_c.scalar(QStringLiteral("SELECT VALOR FROM PARAMETROS WHERE NOME = 'KESTA_DFE_EVENTO_VERSAO'"));
    if (!version)
        return version.error();
    return version->toString().trimmed().toInt() >= 1;
}

Status DfeEventStore::record(const ReceivedEvent &e)
{
    // Each field that is empty, invalid or zero becomes NULL. The COALESCE in the UPDATE then
    // keeps the stored value. For example, a resEvento with an empty arquivo arriving after its
    // procEventoNFe leaves ARQUIVO pointing at the full file.
    const QVariant dh = e.dhEvento.isValid() ? QVariant(e.dhEvento) : QVariant();
    const QVariant autor = sqlValue(e.autor);
    const QVariant arquivo = e.arquivo.isEmpty() ? QVariant() : QVariant(e.arquivo);
    // The text fields are cut to their column widths (100 and 20) before writing.
    auto updated
        = m_c.exec(QStringLiteral("UPDATE KESTA_DFE_EVENTO SET DH_EVENTO = COALESCE(?, DH_EVENTO), X_EVENTO = COALESCE(?, X_EVENTO),"
                                  " PROTOCOLO = COALESCE(?, PROTOCOLO), NSU = COALESCE(?, NSU),"
                                  " CPFCNPJ_AUTOR = COALESCE(?, CPFCNPJ_AUTOR), ARQUIVO = COALESCE(?, ARQUIVO)"
                                  " WHERE CPFCNPJ = ? AND CHAVE = ? AND TP_EVENTO = ? AND N_SEQ_EVENTO = ?"),
                   { dh, e.xEvento.isEmpty() ? QVariant() : QVariant(e.xEvento.left(100)),
                     e.protocolo.isEmpty() ? QVariant() : QVariant(e.protocolo.left(20)), e.nsu > 0 ? QVariant(e.nsu) : QVariant(), autor,
                     arquivo, sqlValue(e.recipient), e.chave, e.tpEvento, e.nSeqEvento });
    if (!updated)
        return updated.error();
    // Zero affected rows means the event is new for this recipient, key, type and sequence. It is
    // inserted with the same values.
    if (*updated == 0) {
        auto added = m_c.exec(
            QStringLiteral("INSERT INTO KESTA_DFE_EVENTO (CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO, DH_EVENTO, X_EVENTO, PROTOCOLO,"
                           " NSU, CPFCNPJ_AUTOR, ARQUIVO) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
            { sqlValue(e.recipient), e.chave, e.tpEvento, e.nSeqEvento, dh, e.xEvento.left(100), e.protocolo.left(20),
              e.nsu > 0 ? QVariant(e.nsu) : QVariant(), autor, arquivo });
        if (!added)
            return added.error();
    }
    // Only types 110111 and 110112 touch NOTA. Every other event is just kept.
    return isCancellation(e.tpEvento) ? applyTo(e.chave) : Status();
}

Status DfeEventStore::applyTo(const QString &chave)
{
    // All notes with the key are updated, whatever their recipient, but only if some recipient's
    // feed holds a cancellation for that key. IS DISTINCT FROM skips notes already marked. It also
    // updates a note whose SITUACAO is NULL.
    auto r
        = m_c.exec(QStringLiteral("UPDATE NOTA SET SITUACAO = ? WHERE CHAVE = ? AND SITUACAO IS DISTINCT FROM ?"
                                  " AND EXISTS (SELECT 1 FROM KESTA_DFE_EVENTO E WHERE E.CHAVE = ? AND E.TP_EVENTO IN (110111, 110112))"),
                   { kCancelled, chave, kCancelled, chave });
    return r ? Status() : Status(r.error());
}

Result<QList<ReceivedEvent>> DfeEventStore::eventsOf(const QString &chave)
{
    // Events sharing a DH_EVENTO are further ordered by type, sequence and recipient, so the order
    // is stable between calls. One event can appear once per recipient that received it.
    auto rows = m_c.query(
        QStringLiteral("SELECT CPFCNPJ, CHAVE, TP_EVENTO, N_SEQ_EVENTO, DH_EVENTO, X_EVENTO, PROTOCOLO, NSU, CPFCNPJ_AUTOR, ARQUIVO"
                       " FROM KESTA_DFE_EVENTO WHERE CHAVE = ? ORDER BY DH_EVENTO, TP_EVENTO, N_SEQ_EVENTO, CPFCNPJ"),
        { chave });
    if (!rows)
        return rows.error();
    QList<ReceivedEvent> out;
    for (const Values &v : rows->rows) {
        ReceivedEvent e;
        e.recipient = CpfCnpj::fromStored(v[0].toString());
        e.chave = v[1].toString().trimmed();
        e.tpEvento = v[2].toInt();
        e.nSeqEvento = v[3].toInt();
        e.dhEvento = v[4].toDateTime();
        e.xEvento = v[5].toString();
        e.protocolo = v[6].toString().trimmed();
        e.nsu = v[7].toLongLong();
        e.autor = CpfCnpj::fromStored(v[8].toString());
        e.arquivo = v[9].toString();
        out << e;
    }
    return out;
}

QString DfeEventStore::describe(int tpEvento)
{
    switch (tpEvento) {
    case 110110:
        return QStringLiteral("Carta de Correção");
    case 110111:
        return QStringLiteral("Cancelamento");
    case 110112:
        return QStringLiteral("Cancelamento por substituição");
    case 210200:
        return QStringLiteral("Confirmação da Operação");
    case 210210:
        return QStringLiteral("Ciência da Emissão");
    case 210220:
        return QStringLiteral("Desconhecimento da Operação");
    case 210240:
        return QStringLiteral("Operação não Realizada");
    default:
        // Unknown types still get a label with their number, e.g. 999999 gives "Evento 999999".
        return QStringLiteral("Evento %1").arg(tpEvento);
    }
}

} // namespace kesta::db
