#include <io.h>

#include <cstdio>

#include "terminal.h"

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void ensure_standard_descriptors() {
    // A Windows console program always has its three standard streams.
}
