#include "database/dfecontrol.h"

namespace kesta::db {

Status DfeControlStore::ensure()
{
    auto exists = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KESTA_DFE_CONTROLE'"));
    if (!exists)
        return exists.error();
    if (exists->toInt() == 0) {
        const Status s = m_c.execute(QStringLiteral("CREATE TABLE KESTA_DFE_CONTROLE ("
                                                    " CPFCNPJ BIGINT NOT NULL,"
                                                    " ULT_NSU BIGINT DEFAULT 0 NOT NULL,"
                                                    " DH_ULT_137 TIMESTAMP,"
                                                    " DH_ULT_656 TIMESTAMP,"
                                                    " MSG_656 VARCHAR(255),"
                                                    " CONSTRAINT PK_KESTA_DFE_CONTROLE PRIMARY KEY (CPFCNPJ))"));
        // Another process may have created it a moment ago.
        auto again = m_c.scalar(QStringLiteral("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'KESTA_DFE_CONTROLE'"));
        if (!s && (!again || again->toInt() == 0))
            return s;
    }
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO PARAMETROS (NOME, VALOR) VALUES ('KESTA_DFE_CONTROLE_VERSAO', ?)"), {QString::number(kVersion)});
    return r ? Status() : Status(r.error());
}

Result<DfeControl> DfeControlStore::load(qint64 cpfcnpj)
{
    auto rows = m_c.query(QStringLiteral("SELECT ULT_NSU, DH_ULT_137, DH_ULT_656, MSG_656 FROM KESTA_DFE_CONTROLE WHERE CPFCNPJ = ?"), {cpfcnpj});
    if (!rows)
        return rows.error();
    DfeControl c;
    c.cpfcnpj = cpfcnpj;
    if (!rows->isEmpty()) {
        const Values &v = rows->rows.first();
        c.ultNSU = v[0].toLongLong();
        c.last137 = v[1].toDateTime();
        c.last656 = v[2].toDateTime();
        c.message656 = v[3].toString();
    }
    return c;
}

Status DfeControlStore::upsertTouch(qint64 cpfcnpj)
{
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_DFE_CONTROLE (CPFCNPJ) VALUES (?) MATCHING (CPFCNPJ)"), {cpfcnpj});
    return r ? Status() : Status(r.error());
}

Status DfeControlStore::saveUltNsu(qint64 cpfcnpj, qint64 ultNSU)
{
    if (const Status s = upsertTouch(cpfcnpj); !s)
        return s;
    auto r = m_c.exec(QStringLiteral("UPDATE KESTA_DFE_CONTROLE SET ULT_NSU = ? WHERE CPFCNPJ = ? AND ULT_NSU < ?"), {ultNSU, cpfcnpj, ultNSU});
    return r ? Status() : Status(r.error());
}

// A new row gets ULT_NSU's default (0) from the table.
Status DfeControlStore::mark137(qint64 cpfcnpj, const QDateTime &at)
{
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_DFE_CONTROLE (CPFCNPJ, DH_ULT_137) VALUES (?, ?) MATCHING (CPFCNPJ)"), {cpfcnpj, at});
    return r ? Status() : Status(r.error());
}

Status DfeControlStore::mark656(qint64 cpfcnpj, const QDateTime &at, const QString &message)
{
    auto r = m_c.exec(QStringLiteral("UPDATE OR INSERT INTO KESTA_DFE_CONTROLE (CPFCNPJ, DH_ULT_656, MSG_656) VALUES (?, ?, ?) MATCHING (CPFCNPJ)"),
                      {cpfcnpj, at, message.left(255)});
    return r ? Status() : Status(r.error());
}

} // namespace kesta::db
