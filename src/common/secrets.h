#pragma once

#include <QByteArray>
#include <QString>

#include <string>

namespace kesta::secrets {

// Keeps the process out of core dumps (and out of reach of other processes of the user that would
// read its memory): decrypted keys and passwords live in it. Call first thing in main().
void keepOutOfCoreDumps();
// False when the process may be dumped (tests).
bool outOfCoreDumps();

// Overwrites a buffer that held a secret, in a way the compiler does not drop, then empties it.
void wipe(QByteArray &bytes);
void wipe(QString &text);
void wipe(std::string &text);

// Wipes the buffer when the scope ends, whatever way it ends.
class WipeOnExit
{
public:
    explicit WipeOnExit(QByteArray &bytes) : m_bytes(bytes) {}
    ~WipeOnExit() { wipe(m_bytes); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    QByteArray &m_bytes;
};

} // namespace kesta::secrets
