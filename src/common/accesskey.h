#pragma once

#include <QString>

// The 44-digit NF-e access key: cUF(2) AAMM(4) CNPJ/CPF(14) mod(2) serie(3) nNF(9) tpEmis(1) cNF(8) cDV(1).
// The rules every reader of a key shares: the typed-key check of retrieval adds the state, month
// and issuer rules on top of these.
namespace kesta::accesskey {

// Module-11 check digit of the first 43 digits (weights 2..9 from the right; remainders 0 and 1 give 0).
int checkDigit(QStringView first43);

// Exactly 44 ASCII digits whose last is the check digit of the other 43.
bool hasValidCheckDigit(QStringView key);

} // namespace kesta::accesskey
