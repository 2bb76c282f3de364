#include <io.h>

#include <cstdio>

#include "terminal.h"

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}
