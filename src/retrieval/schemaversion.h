#pragma once

#include "common/result.h"

#include <QString>

namespace kesta::retrieval {

// The version written into a message follows the schema files present: for schema "envEvento"
// and version "4.00", envEvento_v4.00.xsd keeps 4.00; otherwise the highest envEvento_vX.xsd
// with X not above 4.00 gives X; with none of them the version stays as given.
// The folder's ".xsd" list is read once and read again when another folder is asked for.
// An empty folder (no ".xsd" at all) fails with "Nenhum arquivo de Schema encontrado na pasta: \r\n"
// + folder (code "retrieval.schema").
Result<QString> schemaVersion(const QString &folder, const QString &schemaName, const QString &version);

// Forgets the cached list (the folder's contents changed).
void forgetSchemaList();

} // namespace kesta::retrieval
