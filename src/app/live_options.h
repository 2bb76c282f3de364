// The command line of `camavg live`: the camera and its settings as a plain run takes them,
// where the page is served, and the folder its averages go to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options.h"

// Where the page is served. Only loopback is served without an access token.
struct ListenAddress {
    std::string host = "127.0.0.1";  // numeric: IPv4 dotted quad, or IPv6 without brackets
    int port = 8765;                 // 0: any free port
    bool ipv6 = false;
    bool loopback = true;   // 127.0.0.0/8 or ::1
    bool wildcard = false;  // 0.0.0.0 or ::, every interface
};

inline constexpr int LIVE_DEFAULT_PORT = 8765;

struct LiveOptions {
    // --camera, --scenario, --roi, --binning, -s, --exposure and --gain, parsed by the plain
    // run's own table.
    Options run;
    ListenAddress listen;
    std::string output_dir;                  // --output-dir; empty: no averages
    std::vector<std::string> allowed_hosts;  // --allow-host, lower case
};

// "ADDR:PORT": an IPv4 address, "[IPv6]" or "localhost", and a port 0 ... 65535. false with
// what is wrong.
bool parse_listen_address(std::string_view text, ListenAddress& address, std::string& error);

enum class LiveCommand { run, help, error };

struct ParsedLiveCommandLine {
    LiveCommand command = LiveCommand::run;
    LiveOptions options;
    std::string error;
};

// argv[0] is "live".
ParsedLiveCommandLine parse_live_options(int argc, const char* const* argv);

void print_live_help(std::FILE* out);
