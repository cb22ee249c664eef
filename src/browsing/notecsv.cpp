/*
 * Turns loaded notes into CSV text. notesCsvHeader gives the header line and notesCsvLine gives
 * one line per NoteRow. Each field goes through csvField, which quotes it only when it holds ';',
 * a quote or a line break. Outside text first goes through csvTextField, which puts a quote
 * character in front of text that begins like a formula. The value is formatted from whole cents
 * without floating point, and the days-left column comes from nextDeadline, counted from a given
 * day or from the clock's today.
 */
#include "browsing/notecsv.h"

#include "browsing/deadline.h"
#include "common/clock.h"
#include "common/formats.h"

#include <QStringList>

#include <algorithm>
#include <iterator>

namespace kesta::browsing {

namespace {

QString plainCents(qint64 cents)
{
    const bool neg = cents < 0;
    // Gets the magnitude without negating cents directly, because -cents overflows for the most
    // negative qint64 while -(cents + 1) fits; adding 1 back in unsigned space restores the exact
    // value. For example, -1234 gives a = 1234, printed "-12,34", and -5 gives "-0,05" because the
    // remainder is padded to two digits.
    const quint64 a = neg ? quint64(-(cents + 1)) + 1 : quint64(cents);
    return (neg ? QStringLiteral("-") : QString()) + QString::number(a / 100) + QLatin1Char(',')
        + QStringLiteral("%1").arg(a % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

QString csvField(const QString &s)
{
    // A field holding none of the four characters goes out unchanged, and so does an empty string,
    // which leaves an empty field between two separators.
    if (!s.contains(QLatin1Char(';')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r')))
        return s;
    QString q = s;
    // Inner quotes are doubled before the field is wrapped, so a"b becomes "a""b".
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString csvTextField(const QString &s)
{
    static constexpr char16_t kFormulaStart[] = { u'=', u'+', u'-', u'@', u'\t', u'\r' };
    // Only the first character is checked, and an empty text skips straight to csvField.
    // "=SUM(A1)" becomes '=SUM(A1), and the prefixed text is still quoted by csvField when it
    // holds ';'.
    if (!s.isEmpty() && std::find(std::begin(kFormulaStart), std::end(kFormulaStart), s.front().unicode()) != std::end(kFormulaStart))
        return csvField(QLatin1Char('\'') + s);
    return csvField(s);
}

QString situacaoText(const QString &situacao)
{
    // Whitespace around the code is dropped first, so " 3" still counts as cancelled; any other
    // value, the empty one included, falls through to authorised.
    const QString s = situacao.trimmed();
    if (s == QLatin1String("3"))
        return QStringLiteral("Cancelada");
    if (s == QLatin1String("2"))
        return QStringLiteral("Denegada");
    return QStringLiteral("Autorizada");
}

QString notesCsvHeader()
{
    // Built once. Its sixteen names must stay in the same order as the field array in
    // notesCsvLine.
    static const QStringList header = { QStringLiteral("Nota"),
                                        QStringLiteral("Cpf/Cnpj Emit."),
                                        QStringLiteral("Emitente"),
                                        QStringLiteral("Cpf/Cnpj Dest."),
                                        QStringLiteral("Destinatário"),
                                        QStringLiteral("Dt. Emissão"),
                                        QStringLiteral("Valor"),
                                        QStringLiteral("Dt. Entrega"),
                                        QStringLiteral("Dt. Contabilização"),
                                        QStringLiteral("XML"),
                                        QStringLiteral("Download Xml"),
                                        QStringLiteral("Tipo Manif."),
                                        QStringLiteral("Lote"),
                                        QStringLiteral("Chave"),
                                        QStringLiteral("Situação"),
                                        QStringLiteral("Dias p/ Manifestar") };
    return header.join(QLatin1Char(';')) + QStringLiteral("\r\n");
}

QString notesCsvLine(const NoteRow &r)
{
    // Reads the clock's day on every call, so lines written on either side of midnight may count
    // from different days.
    return notesCsvLine(r, Clock::instance().today());
}

QString notesCsvLine(const NoteRow &r, const QDate &today)
{
    // The same deadline rule the filter's prazo condition uses; when nothing is due, the last
    // column is left empty.
    const Deadline due = nextDeadline(r, r.situacao, today);
    // The texts the notes brought go through csvTextField; what this program wrote (value, dates,
    // flags, numbers) through csvField.
    const QString f[] = { csvTextField(r.nrNota),
                          csvTextField(r.cpfcnpj2),
                          csvTextField(r.razaoSocial),
                          csvTextField(r.cpfcnpjCliente2),
                          csvTextField(r.nomeCliente),
                          csvField(formats::dateTime(NoteRow::dateTimeOf(r.emissao))),
                          csvField(r.valorNull ? QString() : plainCents(r.valorCents)),
                          csvField(formats::date(NoteRow::dateOf(r.entrega))),
                          csvField(formats::date(NoteRow::dateOf(r.contabilizacao))),
                          r.xml ? QStringLiteral("S") : QStringLiteral("N"),
                          r.downloadXml ? csvTextField(QString(QChar(r.downloadXml))) : QString(),
                          r.tipoManifestacao < 0 ? QString() : QString::number(r.tipoManifestacao),
                          r.loteNull ? QString() : QString::number(r.lote),
                          csvTextField(r.chave),
                          situacaoText(r.situacao),
                          due.due ? QString::number(due.daysLeft) : QString() };
    QString line = f[0];
    // Joins the fixed array by hand, so the first field has no separator in front of it.
    for (size_t i = 1; i < std::size(f); ++i)
        line += QLatin1Char(';') + f[i];
    return line + QStringLiteral("\r\n");
}

} // namespace kesta::browsing
