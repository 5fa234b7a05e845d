// SIGTERM and SIGINT as a request to stop: a long-running command ends
// between exchanges instead of being killed in the middle of one.
#pragma once

#include <atomic>

// Installs the handlers (SIGHUP and the rest keep theirs).
void stop_on_signals();
// Set by the handlers.
const std::atomic<bool>* stop_requested();
// Ends the process by the signal that asked for the stop, as if it had not
// been caught, once the command has tidied up: a shell sees 128 + its number
// and a script's loop stops with it, and a service manager that sent it
// counts the end as clean. Standard output and error are flushed first.
[[noreturn]] void die_of_stop_signal();
// Sleeps up to `ms`, or until a stop is requested; true when it was.
bool wait_for_stop(long long ms);
