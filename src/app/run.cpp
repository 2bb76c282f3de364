#include "run.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>
#include <vector>
#ifndef _WIN32
#include <unistd.h>
#endif

#include "backends.h"
#include "emva1288_command.h"
#include "exit_status.h"
#include "interrupt.h"
#include "measurement_outputs.h"
#include "output_file.h"
#include "plain_run.h"
#include "run_inputs.h"
#include "session.h"
#include "terminal.h"

std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

namespace {

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg: %s\n", printable(problem).c_str());
}

int usage_error(const std::string& problem) {
    complain(problem);
    std::fprintf(stderr, "%s\n", usage_line());
    return EXIT_USAGE;
}

int (*live_command)(int argc, const char* const* argv) = nullptr;

// camavg live: the camavg-live program beside this one, in this process's place. Returns only
// when it cannot be started.
int start_live_program(const char* const* argv) {
#if defined(CAMAVG_HAVE_LIVE) && !defined(_WIN32)
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string program = "camavg-live";
    if (n > 0) {
        self[n] = '\0';
        program = (std::filesystem::path(self).parent_path() / "camavg-live").string();
    }
    std::vector<char*> args;
    args.push_back(program.data());
    for (int k = 1; argv[k] != nullptr; ++k) args.push_back(const_cast<char*>(argv[k]));
    args.push_back(nullptr);
    std::fflush(stdout);
    execv(program.c_str(), args.data());
    complain("cannot start the live view's program '" + program + "': " + std::strerror(errno));
    return EXIT_FAILED;
#else
    (void)argv;
    complain("this build has no live view (cpp-httplib was not found when it was built)");
    return EXIT_USAGE;
#endif
}

// What the process has written, checked when it ends.
struct Outcome {
    int status = EXIT_OK;
    std::string image_path;  // empty: no image stored
    bool trace_incomplete = false;
    std::string trace_path;
};

Outcome run_command(int argc, const char* const* argv) {
    Outcome outcome;
    if (argc >= 2 && std::string_view(argv[1]) == EMVA1288_COMMAND) {
        outcome.status = emva1288_main(argc - 1, argv + 1);
        return outcome;
    }
    if (argc >= 2 && std::string_view(argv[1]) == "live") {
        if (live_command != nullptr) {
            outcome.status = live_command(argc - 1, argv + 1);
        } else {
            outcome.status = start_live_program(argv);
        }
        return outcome;
    }
    const ParsedCommandLine parsed = parse_options(argc, argv);
    switch (parsed.command) {
        case Command::help:
            print_help(stdout);
            return outcome;
        case Command::version:
            std::printf("camavg %s\n", CAMAVG_VERSION);
            return outcome;
        case Command::error:
            outcome.status = usage_error(parsed.error);
            return outcome;
        case Command::run:
            break;
    }

    Options options = parsed.options;
    if (options.camera.empty()) options.camera = default_camera_name();
    std::string error;
    std::unique_ptr<CameraBackend> backend = make_backend(options.camera, options.scenario, error);
    if (!backend) {
        complain(error);
        outcome.status = EXIT_USAGE;
        return outcome;
    }
    // Nothing the run writes may be a file it reads.
    std::vector<RunInput> inputs;
    const char* trace_path = std::getenv("CAMAVG_TRACE");
    if (!list_run_inputs(options, inputs, error) ||
        !outputs_spare_inputs(options, trace_path != nullptr ? trace_path : "", inputs, error)) {
        complain(error);
        outcome.status = EXIT_USAGE;
        return outcome;
    }
    // Every destination, and the dark and flat, are checked before the camera is touched: a
    // run of many frames must not end in a file that cannot be written.
    MeasurementPlan plan;
    if (!plan_measurement(options, plan, error)) {
        complain(error);
        outcome.status = EXIT_USAGE;
        return outcome;
    }
    const bool simulated = backend->simulated();
    SessionRequest request;
    request.format = options.frame_format;
    request.trace_header = std::string("camavg ") + CAMAVG_VERSION + ", camera " + options.camera;
    request.trace_must_not_be = output_paths(options);
    std::unique_ptr<Session> session = Session::open(std::move(backend), request, error);
    if (!session) {
        // A FIFO's open waits for its reader: a signal there ends the run as anywhere else.
        if (interrupted()) {
            std::fprintf(stderr, "camavg: interrupted; nothing was stored\n");
            outcome.status = interrupt_exit_status();
            return outcome;
        }
        complain(error);
        outcome.status = EXIT_USAGE;
        return outcome;
    }
    if (simulated) {
        std::fprintf(stderr, "camavg: simulated camera: this image is not a measurement\n");
    }
    outcome.trace_path = session->trace_path();
    try {
        outcome.status = run_plain(*session, options, plan, outcome.image_path);
    } catch (const std::bad_alloc&) {
        session->stop_acquiring();
        throw;
    }
    session->stop_acquiring();
    outcome.trace_incomplete = !session->close_trace();
    return outcome;
}

// What is only known at the end: a trace or standard output that could not be written.
int finish(const Outcome& outcome) {
    if (outcome.trace_incomplete) {
        complain("the trace file '" + outcome.trace_path + "' could not be written in full");
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::string message = "standard output could not be written";
        if (error != 0) message += std::string(": ") + std::strerror(error);
        if (!outcome.image_path.empty())
            message += "; the image was stored as '" + outcome.image_path + "'";
        complain(message);
        return outcome.status == EXIT_OK ? EXIT_FAILED : outcome.status;
    }
    return outcome.status;
}

}  // namespace

void set_live_command(int (*live)(int argc, const char* const* argv)) {
    live_command = live;
}

int camavg_main(int argc, const char* const* argv) {
    install_interrupt_handlers();
    ensure_standard_descriptors();
    Outcome outcome;
    try {
        outcome = run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        // The session ended on the way out, its camera stopped.
        std::fprintf(stderr, "camavg: out of memory; nothing was stored\n");
        outcome.status = EXIT_FAILED;
    }
    return finish(outcome);
}
