#pragma once

#include "common/result.h"
#include "database/dmnota.h"

#include <memory>

namespace kesta::app {

// What both programs do before anything else: the data folder must exist and be writable; the
// database named by the settings is opened (an embedded file that does not exist yet is created at
// version 1000). The program and kesta-cli behave the same because they both come through here.
Result<std::unique_ptr<db::DmNota>> openDataModule();

// Describes where the database is, without secrets (for messages and `db status`).
QString describeDatabase();

} // namespace kesta::app
