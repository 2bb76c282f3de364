#include <signal.h>

#include "interrupt.h"

namespace {

volatile sig_atomic_t signal_received = 0;

void note_signal(int number) {
    if (signal_received == 0) signal_received = number;
}

constexpr int HANDLED[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    for (const int number : HANDLED) sigaddset(&action.sa_mask, number);
    action.sa_flags = 0;  // no SA_RESTART: a blocking wait for a frame returns early
    for (const int number : HANDLED) {
        struct sigaction previous {};
        if (sigaction(number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;  // ignored by whoever started us: stays so
        }
        sigaction(number, &action, nullptr);
    }
}

bool interrupted() {
    return signal_received != 0;
}

int interrupt_exit_status() {
    const int number = signal_received;
    if (number == 0 || number == SIGINT || number == SIGTERM) return EXIT_INTERRUPTED;
    return 128 + number;
}
