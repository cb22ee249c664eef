#pragma once

#include "common/result.h"

namespace kesta::db {

// The embedded engine reads its configuration from the folder named by FIREBIRD. The system's
// configuration runs the engine in "Super" mode, which locks a database file to one process; the
// program and kesta-cli must be able to open the same file at once, so we give the engine a root of
// our own (firebird.conf with ServerMode = Classic, a real copy of intl/, links to the rest) and a
// lock folder private to the user (FIREBIRD_LOCK): KESTA_FIREBIRD_LOCK, else kesta/firebird-lock in the
// user's cache folder, made 0700; a folder owned by another user is refused. Must run before the
// first connection of the process; later calls do nothing.
Status prepareEmbeddedEngine();

// The folders chosen (for diagnostics).
QString embeddedRoot();
QString lockDir();

} // namespace kesta::db
