#pragma once

#include "database/connection.h"

#include <QDateTime>
#include <QList>
#include <QStringList>
#include <memory>
#include <optional>

namespace kesta::db {

// What the program remembers per recipient about its conversation with the national distribution
// service, so that it asks in sequence, never inside the hour the service imposes, and never loses a
// document the service has handed out:
// - the NSU to continue from (ULT_NSU): the last NSU whose answer was stored, or the service's
//   position once the range up to it has been recorded as a gap; and the last position the service
//   reported (NSU_SERVICO), for the log;
// - when it last answered 137 ("nothing found", or an answer whose ultNSU reached its maxNSU) and
//   when it last answered 656 ("Consumo Indevido");
// - the gaps (KESTA_DFE_LACUNA): NSUs the service has handed out that are not stored, to be asked one
//   by one; and the NSUs whose document was refused, with the reason;
// - the single-NSU and by-key queries of the last hour (KESTA_DFE_CONSULTA), which the service limits
//   to 20 an hour;
// - one lock row per recipient (KESTA_DFE_TRAVA), held while a run asks on its behalf;
// - the recipients whose new summaries get a Ciência da Emissão on their own (KESTA_CIENCIA_AUTO), and
//   the summaries still waiting for it (KESTA_CIENCIA_PENDENTE): queued in the transaction that
//   stores the summary, taken out when the event service has answered for it.
// The tables are the program's own, created when missing and versioned by the PARAMETROS row
// "KESTA_DFE_CONTROLE_VERSAO"; they are not part of the numbered schema upgrade.
struct DfeControl
{
    CpfCnpj cpfcnpj;
    bool known = false; // a row exists: ultNSU is the cursor
    qint64 ultNSU = 0;
    qint64 serviceNSU = 0;
    QDateTime last137;
    QDateTime last656;
    QString message656;
};

struct DfeGap
{
    qint64 first = 0;
    qint64 last = 0;
    bool refused = false; // a document the program could not take; not asked again
    QString reason;
    QDateTime recorded;

    qint64 size() const { return last - first + 1; }
};

class DfeControlStore
{
public:
    explicit DfeControlStore(Connection &c) : m_c(c) {}

    // Creates the tables when missing and brings older ones up (harmless to repeat).
    Status ensure();
    Result<DfeControl> load(CpfCnpj cpfcnpj);

    // Sets the NSU to continue from (it may go back, when the service says so). A recipient seen for
    // the first time starts from the highest NSU stored in NOTA.
    Status setCursor(CpfCnpj cpfcnpj, qint64 ultNSU);
    Status setServiceNsu(CpfCnpj cpfcnpj, qint64 nsu);
    Status mark137(CpfCnpj cpfcnpj, const QDateTime &at);
    Status mark656(CpfCnpj cpfcnpj, const QDateTime &at, const QString &message);

    // Gaps, oldest first.
    Result<QList<DfeGap>> gaps(CpfCnpj cpfcnpj);
    Status addGap(CpfCnpj cpfcnpj, qint64 first, qint64 last, const QString &reason, const QDateTime &at);
    // A document that could not be taken: recorded with its reason and taken out of any open gap.
    Status addRefused(CpfCnpj cpfcnpj, qint64 nsu, const QString &reason, const QDateTime &at);
    // The NSU has been stored or the service says it has nothing there: out of the open gaps.
    Status closeNsu(CpfCnpj cpfcnpj, qint64 nsu);
    // Closes every open gap NSU up to and including `nsu` (the service no longer holds them); returns
    // how many NSUs were closed.
    Result<qint64> closeUpTo(CpfCnpj cpfcnpj, qint64 nsu);
    // Rewrites the reason of the open gap starting at `first`.
    Status setGapReason(CpfCnpj cpfcnpj, qint64 first, const QString &reason);
    // Open NSUs (refused ones not counted).
    Result<qint64> missingCount(CpfCnpj cpfcnpj);

    // Single-NSU and by-key queries of the hour before `now`; a query is recorded before it is sent.
    Result<int> singleQueriesInHour(CpfCnpj cpfcnpj, const QDateTime &now);
    // When the oldest query of the hour leaves it (a new one may go out then); invalid when none.
    Result<QDateTime> nextSingleQuerySlot(CpfCnpj cpfcnpj, const QDateTime &now);
    Status recordSingleQuery(CpfCnpj cpfcnpj, const QDateTime &at);

    // Held while a run asks the service on the recipient's behalf; "db.lock" when another run (in this
    // or another process or workstation) holds it.
    Result<std::unique_ptr<RowLock>> lockRecipient(CpfCnpj cpfcnpj);

    // Automatic Ciência da Emissão for a recipient's new summaries (off unless set).
    Result<bool> autoCiencia(CpfCnpj cpfcnpj);
    Status setAutoCiencia(CpfCnpj cpfcnpj, bool on, const QDateTime &at);
    // Summaries waiting for their automatic Ciência, oldest first.
    Status queueCiencia(CpfCnpj cpfcnpj, const QString &chave, const QDateTime &at);
    Result<QStringList> pendingCiencia(CpfCnpj cpfcnpj);
    Status dropCiencia(CpfCnpj cpfcnpj, const QString &chave);

    static constexpr int kVersion = 3;
    static constexpr int kSingleQueriesPerHour = 20;
    // Of those, what filling gaps may use: the rest is kept for the notes a person asks for by key.
    static constexpr int kGapQueriesPerHour = 15;

private:
    Status touch(CpfCnpj cpfcnpj);
    Result<bool> tableExists(const QString &name);
    Status createTable(const QString &name, const QString &ddl);
    Connection &m_c;
};

} // namespace kesta::db
