#include "live_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "exit_status.h"

namespace {

// The plain run's options that the live view takes as they are, parsed by its table.
constexpr std::string_view RUN_OPTIONS[] = {"--camera", "--scenario", "--roi", "--binning",
                                            "-s",       "--exposure", "--gain"};

bool is_run_option(std::string_view name) {
    return std::find(std::begin(RUN_OPTIONS), std::end(RUN_OPTIONS), name) != std::end(RUN_OPTIONS);
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// A host name as --allow-host takes it: letters, digits, '-' and '.', not empty.
bool host_name(std::string_view text) {
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.';
    });
}

}  // namespace

bool parse_listen_address(std::string_view text, ListenAddress& address, std::string& error) {
    const auto fail = [&] {
        error = "invalid value '" + std::string(text) +
                "' for --listen: expected ADDRESS:PORT, e.g. 127.0.0.1:8765, 0.0.0.0:8765 or "
                "[::1]:8765 (numeric addresses, or localhost)";
        return false;
    };
    ListenAddress parsed;
    std::string_view host;
    std::string_view port;
    if (text.starts_with("[")) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail();
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        parsed.ipv6 = true;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon) return fail();
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    int number = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 0 ||
        number > 65535)
        return fail();
    parsed.port = number;
    std::string name(host);
    if (!parsed.ipv6 && lower(name) == "localhost") name = "127.0.0.1";
    if (parsed.ipv6) {
        in6_addr a{};
        if (inet_pton(AF_INET6, name.c_str(), &a) != 1) return fail();
        parsed.loopback = IN6_IS_ADDR_LOOPBACK(&a);
        parsed.wildcard = IN6_IS_ADDR_UNSPECIFIED(&a);
    } else {
        in_addr a{};
        // inet_pton takes only the full dotted quad, never "127.1" or octal forms.
        if (inet_pton(AF_INET, name.c_str(), &a) != 1) return fail();
        const auto value = ntohl(a.s_addr);
        parsed.loopback = (value >> 24) == 127;
        parsed.wildcard = value == 0;
    }
    parsed.host = name;
    address = parsed;
    return true;
}

ParsedLiveCommandLine parse_live_options(int argc, const char* const* argv) {
    ParsedLiveCommandLine result;
    LiveOptions& o = result.options;
    const auto fail = [&result](std::string message) {
        result.command = LiveCommand::error;
        result.error = std::move(message);
        return result;
    };
    std::vector<const char*> run_args = {"camavg"};
    for (int j = 1; j < argc; ++j) {
        const std::string_view arg = argv[j];
        if (arg == "-h" || arg == "--help") {
            result.command = LiveCommand::help;
            return result;
        }
        auto [name, value] = split_option_word(arg);
        if (is_run_option(name)) {
            run_args.push_back(argv[j]);
            if (!value) {
                if (j + 1 >= argc) return fail("option " + std::string(name) + " needs a value");
                run_args.push_back(argv[++j]);
            }
            continue;
        }
        if (name != "--listen" && name != "--output-dir" && name != "--allow-host") {
            return fail(arg.starts_with("-") ? "unknown option '" + std::string(arg) + "' for live"
                                             : "unexpected argument '" + std::string(arg) + "'");
        }
        if (!value) {
            if (j + 1 >= argc) return fail("option " + std::string(name) + " needs a value");
            value = argv[++j];
        }
        if (name == "--listen") {
            std::string error;
            if (!parse_listen_address(*value, o.listen, error)) return fail(error);
        } else if (name == "--output-dir") {
            if (value->empty()) return fail("option --output-dir needs a non-empty value");
            o.output_dir = *value;
        } else {
            if (!host_name(*value)) {
                return fail("invalid value '" + std::string(*value) +
                            "' for --allow-host: expected a host name");
            }
            o.allowed_hosts.push_back(lower(*value));
        }
    }
    const ParsedCommandLine run = parse_options(static_cast<int>(run_args.size()), run_args.data());
    if (run.command == Command::error) return fail(run.error);
    o.run = run.options;
    return result;
}

void print_live_help(std::FILE* out) {
    std::fputs(
        "usage: camavg live [--camera NAME] [--scenario FILE] [--roi REGION] [--binning N]\n"
        "                   [-s SHUTTER | --exposure TIME] [--gain DB] [--listen ADDRESS:PORT]\n"
        "                   [--allow-host NAME]... [--output-dir DIR]\n\n"
        "Sets the camera up as a plain run does and serves a page with its live frames: the\n"
        "raw samples stretched between black and white points, full scale in red, zoom and\n"
        "pan, the histogram, the frame's mean, maximum and saturated pixels, exposure and gain\n"
        "controls, and \"Average N frames\", which takes the plain run's average into DIR.\n\n"
        "Options (the camera's as for a plain run, see camavg --help):\n"
        "  --listen ADDRESS:PORT  where to serve the page (default 127.0.0.1:8765; port 0: any\n"
        "                         free port). Any address but loopback needs the access token\n"
        "                         that is printed with the page's address\n"
        "  --allow-host NAME      a further host name the page may be reached by (a proxy's)\n"
        "  --output-dir DIR       the folder the averages are stored in (without it, none)\n"
        "  -h, --help             show this help and exit\n\n"
        "Ctrl-C stops the camera and the server. Exit status: 0 never (the view runs until it is\n"
        "stopped), 1 the camera failed, 2 bad command line, address or folder (camera\n"
        "untouched), 130 stopped by Ctrl-C or SIGTERM (128 + the signal's number for others).\n",
        out);
}
