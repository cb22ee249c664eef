#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <compare>
#include <optional>

// CPF (persons: 11 digits) and CNPJ (companies: 14 characters, the first 12 digits or upper-case letters, the
// last 2 check digits; letters since July 2026). Stored as text: 11 characters for a CPF, 14 for a CNPJ,
// zero-padded, upper case. This is the one place that parses, checks, pads, punctuates and tells a CPF from
// a CNPJ; nothing else does.
//
// Check digits are module 11 over each character's value taken as its ASCII code minus 48 ('0'..'9' are
// 0..9, 'A' is 17 ... 'Z' is 42), so numeric CNPJs compute as they always did.
//
// A number of 11 digits or fewer (older databases kept these as numbers, losing leading zeros) is a CPF or
// a CNPJ by its check digits: when exactly one of the two readings (11-digit CPF, 14-digit CNPJ) is valid,
// that reading wins; otherwise a text of fewer than 12 digits is a CPF.
namespace kesta::cpfcnpj {

bool validCpf(QStringView elevenDigits);
// 14 characters: 12 of [0-9A-Z] and 2 digits, with matching check digits (never all the same character).
bool validCnpj(QStringView fourteen);
// The two check digits of a CNPJ's first 12 characters ([0-9A-Z]); -1 when a character is outside them.
int cnpjCheckDigits(QStringView first12);

// The characters that make a CPF/CNPJ out of a typed or punctuated text: digits and letters, upper case
// (punctuation, spaces and anything else dropped).
QString plain(QStringView text);

// `isCpf`: digits (with or without leading zeros); a text with letters is never a CPF.
bool isCpf(QStringView text);

// `FormataCnpjouCpf2`: the stored form (11 or 14 characters); empty for empty input. A text with letters is
// upper-cased and kept as it is.
QString padded(QStringView text);

// `FormataCnpjouCpf`: 000.000.000-00 or XX.XXX.XXX/XXXX-00; empty for empty input.
QString formatted(QStringView text);

// Keeps only the digits of a text (for numbers that are never a CNPJ: NSUs, phone numbers, years).
QString digitsOnly(QStringView text);

// True when every character is an ASCII digit (an empty text too).
bool allDigits(QStringView text);

} // namespace kesta::cpfcnpj

namespace kesta {

// A CPF or CNPJ held in eight bytes, for the big in-memory tables and for passing around: none, a CPF (any
// 11 digits), a numeric CNPJ (any 14 digits) or an alphanumeric CNPJ with valid check digits (its check
// digits follow from the first 12 characters, so 63 bits hold it). Codes of the same kind order as their
// texts do; `operator<=>` orders any two as their stored texts do (a CPF against a CNPJ by text).
class CpfCnpj
{
public:
    constexpr CpfCnpj() = default;

    // A typed, punctuated or stored text: letters in any case, punctuation ignored. Digits alone follow the
    // number rule above (so "191" is the CPF 000.000.001-91); a text with letters must be 12 characters and
    // 2 valid check digits. Nothing for an empty text, a text over 14 characters or a wrong alphanumeric one.
    static std::optional<CpfCnpj> parse(QStringView text);
    // The same, none for what `parse` refuses.
    static CpfCnpj fromText(QStringView text) { return parse(text).value_or(CpfCnpj()); }
    // A stored text (a column's, a file's), whose kind is its length: 11 digits a CPF, 14 characters a CNPJ.
    // None for anything else (and for an alphanumeric CNPJ with wrong check digits).
    static CpfCnpj fromStored(QStringView text);
    // A text as a document, a certificate or a store writes it: 11 digits a CPF, 14 characters a CNPJ;
    // any other run of digits by the number rule (`parse`).
    static CpfCnpj read(QStringView text);
    // The contents of a document's <CNPJ> or <CPF>: the kind is the tag's (a CNPJ of fewer than 14 digits
    // is zero-padded). None for an empty or malformed one.
    static CpfCnpj cnpj(QStringView text);
    static CpfCnpj cpf(QStringView text);
    // A number as older databases kept it (0 and negative numbers: none).
    static CpfCnpj fromNumber(qint64 number);

    static constexpr CpfCnpj fromCode(qint64 code) { return CpfCnpj(code); }
    constexpr qint64 code() const { return m_code; }

    constexpr bool isNull() const { return m_code == 0; }
    constexpr bool isCpf() const { return m_code >= kCpfBase; }
    constexpr bool isCnpj() const { return m_code > 0 && m_code < kCpfBase; }
    // All zeros ("00000000000", "00000000000000"): the number 0 of older databases.
    constexpr bool isZero() const { return m_code == 1 || m_code == kCpfBase; }
    bool isAlphanumeric() const;
    // Check digits right (an alphanumeric CNPJ always has them; a numeric one may not).
    bool isValid() const;

    QString text() const;      // 11 or 14 characters; empty for none
    QString formatted() const; // punctuated; empty for none

    friend constexpr bool operator==(CpfCnpj a, CpfCnpj b) { return a.m_code == b.m_code; }
    friend std::strong_ordering operator<=>(CpfCnpj a, CpfCnpj b);

    // Codes above every CNPJ's: a CPF is kCpfBase + its number.
    static constexpr qint64 kCpfBase = 5'000'000'000'000'000'000;

private:
    explicit constexpr CpfCnpj(qint64 code)
        : m_code(code)
    {
    }
    qint64 m_code = 0;
};

} // namespace kesta

// For QVariant / queued signals.
Q_DECLARE_METATYPE(kesta::CpfCnpj)
