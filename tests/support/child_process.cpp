#include "child_process.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "temp_dir.h"

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    TempDir capture;
    const std::string out_path = (capture / "stdout").string();
    const std::string err_path = (capture / "stderr").string();
    const std::string mark_path = (capture / "pauses").string();

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int terminal = -1;
    int terminal_child = -1;
    if (options.terminal && openpty(&terminal, &terminal_child, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = terminal_child;
        int err = terminal_child;
        if (!options.terminal) {
            const std::string& to = options.stdout_path.empty() ? out_path : options.stdout_path;
            out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(127);
        for (const auto& name : options.unset_environment) unsetenv(name.c_str());
        for (const auto& [name, value] : options.environment)
            setenv(name.c_str(), value.c_str(), 1);
        if (options.signal_in_pause > 0) setenv("CAMAVG_TEST_PAUSE_MARK", mark_path.c_str(), 1);
        if (options.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(options.file_size_limit),
                         static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.address_space_limit >= 0) {
            rlimit limit{static_cast<rlim_t>(options.address_space_limit),
                         static_cast<rlim_t>(options.address_space_limit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        for (const int fd : options.closed_descriptors) close(fd);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    if (options.signal_after_ms >= 0) {
        usleep(static_cast<useconds_t>(options.signal_after_ms) * 1000);
        kill(pid, options.signal);
    }
    int status = 0;
    rusage usage{};
    bool ended = false;
    if (options.signal_in_pause > 0) {
        // However slow the machine: the signal comes once the pause has begun, each begun
        // pause being one line of the mark, or never where the run ends first.
        for (;;) {
            if (wait4(pid, &status, WNOHANG, &usage) == pid) {
                ended = true;
                break;
            }
            std::string marks;
            if (std::FILE* f = std::fopen(mark_path.c_str(), "r")) {
                for (int c; (c = std::fgetc(f)) != EOF;) marks.push_back(static_cast<char>(c));
                std::fclose(f);
            }
            if (std::count(marks.begin(), marks.end(), '\n') >= options.signal_in_pause) {
                kill(pid, options.signal);
                break;
            }
            usleep(2000);
        }
    }
    ProcessResult result;
    if (options.terminal) {
        // Read until the child's side is closed; the terminal turns "\n" into "\r\n".
        close(terminal_child);
        char buffer[4096];
        for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
            result.out.append(buffer, n);
        close(terminal);
    }
    if (options.kill_after_ms >= 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.kill_after_ms);
        while (!(ended = wait4(pid, &status, WNOHANG, &usage) == pid)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(pid, SIGKILL);
                break;
            }
            usleep(10000);
        }
    }
    while (!ended && wait4(pid, &status, 0, &usage) < 0) {
    }
    result.peak_rss_kib = usage.ru_maxrss;
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    if (!options.terminal) {
        if (options.stdout_path.empty()) result.out = read_file(out_path);
        result.err = read_file(err_path);
    }
    return result;
}
