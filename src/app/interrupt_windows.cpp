#include <windows.h>

#include "interrupt.h"

namespace {

volatile LONG interrupt_received = 0;

// Runs on a thread of its own: note the interrupt and let the run stop by itself.
BOOL WINAPI note_interrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        InterlockedExchange(&interrupt_received, 1);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

void install_interrupt_handlers() {
    SetConsoleCtrlHandler(note_interrupt, TRUE);
}

bool interrupted() {
    return InterlockedCompareExchange(&interrupt_received, 0, 0) != 0;
}

int interrupt_exit_status() {
    return EXIT_INTERRUPTED;
}
