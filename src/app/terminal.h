// The standard streams. Platform-specific: terminal_<os>.cpp.
#pragma once

// Whether standard error is an interactive terminal.
bool stderr_is_terminal();

// Opens the null device on any of descriptors 0, 1 and 2 that is closed, so that no file
// the run opens (the trace, the image) lands on one of them.
void ensure_standard_descriptors();
