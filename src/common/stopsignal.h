#pragma once

#include <functional>

namespace kesta::stop {

// SIGINT and SIGTERM belong to the program, not to the libraries it loads. The embedded Firebird
// engine installs handlers of its own on its first call that close every connection and leave the
// process running; taking the signals over keeps them away from it: they are blocked in every thread
// (threads inherit the mask of the one that starts them) and one thread of ours waits for them.
//
// Call takeOverSignals() first thing in main(), before any other thread is started. On a signal the
// request is recorded (stopRequested(), signalNumber()) and `onRequest`, when given, is called on the
// waiting thread: it must only hand the request over (e.g. a queued call to the event loop). A signal
// that comes five seconds or more after the first ends the process at once with 128 + signal: the
// user asked twice and the clean stop did not come.
void takeOverSignals(std::function<void(int signal)> onRequest = {});
// True once takeOverSignals() ran in this process.
bool signalsTakenOver();

// True once a stop was asked for; long loops check it between steps of work they can end cleanly.
bool stopRequested();
// The signal that asked for the stop (SIGINT, SIGTERM), 0 when none did.
int signalNumber();
// The exit code a program stopped by a signal returns: 128 + the signal.
int exitCode();

// Records a stop as a signal would (also for the engine's own shutdown request, which names no signal).
void requestStop(int signal);
// Forgets a recorded stop (tests).
void reset();

} // namespace kesta::stop
