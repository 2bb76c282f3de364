#include <io.h>
#include <windows.h>

#include <cstdio>

#include "terminal.h"

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

bool stderr_erases_lines() {
    const HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    // Classic consoles (before Windows 10) refuse the mode and would show the escape as text.
    return SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void ensure_standard_descriptors() {
    // A Windows console program always has its three standard streams.
}
