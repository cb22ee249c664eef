#include "browsing/deadline.h"

namespace kesta::browsing {

namespace {

QDate dayOfStamp(qint64 stamp)
{
    if (stamp == NoteValues::kNullStamp)
        return {};
    const QDate d = QDate::fromJulianDay(stamp >= 0 ? stamp / 86400 : (stamp - 86399) / 86400);
    // The zero dates some rows carry (1899-12-30) are no date.
    return d.isValid() && d.year() > 1900 ? d : QDate();
}

} // namespace

QDate authorisationDay(const NoteValues &r)
{
    if (r.tipoImportacao == u'S') {
        const QDate received = dayOfStamp(r.recebimento);
        if (received.isValid())
            return received;
    }
    return dayOfStamp(r.emissao);
}

Deadline nextDeadline(const NoteValues &r, const QString &situacao, const QDate &today)
{
    Deadline d;
    if (situacao.trimmed() == QLatin1String("3"))
        return d;
    const int kind = r.tipoManifestacao;
    if (kind >= 2 && kind <= 4)
        return d;
    const QDate authorised = authorisationDay(r);
    if (!authorised.isValid() || !today.isValid())
        return d;
    const QDate ciencia = authorised.addDays(kCienciaDays);
    const QDate conclusive = authorised.addDays(kConclusiveDays);
    if (kind != 1 && today <= ciencia) {
        d.until = ciencia;
    } else if (today <= conclusive) {
        d.until = conclusive;
        d.conclusive = true;
    } else {
        return d; // deemed confirmed
    }
    d.due = true;
    d.daysLeft = int(today.daysTo(d.until));
    return d;
}

} // namespace kesta::browsing
