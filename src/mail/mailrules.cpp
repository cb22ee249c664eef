/*
 * Text rules of the mail window and the command line: subject counting, address splitting and the
 * default subject.
 */
#include "mail/mailrules.h"

namespace kesta::mail {

QString nextSubject(const QString &subject)
{
    const qsizetype p = subject.indexOf(QLatin1String(" - "));
    if (p < 0)
        return subject;
    bool ok = false;
    // At most five characters are read: "Nota - 123456" becomes "Nota - 12346", and the digits
    // past the fifth are dropped.
    qlonglong n = subject.mid(p + 3, 5).toLongLong(&ok);
    if (!ok)
        n = 0;
    return subject.left(p + 3) + QString::number(n + 1);
}

QStringList splitAddresses(const QString &text)
{
    QStringList pieces;
    QString piece;
    for (QChar c : text) {
        if (c == QLatin1Char(';') || c.isSpace()) {
            if (!piece.isEmpty())
                pieces.append(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.isEmpty())
        pieces.append(piece);
    return pieces;
}

QString defaultSubject(const QStringList &invoiceNumbers)
{
    QStringList numbers;
    for (const QString &n : invoiceNumbers) {
        bool ok = false;
        // "007" becomes "7"; a piece that is not a number is kept as typed.
        const qlonglong v = n.toLongLong(&ok);
        numbers.append(ok ? QString::number(v) : n);
    }
    if (numbers.size() == 1)
        return QStringLiteral("Nota Fiscal ") + numbers.first();
    return QStringLiteral("Notas Fiscais ") + numbers.join(QStringLiteral(", "));
}

} // namespace kesta::mail
