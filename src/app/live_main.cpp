// camavg-live: camavg with its live view, which `camavg live` starts in its own place.
#include "live_command.h"
#include "run.h"

int main(int argc, char** argv) {
    set_live_command(live_main);
    return camavg_main(argc, argv);
}
