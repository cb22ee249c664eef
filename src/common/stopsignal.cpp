/*
 * Routes SIGINT and SIGTERM to one detached waiting thread, which records the first signal in
 * g_signal and hands it to the caller's callback. requestStop records a stop in the same atomic,
 * and the query functions all read it.
 */
#include "common/stopsignal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace kesta::stop {

namespace {

// Zero while no stop is recorded; otherwise holds the first signal number recorded.
std::atomic<int> g_signal{0};
std::atomic<bool> g_takenOver{false};
// A second signal while the first is still being honoured ends the process at once: the user asked twice.
constexpr auto kForceAfter = std::chrono::seconds(5);

sigset_t stopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void takeOverSignals(std::function<void(int)> onRequest)
{
    static std::once_flag once;
    // Runs once per process; later calls, and their onRequest, are ignored.
    std::call_once(once, [&onRequest] {
        const sigset_t set = stopSignals();
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        g_takenOver.store(true);
        std::thread([set, onRequest = std::move(onRequest)] {
            auto first = std::chrono::steady_clock::time_point{};
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0)
                    continue;
                const auto now = std::chrono::steady_clock::now();
                // Another signal five seconds or more after the first exits at once without
                // cleanup: SIGTERM (15) gives 143. After a stop recorded by requestStop, first
                // still holds the zero time point, so any signal exits.
                if (g_signal.load() != 0 && now - first >= kForceAfter)
                    _exit(128 + sig);
                // A repeated signal within five seconds is ignored.
                if (g_signal.load() != 0)
                    continue;
                first = now;
                g_signal.store(sig);
                if (onRequest)
                    onRequest(sig);
            }
        }).detach();
    });
}

bool signalsTakenOver()
{
    return g_takenOver.load();
}

bool stopRequested()
{
    return g_signal.load(std::memory_order_relaxed) != 0;
}

int signalNumber()
{
    return g_signal.load();
}

int exitCode()
{
    const int sig = g_signal.load();
    return sig == 0 ? 0 : 128 + sig;
}

void requestStop(int signal)
{
    int expected = 0;
    // Only replaces zero, so the first recorded stop is kept.
    g_signal.compare_exchange_strong(expected, signal);
}

void reset()
{
    g_signal.store(0);
}

} // namespace kesta::stop
