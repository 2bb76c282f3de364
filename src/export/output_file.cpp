// The parts of output_file.h that every platform shares.
#include "output_file.h"

namespace {

bool (*commit_guard)() = nullptr;
void (*test_pause)(OutputMoment) = nullptr;

}  // namespace

void set_output_commit_guard(bool (*abandon)()) {
    commit_guard = abandon;
}

void set_output_test_pause(void (*pause)(OutputMoment moment)) {
    test_pause = pause;
}

void output_test_pause(OutputMoment moment) {
    if (test_pause != nullptr) test_pause(moment);
}

void reset_output(OutputFile* out) {
    out->file = nullptr;
    out->direct = false;
    out->unnamed = false;
    out->moved = false;
    out->temp_path[0] = '\0';
    out->error = 0;
}

bool output_abandoned(OutputFile* out) {
    if (commit_guard == nullptr || !commit_guard()) return false;
    out->error = 0;
    return true;
}
