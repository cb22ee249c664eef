#include "common/secrets.h"

#include <string.h>
#include <sys/prctl.h>

namespace kesta::secrets {

void keepOutOfCoreDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool outOfCoreDumps()
{
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
}

void wipe(QByteArray &bytes)
{
    // Only a buffer of our own: a shared one is still in use elsewhere (its last holder wipes it).
    if (!bytes.isEmpty() && bytes.isDetached())
        ::explicit_bzero(bytes.data(), size_t(bytes.size()));
    bytes.clear();
}

void wipe(QString &text)
{
    if (!text.isEmpty() && text.isDetached())
        ::explicit_bzero(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void wipe(std::string &text)
{
    if (!text.empty())
        ::explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace kesta::secrets
