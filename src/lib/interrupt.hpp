#pragma once

#include <sys/types.h>

namespace lib::interrupt {

// Interrupting a long run. Once catch_signals() has run, SIGINT, SIGTERM and SIGHUP no longer end
// the process on the spot: the first one ends the child processes that lib::run is waiting for
// and marks the process interrupted, so that the run stops at its next step, removes its
// temporary files and records how it ended.
void catch_signals();

// Whether a caught signal asked the process to stop, and which one (0 when none did).
bool requested();
int signal_number();

// The children lib::run waits for, ended when a signal is caught. A child added after the
// signal is ended at once.
void add_child(pid_t pid);
void remove_child(pid_t pid);

}  // namespace lib::interrupt
