#pragma once

#include <QString>

// The 44-character NF-e access key: cUF(2) AAMM(4) CNPJ/CPF(14) mod(2) serie(3) nNF(9) tpEmis(1) cNF(8) cDV(1).
// The issuer's field may carry an alphanumeric CNPJ: letters (upper case) in its first 12 characters, every
// other position a digit. The rules every reader of a key shares: the typed-key check of retrieval adds the
// state, month and issuer rules on top of these.
namespace kesta::accesskey {

// The key's shape: 44 characters, [0-9]{6}[0-9A-Z]{12}[0-9]{26}.
bool hasKeyShape(QStringView key);

// Module-11 check digit of the first 43 characters (weights 2..9 from the right; a character counts as its
// code minus 48, so letters weigh 17..42; remainders 0 and 1 give 0).
int checkDigit(QStringView first43);

// The key's shape, and its last digit is the check digit of the other 43.
bool hasValidCheckDigit(QStringView key);

// A typed key's characters: digits and letters, upper case, punctuation and spaces dropped.
QString plain(QStringView typed);

} // namespace kesta::accesskey
