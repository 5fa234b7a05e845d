// SIGTERM and SIGINT as a request to stop: a long-running command ends
// between exchanges instead of being killed in the middle of one.
#pragma once

#include <atomic>

// Installs the handlers (SIGHUP and the rest keep theirs).
void stop_on_signals();
// Set by the handlers.
const std::atomic<bool>* stop_requested();
// The signal that asked for the stop, 0 before one came.
int stop_signal_number();
// Sleeps up to `ms`, or until a stop is requested; true when it was.
bool wait_for_stop(long long ms);
