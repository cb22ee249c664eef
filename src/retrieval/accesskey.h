#pragma once

#include "common/result.h"

#include <QString>

// The 44-digit NF-e access key: cUF(2) AAMM(4) CNPJ/CPF(14) mod(2) serie(3) nNF(9) tpEmis(1) cNF(8) cDV(1).
namespace kesta::retrieval {

// An IBGE state code (11 RO ... 53 DF), as in the key's first two digits and cUFAutor.
bool isStateCode(int code);

// Module-11 check digit of the first 43 digits (weights 2..9 from the right; remainders 0 and 1 give 0).
int accessKeyCheckDigit(QStringView first43);

// Why a 44-character text is not a valid key; empty when it is valid.
enum class KeyFault { None, Length, CheckDigit, State, Month, Issuer };
KeyFault accessKeyFault(QStringView digits);

// Keeps the digits of a typed key and checks them: 44 digits, check digit, known state code,
// month 01..12, a valid issuer CNPJ (or CPF). The error text quotes what was typed.
Result<QString> validateAccessKey(const QString &typed);

} // namespace kesta::retrieval
