#pragma once

#include "common/result.h"

#include <QString>

#include <functional>

namespace kesta::db {

class Connection;

// Version 1010: every CPF/CNPJ column from a number to its text (11 characters for a CPF, 14 for a
// CNPJ, zero-padded; CNPJs may carry letters since July 2026). Each number is converted by the rule
// the program applies everywhere (common/cpfcnpj.h), so a CNPJ with leading zeros stays a company.
//
// The work runs in steps of their own transactions, each chosen from what the database holds now, so a
// run stopped anywhere (a kill, a power cut) goes on from where it stopped: a text column is added
// beside the number, filled, checked, the number dropped with its keys and indexes, the text renamed
// to the number's name and put back in its place, and the keys and indexes made again. Tables of the
// program's own that do not exist yet are left alone (they are created with text columns).
// `progress` gets a line per step (and per 10% of a long fill).
Status convertCpfCnpjColumns(Connection &c, const std::function<void(const QString &)> &progress);

// The FORMATA_CPFCNPJ procedure taking text (created or replaced).
QString formataCpfCnpjProcedure();

} // namespace kesta::db
