// Linked into the tests' build of camavg only (camavg_with_test_hooks), never into camavg:
// pauses at two moments of a commit, long enough for a test to signal or kill the process
// there, set in the environment in ms:
//   CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS  before a finished file is moved into place
//   CAMAVG_TEST_PAUSE_AFTER_NAMING_MS   once an unnamed file has its temporary name, before
//                                       it is moved over an existing destination
// A whole number from 1 to 600000 (ten minutes); anything else is refused with a note and
// makes no pause. A signal ends a pause early. With CAMAVG_TEST_PAUSE_MARK naming a file, each
// pause appends a line to it as it begins, so that a test can signal inside the pause
// however slowly the run got there.
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"

namespace {

constexpr long LONGEST_PAUSE_MS = 600000;

long pause_ms(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    long ms = 0;
    bool whole = *text != '\0' && std::strlen(text) <= 6;
    for (const char* c = text; whole && *c != '\0'; ++c) {
        whole = *c >= '0' && *c <= '9';
        ms = ms * 10 + (*c - '0');
    }
    if (!whole || ms < 1 || ms > LONGEST_PAUSE_MS) {
        std::fprintf(stderr, "camavg: test hook: %s must be 1 ... %ld ms; no pause\n", name,
                     LONGEST_PAUSE_MS);
        return 0;
    }
    return ms;
}

void pause(OutputMoment moment) {
    const long ms =
        pause_ms(moment == OutputMoment::before_commit ? "CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS"
                                                       : "CAMAVG_TEST_PAUSE_AFTER_NAMING_MS");
    if (ms == 0) return;
    if (const char* mark = std::getenv("CAMAVG_TEST_PAUSE_MARK"); mark != nullptr) {
        if (std::FILE* f = std::fopen(mark, "a")) {
            std::fputs(moment == OutputMoment::before_commit ? "before commit\n" : "named\n", f);
            std::fclose(f);
        }
    }
    const timespec duration{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&duration, nullptr);
}

[[maybe_unused]] const bool installed = [] {
    set_output_test_pause(pause);
    return true;
}();

}  // namespace
