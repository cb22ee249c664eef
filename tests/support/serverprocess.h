#pragma once

#include <QProcess>

// The test servers under tests/support are Python processes that print the port they listen on as
// their first line and stop when their input closes.
namespace kesta::test {

// Starts the process (program and arguments set) and reads its port; 0 when it did not start or
// printed no port within 15 s (`what` names it in the warning; the caller stops it).
quint16 startServerProcess(QProcess &process, const char *what);

// Closes its input and waits; terminates, then kills, a server that does not stop.
void stopServerProcess(QProcess &process);

} // namespace kesta::test
