// Ctrl-C (SIGINT) and SIGTERM during a run: noted, so that the run can stop the camera and
// end without storing anything. Platform-specific: interrupt_<os>.cpp.
#pragma once

// Exit status of a run ended by an interrupt (128 + SIGINT, as shells report it).
inline constexpr int EXIT_INTERRUPTED = 130;

void install_interrupt_handlers();

// True once an interrupt arrived.
bool interrupted();
