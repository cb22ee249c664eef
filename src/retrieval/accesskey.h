#pragma once

#include "common/accesskey.h"
#include "common/result.h"

#include <QString>

// Checks of a typed or received access key (layout and check digit: common/accesskey.h).
namespace kesta::retrieval {

// An IBGE state code (11 RO ... 53 DF), as in the key's first two digits and cUFAutor.
bool isStateCode(int code);

// Module-11 check digit of the first 43 digits (the rule lives in common/accesskey.h).
inline int accessKeyCheckDigit(QStringView first43)
{
    return accesskey::checkDigit(first43);
}

// Why a 44-character text is not a valid key; empty when it is valid.
enum class KeyFault { None, Length, CheckDigit, State, Month, Issuer };
KeyFault accessKeyFault(QStringView digits);

// Keeps the digits of a typed key and checks them: 44 digits, check digit, known state code,
// month 01..12, a valid issuer CNPJ (or CPF). The error text quotes what was typed.
Result<QString> validateAccessKey(const QString &typed);

} // namespace kesta::retrieval
