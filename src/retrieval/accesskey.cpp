/*
 * Validates an access key's digits field by field and returns the first failing check;
 * validateAccessKey wraps that result in a Result for typed input.
 */
#include "retrieval/accesskey.h"

#include "common/accesskey.h"
#include "common/cpfcnpj.h"
#include "common/xmlstorepath.h"
#include "retrieval/services.h"

namespace kesta::retrieval {

bool isStateCode(int code)
{
    return !ufFromIbgeCode(code).isEmpty();
}

KeyFault accessKeyFault(QStringView digits)
{
    if (!accesskey::hasKeyShape(digits))
        return KeyFault::Length;
    if (!accesskey::hasValidCheckDigit(digits))
        return KeyFault::CheckDigit;
    if (!isStateCode(digits.first(2).toInt()))
        return KeyFault::State;
    // The 5th and 6th digits hold the month. Digits 7 to 20 hold the issuer's 14-character number,
    // where a CPF appears as three zeros followed by its 11 digits.
    const int month = digits.mid(4, 2).toInt();
    if (month < 1 || month > 12)
        return KeyFault::Month;
    const QStringView issuer = digits.mid(6, 14);
    const bool cnpj = cpfcnpj::validCnpj(issuer);
    const bool cpf = issuer.startsWith(u"000") && cpfcnpj::validCpf(issuer.mid(3));
    if (!cnpj && !cpf)
        return KeyFault::Issuer;
    return KeyFault::None;
}

Result<QString> validateAccessKey(const QString &typed)
{
    // On success the plain digits are returned, not the typed text.
    const QString digits = accesskey::plain(typed);
    if (accessKeyFault(digits) != KeyFault::None) {
        return makeError(QStringLiteral("chave.invalida"), QStringLiteral("Chave \"%1\" inválida.").arg(typed));
    }
    return digits;
}

} // namespace kesta::retrieval
