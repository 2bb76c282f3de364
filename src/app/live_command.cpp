#include "live_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "backends.h"
#include "exit_status.h"
#include "interrupt.h"
#include "live_camera.h"
#include "live_hub.h"
#include "live_options.h"
#include "live_server.h"
#include "output_file.h"
#include "run.h"
#include "run_inputs.h"
#include "session.h"

namespace {

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg live: %s\n", printable(problem).c_str());
}

int usage_error(const std::string& problem) {
    complain(problem);
    std::fprintf(stderr, "usage: camavg live [OPTIONS] (see camavg live --help)\n");
    return EXIT_USAGE;
}

// The folder averages go to: there, a folder, and one a new file can be made in.
bool check_output_folder(const std::string& folder, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        error = "--output-dir '" + folder + "' is not a folder";
        return false;
    }
    const std::string probe = (std::filesystem::path(folder) / "average-001.png").string();
    const char* what = nullptr;
    if (const int problem = check_output(probe.c_str(), &what); problem != 0) {
        error = "--output-dir '" + folder + "': " + what + ": " + std::strerror(problem);
        return false;
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

}  // namespace

int live_main(int argc, const char* const* argv) {
    ParsedLiveCommandLine parsed = parse_live_options(argc, argv);
    if (parsed.command == LiveCommand::help) {
        print_live_help(stdout);
        return EXIT_OK;
    }
    if (parsed.command == LiveCommand::error) return usage_error(parsed.error);
    LiveOptions& options = parsed.options;
    if (options.run.camera.empty()) options.run.camera = std::string(default_camera_name());

    // Everything that can be refused is refused before the camera is touched.
    std::string error;
    std::unique_ptr<CameraBackend> backend =
        make_backend(options.run.camera, options.run.scenario, error);
    if (!backend) return usage_error(error);
    if (!options.output_dir.empty() && !check_output_folder(options.output_dir, error)) {
        return usage_error(error);
    }
    // The trace is never one of the files the camera reads (a scenario, its frames).
    std::vector<RunInput> inputs;
    if (!list_run_inputs(options.run, inputs, error)) return usage_error(error);
    if (const char* trace = std::getenv("CAMAVG_TRACE"); trace != nullptr && *trace != '\0') {
        for (const RunInput& input : inputs) {
            if (same_destination(trace, input.path)) {
                return usage_error(std::string("the trace file '") + trace +
                                   "' (CAMAVG_TRACE) is the " + input.role + " '" + input.path +
                                   "'");
            }
        }
    }
    AccessPolicy policy;
    policy.loopback_only = options.listen.loopback;
    policy.allowed_hosts = options.allowed_hosts;
    if (!make_access_token(policy.token)) {
        complain(std::string("cannot read the system's randomness for the access token: ") +
                 std::strerror(errno));
        return EXIT_FAILED;
    }
    std::string shown_host =
        options.listen.ipv6 ? "[" + options.listen.host + "]" : options.listen.host;
    if (!options.listen.loopback) {
        // The machine's own name reaches it from the lab's network.
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
            policy.allowed_hosts.push_back(lower(name));
            if (options.listen.wildcard) shown_host = name;
        }
    }

    LiveHub hub;
    LiveServer server(hub, policy);
    if (!server.bind(options.listen, error)) {
        complain(error);
        return EXIT_USAGE;
    }
    std::string address = "http://" + shown_host + ":" + std::to_string(server.port()) + "/";
    if (!options.listen.loopback) address += "?token=" + policy.token;
    std::printf("camavg live: %s\n", address.c_str());
    std::fflush(stdout);
    std::fprintf(stderr,
                 "camavg live: open that address in a browser; Ctrl-C stops the camera and "
                 "the server\n");
    hub.start();
    server.start();

    const int status = run_live_camera(options, hub, std::move(backend));

    hub.stop();
    server.stop();
    return status;
}
