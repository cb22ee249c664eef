#pragma once

#include "common/result.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace kesta::db {

class Connection;

constexpr int kBaseVersion = 1000;
constexpr int kCurrentVersion = 1010;
// The version whose work is the program's own (database/cpfcnpjcolumns.h), not a script.
constexpr int kCpfCnpjTextVersion = 1010;

// The statements that make an empty database at version 1000: the tables, their keys and indexes,
// the procedure FORMATA_CPFCNPJ and the DB_VERSION row.
QStringList baseSchemaStatements();
Status createBaseSchema(Connection &c);

// The version the PARAMETROS row DB_VERSION holds; none when the row is missing, its value is
// not a number or the database cannot be read.
std::optional<int> storedVersion(Connection &c);

// The upgrade scripts, by the version they bring the database to (1001..1009), each a text of
// statements ended by '^'.
const QMap<int, QString> &upgradeScripts();

// The text the upgrade runs for version v: the script, an empty line and the version stamp.
QString upgradeText(int version);

} // namespace kesta::db
