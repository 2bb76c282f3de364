// Whether standard error is an interactive terminal. Platform-specific: terminal_<os>.cpp.
#pragma once

bool stderr_is_terminal();
