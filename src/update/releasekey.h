#pragma once

#include <QByteArray>

namespace kesta::update {

// The public key (PEM) that published packages must be signed with. Compiled into each program from
// a file chosen when it is built; nothing at run time (settings, environment, files) can replace it.
// Empty when the program was built without one: then no package is ever installed.
QByteArray builtInUpdateKey();

} // namespace kesta::update
