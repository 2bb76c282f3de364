// The process's exit statuses, for every command: the constants the code returns and the one
// table that the help texts print.
#pragma once

#include <cstdio>

inline constexpr int EXIT_OK = 0;             // stored, or done
inline constexpr int EXIT_FAILED = 1;         // the camera, a file or the dataset failed
inline constexpr int EXIT_USAGE = 2;          // refused before the camera is touched
inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT, for SIGINT and SIGTERM alike

// The statuses as the help texts give them: the plain run's meaning and the emva1288
// command's (nullptr where that command has no such status).
struct ExitStatusEntry {
    const char* status;
    const char* run;
    const char* emva1288;
};

inline constexpr ExitStatusEntry EXIT_STATUSES[] = {
    {"0", "image stored", "done"},
    {"1",
     "acquisition failure, a refused frame format, exposure or gain\n"
     "(nothing stored), or standard output could not be written",
     "the camera failed or the dataset cannot be analysed"},
    {"2",
     "bad command line, scenario, trace file, destination, dark or flat,\n"
     "or no room for a combine's frames (camera untouched)",
     "bad command line or folder"},
    {"129 ...",
     "stopped by a signal (128 + its number; 130 for SIGINT and SIGTERM):\n"
     "the camera is stopped, nothing stored",
     "interrupted (128 + the signal's number; 130 for SIGINT and SIGTERM):\n"
     "no descriptor names an incomplete series"},
    {"SIGABRT", "a file could not be written; an earlier file of the same name is kept", nullptr},
};

// "Exit status:" and the table's lines for one command (true: the plain run).
inline void print_exit_statuses(std::FILE* out, bool plain_run) {
    std::fputs("Exit status:\n", out);
    for (const ExitStatusEntry& e : EXIT_STATUSES) {
        const char* meaning = plain_run ? e.run : e.emva1288;
        if (meaning == nullptr) continue;
        std::fprintf(out, "  %-9s", e.status);
        for (const char* p = meaning; *p != '\0'; ++p) {
            std::fputc(*p, out);
            if (*p == '\n') std::fprintf(out, "%11s", "");
        }
        std::fputc('\n', out);
    }
}
