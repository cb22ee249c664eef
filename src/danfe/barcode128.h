#pragma once

#include "common/result.h"

#include <QList>
#include <QString>

// CODE-128 bars (libzint). A text of an even count of digits, as a numeric access key is, comes out in
// code set C, two digits a symbol character; a key whose issuer CNPJ has letters switches to a code set
// with letters for them and back to C for the digit runs (libzint chooses the shortest sequence).
namespace kesta::danfe {

struct Bars
{
    int modules = 0; // width of the symbol in modules, without quiet zones
    QList<QPair<int, int>> bars; // (first module, width in modules) of every dark bar
};

Result<Bars> code128(const QString &text);

} // namespace kesta::danfe
