#pragma once

#include "database/connection.h"

#include <QDateTime>
#include <QList>

namespace kesta::db {

// A note's event as the distribution service handed it out (resEvento, or procEventoNFe with its
// file in the store).
struct ReceivedEvent
{
    CpfCnpj recipient; // the recipient whose feed carried it
    QString chave;
    int tpEvento = 0;
    int nSeqEvento = 0;
    QDateTime dhEvento;
    QString xEvento;
    QString protocolo;
    qint64 nsu = 0;
    CpfCnpj autor; // CPF/CNPJ of the event's author, none when absent
    QString arquivo; // the procEventoNFe file in the store; empty for a summary (resEvento)
};

// The received events (KESTA_DFE_EVENTO), one row per recipient, key, type and sequence. The table is
// the program's own, created when missing and versioned by the PARAMETROS row
// "KESTA_DFE_EVENTO_VERSAO", beside the download run's control tables.
class DfeEventStore
{
public:
    explicit DfeEventStore(Connection &c)
        : m_c(c)
    {
    }

    Status ensure();
    // Whether the table has been made (no event can have been kept before).
    Result<bool> made();

    // Keeps the event (a full procEventoNFe never gives way to its summary) and applies it to the
    // notes of its key. Runs inside the caller's transaction.
    Status record(const ReceivedEvent &event);
    // Applies the events kept for the key to its notes: a note created after its cancellation arrived.
    Status applyTo(const QString &chave);
    // The key's events, in the order they happened.
    Result<QList<ReceivedEvent>> eventsOf(const QString &chave);

    // Cancellation, and cancellation by substitution: the note becomes SITUACAO "3".
    static bool isCancellation(int tpEvento) { return tpEvento == 110111 || tpEvento == 110112; }
    // The event's name for a list.
    static QString describe(int tpEvento);

    static constexpr int kVersion = 1;

private:
    Connection &m_c;
};

} // namespace kesta::db
