#pragma once

#include "browsing/noterow.h"

#include "common/result.h"

#include <QDate>

namespace kesta::browsing {

// The recipient's manifestation deadlines, counted from the note's authorisation (Ajuste SINIEF 44/20,
// which sets the terms for the recipient's events on NF-e): Ciência da Emissão within 10 days; a
// conclusive event (Confirmação da Operação, Desconhecimento da Operação, Operação não Realizada)
// within 180 days, after which the operation is deemed confirmed and nothing is due any more.
inline constexpr int kCienciaDays = 10;
inline constexpr int kConclusiveDays = 180;

struct Deadline
{
    bool due = false;        // a manifestation is still due
    bool conclusive = false; // the one due is conclusive (else Ciência)
    QDate until;             // the last day for it
    int daysLeft = 0;        // from today, 0 on the last day
};

// The authorisation day: the protocol's receipt for a note that came from the distribution service;
// the import keeps no protocol date, so the emission day for the others. Invalid when neither is known.
QDate authorisationDay(const NoteValues &r);

// The next manifestation due for the note (TIPO_MANIFESTACAO 1 Ciência; 2, 3, 4 conclusive), none for a
// cancelled one (SITUACAO "3").
Deadline nextDeadline(const NoteValues &r, const QString &situacao, const QDate &today);

// How many notes of the registered recipients have a manifestation due within `days` of today.
Result<int> countDueWithin(db::Connection &c, int days, const QDate &today);

} // namespace kesta::browsing
