#pragma once

#include "database/connection.h"

#include <QDateTime>
#include <optional>

namespace kesta::db {

// What the program remembers per recipient about its conversation with the national distribution
// service, so that it asks in sequence and never inside the hour the service imposes: the last
// ultNSU the service returned, when it last answered 137 ("nothing found") and when it last answered
// 656 ("Consumo Indevido"). Kept in a table of the program's own (KESTA_DFE_CONTROLE), created when
// missing and versioned by the PARAMETROS row "KESTA_DFE_CONTROLE_VERSAO"; it is not part of the
// numbered schema upgrade.
struct DfeControl
{
    qint64 cpfcnpj = 0;
    qint64 ultNSU = 0;
    QDateTime last137;
    QDateTime last656;
    QString message656;
};

class DfeControlStore
{
public:
    explicit DfeControlStore(Connection &c) : m_c(c) {}

    // Creates the table when missing (harmless to repeat).
    Status ensure();
    Result<DfeControl> load(qint64 cpfcnpj);
    // Remembers the ultNSU returned (never lowers it).
    Status saveUltNsu(qint64 cpfcnpj, qint64 ultNSU);
    Status mark137(qint64 cpfcnpj, const QDateTime &at);
    Status mark656(qint64 cpfcnpj, const QDateTime &at, const QString &message);

    static constexpr int kVersion = 1;

private:
    Status upsertTouch(qint64 cpfcnpj);
    Connection &m_c;
};

} // namespace kesta::db
