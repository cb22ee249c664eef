/*
 * Holds a pointer to the active Clock, which defaults to a static system clock;
 * setInstance(nullptr) restores that default.
 */
#include "common/clock.h"

namespace kesta {

namespace {
const Clock systemClock;
const Clock *current = &systemClock;
} // namespace

QDateTime Clock::now() const
{
    return QDateTime::currentDateTime();
}

const Clock &Clock::instance()
{
    return *current;
}

void Clock::setInstance(const Clock *clock)
{
    current = clock ? clock : &systemClock;
}

} // namespace kesta
