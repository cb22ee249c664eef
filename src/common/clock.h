#pragma once

#include <QDate>
#include <QDateTime>

namespace kesta {

// The source of "now". Tests install a fixed clock; everything that depends on the date asks this.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const;

    QDate today() const { return now().date(); }

    static const Clock &instance();
    // Installs a clock (not owned); nullptr puts the system clock back.
    static void setInstance(const Clock *clock);
};

class FixedClock : public Clock
{
public:
    explicit FixedClock(QDateTime at) : m_at(std::move(at)) {}
    QDateTime now() const override { return m_at; }
    void set(QDateTime at) { m_at = std::move(at); }

private:
    QDateTime m_at;
};

// Installs a clock for the lifetime of a scope.
class ScopedClock
{
public:
    explicit ScopedClock(const Clock *clock) { Clock::setInstance(clock); }
    ~ScopedClock() { Clock::setInstance(nullptr); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;
};

} // namespace kesta
