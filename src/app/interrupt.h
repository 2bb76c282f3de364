// Signals that end a run: noted, so that the run can stop the camera and end without
// storing anything. Platform-specific: interrupt_<os>.cpp.
//
// POSIX: SIGINT and SIGTERM (exit status 130), SIGHUP (129), SIGQUIT (131), SIGPIPE (141)
// and SIGXFSZ (153); a signal ignored when camavg starts (nohup, background jobs) stays
// ignored. Windows: Ctrl-C, Ctrl-Break and closing the console (130).
#pragma once

#include "exit_status.h"

// Installed first thing, before anything that a signal could interrupt.
void install_interrupt_handlers();

// True once such a signal arrived.
bool interrupted();

// The exit status for the signal that arrived (EXIT_INTERRUPTED before any).
int interrupt_exit_status();
