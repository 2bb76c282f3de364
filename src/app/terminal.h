// The standard streams. Platform-specific: terminal_<os>.cpp.
#pragma once

// Whether standard error is an interactive terminal.
bool stderr_is_terminal();

// Whether that terminal erases to the line's end on "\033[K": POSIX terminals do; a Windows
// console does once virtual-terminal processing is on, which this switches on where it can.
bool stderr_erases_lines();

// Opens the null device on any of descriptors 0, 1 and 2 that is closed, so that no file
// the run opens (the trace, the image) lands on one of them.
void ensure_standard_descriptors();
