#pragma once

#include <QString>
#include <QtGlobal>

// CPF (persons, 11 digits) and CNPJ (companies, 14 digits) are stored as numbers, so leading zeros
// are lost. Whether a number is a CPF or a CNPJ is decided here, once, for every place that pads,
// punctuates or chooses between them: when exactly one of the two readings (11-digit CPF, 14-digit
// CNPJ) has valid check digits, that reading wins; otherwise a text of fewer than 12 digits is a CPF.
namespace kesta::cpfcnpj {

bool validCpf(QStringView elevenDigits);
bool validCnpj(QStringView fourteenDigits);

// `isCpf`: digits (with or without leading zeros).
bool isCpf(QStringView digits);
bool isCpf(qint64 number);

// `FormataCnpjouCpf2`: zero-padded to 11 or 14 digits; empty for empty input.
QString padded(QStringView digits);
QString padded(qint64 number);

// `FormataCnpjouCpf`: 000.000.000-00 or 00.000.000/0000-00; empty for empty input.
QString formatted(QStringView digits);
QString formatted(qint64 number);

// Keeps only the digits of a typed or punctuated text.
QString digitsOnly(QStringView text);

// True when every character is an ASCII digit (an empty text too).
bool allDigits(QStringView text);

} // namespace kesta::cpfcnpj
