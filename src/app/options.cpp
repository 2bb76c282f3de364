#include "options.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <string_view>

#include "backends.h"

namespace {

// A whole decimal number (optionally signed) with nothing after it, within [low, high].
bool parse_int(std::string_view text, int low, int high, int& value) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;  // "+-0" is no number
    }
    if (text.empty()) return false;
    long long parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

std::string range_error(std::string_view option, std::string_view value, int low, int high) {
    return "invalid value '" + std::string(value) + "' for " + std::string(option) +
           ": expected a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

const char* usage_line() {
    return "usage: camavg [-s SHUTTER] [-n FRAMES] [-o FILE] [--camera NAME] [--scenario FILE]";
}

ParsedCommandLine parse_options(int argc, const char* const* argv) {
    ParsedCommandLine result;
    Options& o = result.options;
    auto fail = [&result](std::string message) {
        result.command = Command::error;
        result.error = std::move(message);
        return result;
    };

    for (int j = 1; j < argc; ++j) {
        const std::string_view arg = argv[j];
        if (arg == "-h" || arg == "--help") {
            result.command = Command::help;
            return result;
        }
        if (arg == "--version") {
            result.command = Command::version;
            return result;
        }

        // Options that take a value, as "-s VALUE" or "--camera=NAME".
        std::string_view name = arg;
        std::optional<std::string_view> value;
        if (arg.starts_with("--")) {
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
            }
        }
        const bool takes_value = name == "-s" || name == "-n" || name == "-o" ||
                                 name == "--camera" || name == "--scenario";
        if (!takes_value) {
            return fail(arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                             : "unexpected argument '" + std::string(arg) + "'");
        }
        if (!value) {
            if (j + 1 >= argc) return fail("option " + std::string(name) + " needs a value");
            value = argv[++j];
        }

        if (name == "-s") {
            if (!parse_int(*value, 0, SHUTTER_MAX, o.shutter)) {
                return fail(range_error(name, *value, 0, SHUTTER_MAX));
            }
        } else if (name == "-n") {
            if (!parse_int(*value, 1, INT_MAX, o.frames)) {
                return fail(range_error(name, *value, 1, INT_MAX));
            }
        } else if (value->empty()) {
            return fail("option " + std::string(name) + " needs a non-empty value");
        } else if (name == "-o") {
            o.output = *value;
        } else if (name == "--camera") {
            o.camera = *value;
        } else {
            o.scenario = std::filesystem::path(*value);
        }
    }
    return result;
}

void print_help(std::FILE* out) {
    std::fprintf(out, "%s\n\n", usage_line());
    std::fputs(
        "Sets the camera to 640 x 480 16-bit monochrome with fixed manual gain and shutter,\n"
        "grabs FRAMES frames, averages them (times 16, so a 12-bit full scale of 4095\n"
        "becomes 65520), reports the brightest pixel as a saturation check and stores the\n"
        "average as a 16-bit grayscale PNG.\n\n"
        "Options:\n"
        "  -s SHUTTER        shutter register value, 0 ... 4095 (default 20)\n"
        "  -n FRAMES         number of frames to average, 1 ... 2147483647 (default 1)\n"
        "  -o FILE           output PNG file (default test.png); replaced only once the\n"
        "                    new image is complete; checked before the camera is touched\n"
        "  --camera NAME     the camera (default ",
        out);
    std::fprintf(out, "%.*s):\n", int(default_camera_name().size()), default_camera_name().data());
    for (const BackendEntry& entry : camera_backends()) {
        std::fprintf(out, "      %-13s %.*s\n",
                     (std::string(entry.name) + (entry.takes_id ? "[:ID]" : "")).c_str(),
                     int(entry.help.size()), entry.help.data());
    }
    std::fputs(
        "  --scenario FILE   scenario for the simulated camera (frames, injected statuses)\n"
        "  -h, --help        show this help and exit\n"
        "  --version         show the version and exit\n\n"
        "Environment:\n"
        "  CAMAVG_TRACE=FILE write every camera call to FILE, one line per call\n\n"
        "Exit status:\n"
        "  0        image stored\n"
        "  1        acquisition failure or refused exposure (nothing stored), or standard\n"
        "           output could not be written\n"
        "  2        bad command line, scenario, trace file or destination (camera untouched)\n"
        "  129 ...  stopped by a signal (128 + its number; 130 for SIGINT and SIGTERM):\n"
        "           the camera is stopped, nothing stored\n"
        "  SIGABRT  the image could not be written; an earlier file of the same name is kept\n",
        out);
}
