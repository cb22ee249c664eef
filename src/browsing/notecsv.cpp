#include "browsing/notecsv.h"

#include "common/formats.h"

#include <QStringList>

#include <iterator>

namespace kesta::browsing {

namespace {

QString plainCents(qint64 cents)
{
    const bool neg = cents < 0;
    const quint64 a = neg ? quint64(-(cents + 1)) + 1 : quint64(cents);
    return (neg ? QStringLiteral("-") : QString()) + QString::number(a / 100) + QLatin1Char(',')
        + QStringLiteral("%1").arg(a % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

QString csvField(const QString &s)
{
    if (!s.contains(QLatin1Char(';')) && !s.contains(QLatin1Char('"')) && !s.contains(QLatin1Char('\n')) && !s.contains(QLatin1Char('\r')))
        return s;
    QString q = s;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString notesCsvHeader()
{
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
                                        QStringLiteral("Chave") };
    return header.join(QLatin1Char(';')) + QStringLiteral("\r\n");
}

QString notesCsvLine(const NoteRow &r)
{
    const QString f[] = { r.nrNota,
                          r.cpfcnpj2,
                          r.razaoSocial,
                          r.cpfcnpjCliente2,
                          r.nomeCliente,
                          formats::dateTime(NoteRow::dateTimeOf(r.emissao)),
                          r.valorNull ? QString() : plainCents(r.valorCents),
                          formats::date(NoteRow::dateOf(r.entrega)),
                          formats::date(NoteRow::dateOf(r.contabilizacao)),
                          r.xml ? QStringLiteral("S") : QStringLiteral("N"),
                          r.downloadXml ? QString(QChar(r.downloadXml)) : QString(),
                          r.tipoManifestacao < 0 ? QString() : QString::number(r.tipoManifestacao),
                          r.loteNull ? QString() : QString::number(r.lote),
                          r.chave };
    QString line = csvField(f[0]);
    for (size_t i = 1; i < std::size(f); ++i)
        line += QLatin1Char(';') + csvField(f[i]);
    return line + QStringLiteral("\r\n");
}

} // namespace kesta::browsing
