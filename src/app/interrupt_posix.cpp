#include <signal.h>

#include "interrupt.h"

namespace {

volatile sig_atomic_t interrupt_received = 0;

void note_interrupt(int) {
    interrupt_received = 1;
}

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait for a frame returns early
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() {
    return interrupt_received != 0;
}
