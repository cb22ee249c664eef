#pragma once

#include "common/result.h"
#include "database/dmnota.h"

#include <memory>

namespace kesta::app {

// What both programs do before anything else: the data folder must exist and be writable; the
// database named by the settings is opened (an embedded file that does not exist yet is created at
// version 1000). The program and kesta-cli behave the same because they both come through here.
Result<std::unique_ptr<db::DmNota>> openDataModule();

// The command line's start: openDataModule(), and a database file it has just created is brought to
// the current version at once (the same steps as `kesta-cli db upgrade`). An existing older database
// is left for `db upgrade`.
Result<std::unique_ptr<db::DmNota>> openDataModuleUpgradingNew();

// Describes where the database is, without secrets (for messages and `db status`).
QString describeDatabase();

} // namespace kesta::app
