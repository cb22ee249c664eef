/*
 * Turns one note into a single-line JSON object. jsonString, jsonAmount, jsonDate and jsonDateTime
 * each give a JSON value, or the literal null. noteJson chains them through the local Object
 * builder, which writes the pairs in call order and closes the brace in done(). The three deadline
 * fields come from nextDeadline, counted from the caller's `today`, so one row can give different
 * output on different days.
 */
#include "browsing/notejson.h"

#include "browsing/deadline.h"
#include "browsing/notecsv.h"

namespace kesta::browsing {

namespace {

bool escaped(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028
        || c == 0x2029;
}

// "name":value pairs into one object.
class Object
{
public:
    // The first pair opens the object with { and each later one is preceded by a comma. The value
    // is appended as given, so callers pass text that is already JSON (a quoted string, a number,
    // true, false or null).
    Object &raw(const char *name, const QString &value)
    {
        m_text += (m_text.isEmpty() ? QStringLiteral("{") : QStringLiteral(",")) + QLatin1Char('"') + QLatin1String(name)
            + QStringLiteral("\":") + value;
        return *this;
    }
    Object &text(const char *name, const QString &value) { return raw(name, jsonString(value)); }
    // An empty text is written as null rather than "", so an empty field and a missing one read
    // back the same.
    Object &textOrNull(const char *name, const QString &value)
    {
        return raw(name, value.isEmpty() ? QStringLiteral("null") : jsonString(value));
    }
    QString done() const { return m_text + QLatin1Char('}'); }

private:
    QString m_text;
};

} // namespace

QString jsonString(QStringView text)
{
    QString out;
    // Room for the text and its two quotes; each escape grows the string past that.
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'"':
            out += QStringLiteral("\\\"");
            break;
        case u'\\':
            out += QStringLiteral("\\\\");
            break;
        case u'\n':
            out += QStringLiteral("\\n");
            break;
        case u'\r':
            out += QStringLiteral("\\r");
            break;
        case u'\t':
            out += QStringLiteral("\\t");
            break;
        default:
            if (escaped(c))
                out += QStringLiteral("\\u%1").arg(int(c), 4, 16, QLatin1Char('0'));
            else
                out += ch;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString jsonAmount(qint64 cents)
{
    const bool negative = cents < 0;
    // The magnitude is taken without negating `cents` itself, so even the smallest qint64 fits.
    // For example, -123456 gives 123455 + 1 = 123456, written as "-1234.56"; 5 gives "0.05".
    const quint64 a = negative ? quint64(-(cents + 1)) + 1 : quint64(cents);
    return QLatin1Char('"') + (negative ? QStringLiteral("-") : QString()) + QString::number(a / 100) + QLatin1Char('.')
        + QStringLiteral("%1").arg(a % 100, 2, 10, QLatin1Char('0')) + QLatin1Char('"');
}

// The database's "no date" (30/12/1899, the zero of the older program's dates) is no date here either.
bool isDate(const QDate &d)
{
    // Only dates strictly after 30/12/1899 count, so that day and anything earlier come out as
    // null.
    return d.isValid() && d > QDate(1899, 12, 30);
}

QString jsonDate(const QDate &d)
{
    return isDate(d) ? QLatin1Char('"') + d.toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char('"') : QStringLiteral("null");
}

// Null both for an invalid value and for a date part that isDate rejects.
QString jsonDateTime(const QDateTime &dt)
{
    // Local time without a zone; a time that carries its offset (an event's dhEvento) with it.
    return dt.isValid() && isDate(dt.date()) ? QLatin1Char('"') + dt.toString(Qt::ISODate) + QLatin1Char('"') : QStringLiteral("null");
}

QString noteJson(const NoteRow &r, const QDate &today)
{
    // Writes null when the caller's null test holds. Each field brings its own test: the null
    // stamp for nsu, a negative type for tipoManifestacao, the loteNull flag for lote.
    const auto number = [](bool null, qint64 n) { return null ? QStringLiteral("null") : QString::number(n); };
    // A one-character code becomes a one-character string; code 0 (what flag gives for an absent
    // or empty column) becomes null.
    const auto code = [](char16_t c) { return c ? jsonString(QString(QChar(c))) : QStringLiteral("null"); };
    // Computed once; the three deadline fields read from it and are null together when nothing is
    // due.
    const Deadline due = nextDeadline(r, r.situacao, today);
    return Object()
        .text("chave", r.chave)
        .textOrNull("numero", r.nrNota)
        .textOrNull("emitenteCpfCnpj", r.cpfcnpj2)
        .textOrNull("emitente", r.razaoSocial)
        .textOrNull("emitenteIe", r.ie)
        .textOrNull("destinatarioCpfCnpj", r.cpfcnpjCliente2)
        .textOrNull("destinatario", r.nomeCliente)
        .raw("emissao", jsonDateTime(NoteRow::dateTimeOf(r.emissao)))
        .raw("valor", r.valorNull ? QStringLiteral("null") : jsonAmount(r.valorCents))
        .text("situacao", situacaoText(r.situacao))
        .textOrNull("protocolo", r.protocolo)
        .raw("recebimento", jsonDateTime(NoteRow::dateTimeOf(r.recebimento)))
        .raw("nsu", number(r.nsu == NoteRow::kNullStamp, r.nsu))
        .raw("xml", r.xml ? QStringLiteral("true") : QStringLiteral("false"))
        .raw("tipoImportacao", code(r.tipoImportacao))
        .raw("downloadXml", code(r.downloadXml))
        .raw("importacaoXml", jsonDate(NoteRow::dateOf(r.importacaoXml)))
        .raw("tipoManifestacao", number(r.tipoManifestacao < 0, r.tipoManifestacao))
        .raw("manifestacao", jsonDate(NoteRow::dateOf(r.manifestacao)))
        .raw("entrega", jsonDate(NoteRow::dateOf(r.entrega)))
        .raw("contabilizacao", jsonDate(NoteRow::dateOf(r.contabilizacao)))
        .raw("lote", number(r.loteNull, r.lote))
        .raw("manifestacaoDevida",
             due.due ? (due.conclusive ? QStringLiteral("\"conclusiva\"") : QStringLiteral("\"ciencia\"")) : QStringLiteral("null"))
        .raw("manifestarAte", due.due ? jsonDate(due.until) : QStringLiteral("null"))
        .raw("diasParaManifestar", due.due ? QString::number(due.daysLeft) : QStringLiteral("null"))
        .done();
}

} // namespace kesta::browsing
