/*
 * Works out the recipient's manifestation deadlines for notes. Date-times travel as seconds
 * counted from Julian day zero: stampOf builds them and dayOfStamp turns them back into days.
 * authorisationDay picks the receipt or emission day, and nextDeadline chooses between the Ciência
 * and conclusive terms from it. countDueWithin queries candidate notes and applies nextDeadline to
 * each row.
 */
#include "browsing/deadline.h"

#include "database/connection.h"

namespace kesta::browsing {

namespace {

QDate dayOfStamp(qint64 stamp)
{
    if (stamp == NoteValues::kNullStamp)
        return {};
    // Rounds negative stamps toward minus infinity, so a stamp of -1 gives day -1, not day 0.
    const QDate d = QDate::fromJulianDay(stamp >= 0 ? stamp / 86400 : (stamp - 86399) / 86400);
    // The zero dates some rows carry (1899-12-30) are no date.
    return d.isValid() && d.year() > 1900 ? d : QDate();
}

qint64 stampOf(const QVariant &v)
{
    const QDateTime t = v.toDateTime();
    if (v.isNull() || !t.isValid())
        return NoteValues::kNullStamp;
    // For example, Julian day 2460000 at 12:00 gives 2460000*86400+43200, and dayOfStamp maps it
    // back to day 2460000.
    return t.date().toJulianDay() * 86400 + t.time().msecsSinceStartOfDay() / 1000;
}

} // namespace

Result<int> countDueWithin(db::Connection &c, int days, const QDate &today)
{
    // Only notes that can still have something due: not concluded, not cancelled, and authorised (or
    // issued) within the longest term.
    const QDateTime since(today.addDays(-kConclusiveDays - 1), QTime(0, 0));
    int count = 0;
    // The SQL filter already drops cancelled notes, concluded manifestations and notes older than
    // the conclusive term plus one day, for which nextDeadline would find nothing due.
    const Status s = c.forEach(QStringLiteral("SELECT N.DATA_EMISSAO, N.DATA_RECEBIMENTO, N.TIPO_IMPORTACAO, N.TIPO_MANIFESTACAO, N.SITUACAO FROM NOTA N"
                                              " WHERE N.CPFCNPJ > 0 AND (N.TIPO_MANIFESTACAO IS NULL OR N.TIPO_MANIFESTACAO <= 1)"
                                              " AND (N.SITUACAO IS NULL OR N.SITUACAO <> '3') AND (N.DATA_EMISSAO >= ? OR N.DATA_RECEBIMENTO >= ?)"
                                              " AND EXISTS (SELECT 1 FROM EMITENTE_DESTINATARIO E WHERE E.CPFCNPJ = N.CPFCNPJ_CLIENTE)"),
                               {since, since}, [&](const db::Values &v) {
                                   NoteValues r;
                                   r.emissao = stampOf(v[0]);
                                   r.recebimento = stampOf(v[1]);
                                   const QString kind = v[2].toString();
                                   // Holds the first character's code, or 0 when empty;
                                   // authorisationDay compares it with 'S'.
                                   r.tipoImportacao = kind.isEmpty() ? 0 : kind.at(0).unicode();
                                   // Null becomes -1, which leaves Ciência still possible.
                                   r.tipoManifestacao = v[3].isNull() ? -1 : qint16(v[3].toInt());
                                   const Deadline d = nextDeadline(r, v[4].toString(), today);
                                   if (d.due && d.daysLeft <= days)
                                       ++count;
                                   return true;
                               });
    if (!s)
        return s.error();
    return count;
}

QDate authorisationDay(const NoteValues &r)
{
    // If the receipt day is invalid, the emission day is used instead.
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
    // For a note authorised on 1 March and checked on 5 March, Ciência is due on 11 March with 6
    // days left. Once Ciência is done, or its term has passed, the conclusive event is due by 28
    // August.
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
