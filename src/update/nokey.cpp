#include "update/releasekey.h"

namespace kesta::update {

// The definition a binary gets when it links no key of its own (helpers, benchmarks, tests that do
// not update): no key, so no package is ever installed. The programs link releasekey.cpp, whose
// definition takes the place of this one.
__attribute__((weak)) QByteArray builtInUpdateKey()
{
    return {};
}

} // namespace kesta::update
