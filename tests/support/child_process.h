// Running the camavg executable as a child process, for end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int exit_status = -1;   // when the process exited
    int signal = 0;         // when a signal ended it
    std::string out;        // standard output
    std::string err;        // standard error
    long peak_rss_kib = 0;  // the child's peak resident set size
};

struct ProcessOptions {
    std::filesystem::path working_dir;
    std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
    std::vector<std::string> unset_environment;
    int file_size_limit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored; -1: none
    int signal_after_ms = -1;  // send `signal` this long after the start; -1: never
    int signal = 0;
    // Or send it once the tests' build of camavg has begun its pause this many times
    // (CAMAVG_TEST_PAUSE_MARK, set here to a file of this run's own); 0: not so.
    int signal_in_pause = 0;
    int kill_after_ms = -1;   // SIGKILL if still running this long after the start (a hang
                              // then fails the test instead of stopping it); -1: never
    bool terminal = false;    // standard output and error on one pseudo-terminal, read into out
    std::string stdout_path;  // standard output to this file instead
    std::vector<int> closed_descriptors;  // closed in the child before it starts
    long address_space_limit = -1;        // RLIMIT_AS in bytes; -1: none
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});
