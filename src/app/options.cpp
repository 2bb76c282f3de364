#include "options.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "backends.h"
#include "exit_status.h"
#include "measurement_file.h"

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

// Sets the option from its value; "" or what is wrong.
using Apply = std::string (*)(Options&, std::string_view name, std::string_view value);

// A decimal number with nothing after it (a fraction and an exponent allowed), finite.
bool parse_decimal(std::string_view text, double& value) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.find_first_not_of("+-.0123456789eE") != std::string_view::npos) {
        return false;  // from_chars takes "nan" and "inf"
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

std::string set_text(std::string& field, std::string_view name, std::string_view value) {
    if (value.empty()) return "option " + std::string(name) + " needs a non-empty value";
    field = value;
    return "";
}

// Every option, once: the parser and the help text read this table.
struct OptionEntry {
    const char* name;
    const char* value;  // the value's name in the help; nullptr for a switch
    const char* help;   // lines after the first are indented under it
    Apply apply;        // nullptr: the value is stored in `text`, which must not be empty
    std::string Options::*text = nullptr;
    void (*details)(std::FILE*) = nullptr;  // more lines of help, made at run time
};

// The combine methods' lines of the help, from their table.
void print_combine_methods(std::FILE* out) {
    for (const CombineMethodEntry& m : combine_methods()) {
        const std::string name = std::string(m.name) + m.parameters;
        if (name.size() <= 13) {
            std::fprintf(out, "      %-13s %s\n", name.c_str(), m.help);
        } else {
            std::fprintf(out, "      %s\n      %-13s %s\n", name.c_str(), "", m.help);
        }
    }
}

// A size as --memory takes it back: "1G", "256M", "1536K", else bytes.
std::string size_text(std::uint64_t bytes) {
    static constexpr struct {
        const char* unit;
        int shift;
    } UNITS[] = {{"T", 40}, {"G", 30}, {"M", 20}, {"K", 10}};
    for (const auto& u : UNITS) {
        if (bytes >= (std::uint64_t{1} << u.shift) && bytes % (std::uint64_t{1} << u.shift) == 0) {
            return std::to_string(bytes >> u.shift) + u.unit;
        }
    }
    return std::to_string(bytes);
}

void print_memory_default(std::FILE* out) {
    std::fprintf(out, "%-22sdefault %s\n", "", size_text(DEFAULT_MEMORY_BYTES).c_str());
}

const OptionEntry OPTIONS[] = {
    {"-s", "SHUTTER", "shutter register value, 0 ... 4095 (default 20)",
     [](Options& o, std::string_view name, std::string_view v) {
         if (!parse_int(v, 0, SHUTTER_MAX, o.shutter)) return range_error(name, v, 0, SHUTTER_MAX);
         o.shutter_given = true;
         return std::string();
     }},
    {"--exposure", "TIME",
     "the exposure as a time with its unit (250us, 12.5ms, 2s)\n"
     "instead of a shutter register value",
     [](Options& o, std::string_view name, std::string_view v) {
         double us = 0;
         std::string error;
         if (!parse_duration_us(v, name, us, error)) return error;
         o.exposure_us = us;
         return std::string();
     }},
    {"--gain", "DB", "the gain in dB (default: the setup's gain register 0)",
     [](Options& o, std::string_view name, std::string_view v) {
         std::string_view number = v;
         if (number.ends_with("dB")) number.remove_suffix(2);
         double db = 0;
         if (!parse_decimal(number, db)) {
             return "invalid value '" + std::string(v) + "' for " + std::string(name) +
                    ": expected a gain in dB, e.g. 6 or 6dB";
         }
         o.gain_db = db;
         return std::string();
     }},
    {"--roi", "REGION",
     "the sensor's region: WxH+X+Y, WxH (centred) or full\n"
     "(default 640x480, centred), in binned pixels",
     [](Options& o, std::string_view name, std::string_view v) {
         std::string error;
         if (!parse_region(v, o.frame_format.region, error))
             return error + " (" + std::string(name) + ")";
         return std::string();
     }},
    {"--binning", "N",
     "bin N x N sensor pixels into one, 1 ... 16 (default 1:\n"
     "binning an earlier program left is reset)",
     [](Options& o, std::string_view name, std::string_view v) {
         return parse_int(v, 1, 16, o.frame_format.binning) ? "" : range_error(name, v, 1, 16);
     }},
    {"-n", "FRAMES", "number of frames to average, 1 ... 2147483647 (default 1)",
     [](Options& o, std::string_view name, std::string_view v) {
         return parse_int(v, 1, INT_MAX, o.frames) ? "" : range_error(name, v, 1, INT_MAX);
     }},
    {"-o", "FILE",
     "output file (default test.png): .png 16-bit, 16 x the mean\n"
     "for 12-bit cameras; .tif/.tiff or .fits/.fit the 32-bit\n"
     "float mean in counts with the run's metadata. Replaced\n"
     "only once complete; checked before the camera is touched",
     nullptr, &Options::output},
    {"--format", "FORMAT", "png, tiff or fits, whatever the extension of -o",
     [](Options& o, std::string_view name, std::string_view v) {
         if (find_file_format(v) == nullptr) {
             std::string names;
             for (const FileFormatEntry& f : file_formats()) {
                 names += names.empty() ? "" : (&f == &file_formats().back() ? " or " : ", ");
                 names += f.name;
             }
             return "invalid value '" + std::string(v) + "' for " + std::string(name) +
                    ": expected " + names;
         }
         o.format = v;
         return std::string();
     }},
    {"--noise", "FILE",
     "also store each pixel's temporal standard deviation\n"
     "(N - 1) in counts, as float TIFF or FITS by extension;\n"
     "needs -n 2 or more",
     nullptr, &Options::noise},
    {"--saturation", "FILE",
     "also store each pixel's count of frames at full scale,\n"
     "as 16-bit PNG or TIFF by extension",
     nullptr, &Options::saturation},
    {"--dark", "FILE", "subtract this dark, a TIFF or FITS mean stored by camavg", nullptr,
     &Options::dark},
    {"--flat", "FILE",
     "divide by this flat, a TIFF or FITS mean stored by camavg\n"
     "and already dark-corrected, normalised to its own mean",
     nullptr, &Options::flat},
    {"--stats", nullptr,
     "print the mean, spatial and temporal standard deviations,\n"
     "SNR and saturated pixels",
     [](Options& o, std::string_view, std::string_view) {
         o.stats = true;
         return std::string();
     }},
    {"--combine", "METHOD",
     "how the frames become one value per pixel (default mean);\n"
     "every method but mean keeps the frames, 65535 at most:",
     [](Options& o, std::string_view, std::string_view v) {
         std::string error;
         return parse_combine(v, o.combine, error) ? std::string() : error;
     },
     nullptr, print_combine_methods},
    {"--memory", "SIZE",
     "the frames a combine keeps stay in memory up to SIZE\n"
     "(bytes, or K, M, G: binary units), beyond it in an\n"
     "unnamed temporary file beside the output",
     [](Options& o, std::string_view name, std::string_view v) {
         std::string error;
         return parse_size(v, name, o.memory_bytes, error) ? std::string() : error;
     },
     nullptr, print_memory_default},
    {"--rejected", "FILE",
     "also store each pixel's count of rejected samples\n"
     "(sigma-clip, minmax), as 16-bit PNG or TIFF by extension",
     nullptr, &Options::rejected},
    {"--camera", "NAME", nullptr, nullptr, &Options::camera},
    {"--scenario", "FILE", "scenario for the simulated camera (frames, statuses)",
     [](Options& o, std::string_view name, std::string_view v) {
         if (v.empty()) return "option " + std::string(name) + " needs a non-empty value";
         o.scenario = std::filesystem::path(v);
         return std::string();
     }},
};

const OptionEntry* find_option(std::string_view name) {
    for (const OptionEntry& entry : OPTIONS) {
        if (name == entry.name) return &entry;
    }
    return nullptr;
}

void print_option(std::FILE* out, const OptionEntry& entry) {
    std::string left = std::string("  ") + entry.name;
    if (entry.value != nullptr) left += std::string(" ") + entry.value;
    std::fprintf(out, "%-22s", left.c_str());
    const std::string_view help = entry.help;
    for (std::size_t start = 0, line = 0; start < help.size(); ++line) {
        auto end = help.find('\n', start);
        if (end == std::string_view::npos) end = help.size();
        if (line > 0) std::fprintf(out, "%-22s", "");
        std::fprintf(out, "%.*s\n", int(end - start), help.data() + start);
        start = end + 1;
    }
}

}  // namespace

bool parse_size(std::string_view text, std::string_view option, std::uint64_t& bytes,
                std::string& error) {
    static constexpr struct {
        std::string_view suffix;
        int shift;
    } UNITS[] = {{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40},
                 {"K", 10},   {"M", 20},   {"G", 30},   {"T", 40}};
    int shift = 0;
    std::string_view number = text;
    for (const auto& unit : UNITS) {
        if (number.ends_with(unit.suffix)) {
            number.remove_suffix(unit.suffix.size());
            shift = unit.shift;
            break;
        }
    }
    std::uint64_t value = 0;
    const bool digits =
        !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    constexpr std::uint64_t MOST = std::uint64_t{1} << 50;
    if (digits && ec == std::errc() && end == number.data() + number.size() &&
        value <= (MOST >> shift) && (value << shift) >= MEMORY_MIN_BYTES) {
        bytes = value << shift;
        return true;
    }
    error = "invalid value '" + std::string(text) + "' for " + std::string(option) +
            ": expected a size of 1M or more, in bytes or with K, M, G or T (1M = 1048576 "
            "bytes)";
    return false;
}

bool parse_duration_us(std::string_view text, std::string_view option, double& microseconds,
                       std::string& error) {
    struct Unit {
        std::string_view suffix;
        double us;
    };
    static constexpr Unit UNITS[] = {{"us", 1.0}, {"\xC2\xB5s", 1.0}, {"ms", 1e3}, {"s", 1e6}};
    for (const Unit& unit : UNITS) {
        if (!text.ends_with(unit.suffix)) continue;
        double value = 0;
        if (!parse_decimal(text.substr(0, text.size() - unit.suffix.size()), value) ||
            !(value > 0)) {
            break;
        }
        microseconds = value * unit.us;
        return true;
    }
    error = "invalid value '" + std::string(text) + "' for " + std::string(option) +
            ": expected a time above 0 with its unit, e.g. 250us, 12.5ms or 2s";
    return false;
}

const char* usage_line() {
    return "usage: camavg [-s SHUTTER | --exposure TIME] [-n FRAMES] [-o FILE] [--format FORMAT]\n"
           "              [--noise FILE] [--saturation FILE] [--dark FILE] [--flat FILE] "
           "[--stats]\n"
           "              [--roi REGION] [--binning N] [--gain DB] [--camera NAME]\n"
           "              [--scenario FILE] [--combine METHOD] [--memory SIZE] [--rejected FILE]";
}

OptionWord split_option_word(std::string_view arg) {
    if (arg.starts_with("--")) {
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            return {arg.substr(0, eq), arg.substr(eq + 1)};
        }
    }
    return {arg, std::nullopt};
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
        auto [name, value] = split_option_word(arg);
        const OptionEntry* entry = find_option(name);
        if (entry == nullptr) {
            return fail(arg.starts_with("-") ? "unknown option '" + std::string(arg) + "'"
                                             : "unexpected argument '" + std::string(arg) + "'");
        }
        if (entry->value == nullptr) {
            if (value) return fail("option " + std::string(name) + " takes no value");
            value = std::string_view{};
        } else if (!value) {
            if (j + 1 >= argc) return fail("option " + std::string(name) + " needs a value");
            value = argv[++j];
        }
        std::string problem = entry->apply != nullptr ? entry->apply(o, name, *value)
                                                      : set_text(o.*(entry->text), name, *value);
        if (!problem.empty()) {
            return fail(std::move(problem));
        }
    }
    if (o.shutter_given && o.exposure_us) {
        return fail(
            "give the exposure either as a shutter register (-s) or as a time "
            "(--exposure), not both");
    }
    if (!o.rejected.empty() && !o.combine.rejects()) {
        std::vector<std::string> rejecting;
        for (const CombineMethodEntry& m : combine_methods()) {
            if (CombineRequest{m.method}.rejects()) rejecting.emplace_back(m.name);
        }
        std::string methods;
        for (std::size_t k = 0; k < rejecting.size(); ++k) {
            methods += (k == 0 ? "" : k + 1 == rejecting.size() ? " or " : ", ") + rejecting[k];
        }
        return fail("--rejected needs a method that rejects samples: --combine " + methods);
    }
    if (o.combine.keeps_frames() && o.frames > KEPT_FRAMES_MAX) {
        return fail(std::string("--combine ") + combine_method(o.combine.method).name +
                    " keeps every frame: at most " + std::to_string(KEPT_FRAMES_MAX) +
                    " frames (-n)");
    }
    return result;
}

void print_help(std::FILE* out) {
    std::fprintf(out, "%s\n\n", usage_line());
    std::fputs(
        "Sets the camera to 640 x 480 16-bit monochrome (or the region asked for) with fixed\n"
        "manual gain and shutter, grabs FRAMES frames, averages them (times 16, so a 12-bit\n"
        "full scale of 4095 becomes 65520), reports the brightest pixel as a saturation\n"
        "check and stores the average as a 16-bit grayscale PNG, or as a float TIFF or FITS\n"
        "mean in counts.\n\n"
        "Options:\n",
        out);
    for (const OptionEntry& entry : OPTIONS) {
        if (entry.help != nullptr) {
            print_option(out, entry);
            if (entry.details != nullptr) entry.details(out);
            continue;
        }
        // The camera's help lists the backends of this build.
        std::fprintf(out, "  %-20sthe camera (default %.*s):\n", "--camera NAME",
                     int(default_camera_name().size()), default_camera_name().data());
        for (const BackendEntry& backend : camera_backends()) {
            std::fprintf(out, "      %-13s %.*s\n",
                         (std::string(backend.name) + (backend.takes_id ? "[:ID]" : "")).c_str(),
                         int(backend.help.size()), backend.help.data());
        }
    }
    std::fputs(
        "  -h, --help          show this help and exit\n"
        "  --version           show the version and exit\n\n"
        "Characterising the camera the EMVA 1288 way:\n"
        "  camavg emva1288 capture|analyse DIR ...   (camavg emva1288 --help)\n\n"
        "The live view in a browser, before averaging:\n"
        "  camavg live [OPTIONS]                     (camavg live --help)\n\n"
        "Environment:\n"
        "  CAMAVG_TRACE=FILE   write every camera call to FILE, one line per call\n\n",
        out);
    print_exit_statuses(out, true);
}
