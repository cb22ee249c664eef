#pragma once

#include <QString>
#include <QStringList>

// The mail window's rules for what the user types, shared with the command line.
namespace kesta::mail {

// The subject counter of "Enviar": at the first " - " the number in the five characters after it
// (0 when they are not a number) goes up by one and replaces everything after " - ":
// "Nota - 1" -> "Nota - 2", "Nota - 9" -> "Nota - 10", "Nota - ab" -> "Nota - 1". A subject without
// " - " comes back unchanged.
QString nextSubject(const QString &subject);

// An address box's text split at ';' and at blanks, empty pieces dropped.
QStringList splitAddresses(const QString &text);

// "Nota Fiscal <n>" for one invoice number, "Notas Fiscais <n1>, <n2>, ..." for several (numbers in
// decimal, without leading zeros).
QString defaultSubject(const QStringList &invoiceNumbers);

} // namespace kesta::mail
