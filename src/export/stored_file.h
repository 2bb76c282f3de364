// What became of a file that was written to replace its destination whole or not at all
// (output_file.h): stored, abandoned before the move because a signal came, or failed with
// the stage and the system's reason. Writers report; their callers decide what a failure
// ends.
#pragma once

#include <string>

struct Stored {
    enum class Outcome { stored, abandoned, failed };
    Outcome outcome = Outcome::stored;
    std::string message;   // for failed: the stage that failed, naming the file
    int system_error = 0;  // for failed: errno of that stage, 0 when there is none

    bool stored() const { return outcome == Outcome::stored; }
    bool abandoned() const { return outcome == Outcome::abandoned; }
    bool failed() const { return outcome == Outcome::failed; }

    static Stored failure(std::string message, int system_error) {
        return Stored{Outcome::failed, std::move(message), system_error};
    }
};

// The failure's stage and then its system reason on standard error ("camavg: No space left
// on device"), standard output flushed first; then the process aborts. For the plain run,
// whose failed writes end that way.
[[noreturn]] void abort_after_failed_write(const Stored& failed);
