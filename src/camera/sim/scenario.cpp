#include "scenario.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#define O_BINARY_FLAG O_BINARY
#else
#include <unistd.h>
#define O_BINARY_FLAG 0
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace sim {

namespace {

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A whole decimal number with nothing after it, within [low, high].
template <typename T>
bool parse_number(std::string_view text, T low, T high, T& value) {
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars takes "nan" and "inf", which no range holds.
        if (text.find_first_not_of("+-.0123456789eE") != std::string_view::npos) return false;
    }
    if (text.empty()) return false;
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;  // "+-5" is no number
    }
    T parsed{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

// Reads a whole regular file into contents, holding it once. false with the system's reason
// on any error: a read error is never taken for the end of the file.
bool read_file(const std::filesystem::path& path, std::string& contents, std::string& reason);
bool read_file(const std::filesystem::path& path, LoadedBytes& contents, std::string& reason);

// The bytes a loader reads into: a string (the scenario's text) or loaded bytes (a frame
// file, into memory that is not zero-filled first).
struct TextSink {
    std::string& text;
    std::uint8_t* room(std::size_t capacity, std::size_t have) {
        text.resize(std::max(capacity, have));
        return reinterpret_cast<std::uint8_t*>(text.data());
    }
    void done(std::size_t have) { text.resize(have); }
};
struct BytesSink {
    LoadedBytes& bytes;
    std::uint8_t* room(std::size_t capacity, std::size_t have) {
        if (have == 0) return bytes.allocate(capacity);  // never into bytes a copy shares
        bytes.set_size(have);
        return bytes.grow(capacity);
    }
    void done(std::size_t have) {
        if (have == 0) bytes.clear();
        bytes.set_size(have);
    }
};

template <typename Sink>
bool read_into(const std::filesystem::path& path, Sink sink, std::string& reason) {
    std::error_code ec;
    // Regular files only: a device or a pipe could be endless.
    if (!std::filesystem::is_regular_file(path, ec)) {
        reason = ec ? ec.message() : "not a regular file";
        return false;
    }
    const int fd = ::open(path.string().c_str(), O_RDONLY | O_BINARY_FLAG);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const auto expected = std::filesystem::file_size(path, ec);
    // One byte more than the size: a read that fills it finds a file that grew (or /proc).
    std::size_t capacity = (ec ? 0 : static_cast<std::size_t>(expected)) + 1;
    std::uint8_t* bytes = sink.room(capacity, 0);
    std::size_t have = 0;
    for (;;) {
        if (have == capacity) {
            capacity *= 2;
            bytes = sink.room(capacity, have);
        }
        const std::size_t room = std::min<std::size_t>(capacity - have, 1u << 30);
        const auto n = ::read(fd, bytes + have, static_cast<unsigned>(room));
        if (n < 0) {
            if (errno == EINTR) continue;
            reason = std::strerror(errno);
            ::close(fd);
            sink.done(0);
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    sink.done(have);
    return true;
}

bool read_file(const std::filesystem::path& path, std::string& contents, std::string& reason) {
    return read_into(path, TextSink{contents}, reason);
}
bool read_file(const std::filesystem::path& path, LoadedBytes& contents, std::string& reason) {
    return read_into(path, BytesSink{contents}, reason);
}

std::string object_label(int object) {
    return object == CAMERA_OBJECT ? "camera" : feature_name(static_cast<Feature>(object));
}

std::optional<int> object_named(std::string_view name) {
    if (name == "camera") return CAMERA_OBJECT;
    for (int f = 0; f < FEATURE_COUNT; ++f) {
        if (name == feature_name(static_cast<Feature>(f))) return f;
    }
    return std::nullopt;
}

std::optional<Operation> operation_named(std::string_view name) {
    for (int o = 0; o < OPERATION_COUNT; ++o) {
        if (name == operation_name(static_cast<Operation>(o))) return static_cast<Operation>(o);
    }
    return std::nullopt;
}

// Mixed case as snake case ("ValueAbsolute" as "value_absolute"). The frame calls' old
// names said "image" ("...ImageAcquisition"), which the new names leave out.
std::string snake_case(std::string_view mixed) {
    std::string out;
    for (const char c : mixed) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    if (!operation_named(out)) {
        if (const auto image = out.find("_image_acquisition"); image != std::string::npos) {
            out.erase(image, 6);
        }
    }
    return out;
}

// The uniform scene's numbers, each with its range and unit.
struct UniformKey {
    const char* key;
    double UniformSceneParameters::*field;
    double low, high;
    const char* unit;
};

constexpr UniformKey UNIFORM_KEYS[] = {
    {"scene.photons_per_us", &UniformSceneParameters::photons_per_us, 0, 1e6,
     "photons per pixel per us"},
    {"scene.qe", &UniformSceneParameters::qe, 0, 1, "electrons per photon"},
    {"scene.k", &UniformSceneParameters::k, 1e-4, 100, "DN per electron"},
    {"scene.read_noise", &UniformSceneParameters::read_noise, 0, 1e4, "electrons"},
    {"scene.dark_current", &UniformSceneParameters::dark_current, 0, 1e9, "electrons per s"},
    {"scene.full_well", &UniformSceneParameters::full_well, 1, 1e9, "electrons"},
    {"scene.dsnu", &UniformSceneParameters::dsnu, 0, 1e4, "electrons"},
    {"scene.prnu", &UniformSceneParameters::prnu, 0, 100, "percent"},
    {"scene.offset", &UniformSceneParameters::offset, 0, 65535, "DN"},
};

// The sensor's whole numbers and its exposure range.
struct SensorKey {
    const char* key;
    int SensorParameters::*field;
    int low, high;
};
constexpr SensorKey SENSOR_KEYS[] = {
    {"sensor.width", &SensorParameters::width, 1, 16384},
    {"sensor.height", &SensorParameters::height, 1, 16384},
    {"sensor.binning", &SensorParameters::binning_max, 1, 16},
};
struct ExposureKey {
    const char* key;
    double SensorParameters::*field;
};
constexpr ExposureKey EXPOSURE_KEYS[] = {
    {"exposure.min_us", &SensorParameters::exposure_min_us},
    {"exposure.max_us", &SensorParameters::exposure_max_us},
};

std::string format_bound(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

class ScenarioParser {
  public:
    // files: where frame files are only listed, not read; nullptr to read them.
    ScenarioParser(const std::string& name, const std::filesystem::path& base_dir,
                   Scenario& scenario, std::string& error,
                   std::vector<std::filesystem::path>* files = nullptr)
        : name_(name), base_dir_(base_dir), scenario_(scenario), error_(error), files_(files) {}

    bool parse(std::string_view text) {
        bool has_file = false;
        bool has_value = false;
        for (std::size_t start = 0; start <= text.size(); ++line_) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            line = trim(line);
            // A comment is a whole line: '#' elsewhere is part of a value (a file name).
            if (line.empty() || line.front() == '#') continue;
            const auto eq = line.find('=');
            if (eq == std::string_view::npos) return fail("expected 'key = value'");
            const std::string_view key = trim(line.substr(0, eq));
            const std::string_view value = trim(line.substr(eq + 1));
            if (!apply(key, value)) return false;
            has_file = has_file || key == "frame.file";
            has_value = has_value || key == "frame.value";
            if (has_file && has_value) {
                return fail("frame.value and frame.file cannot be used together");
            }
            if (scenario_.uniform_scene && (has_file || has_value)) {
                return fail(
                    "scene = uniform and frame.value or frame.file cannot be used together");
            }
        }
        if (uniform_keys_ && !scenario_.uniform_scene) {
            error_ = name_ + ": the scene.* numbers and scene.light are for 'scene = uniform'";
            return false;
        }
        if (scenario_.sensor.exposure_min_us > scenario_.sensor.exposure_max_us) {
            error_ = name_ + ": exposure.min_us is above exposure.max_us";
            return false;
        }
        // Frames of the whole sensor, checked once its size is known.
        const std::size_t frame_bytes = 2 * static_cast<std::size_t>(scenario_.sensor.width) *
                                        static_cast<std::size_t>(scenario_.sensor.height);
        const std::size_t size = scenario_.frame_file_data.size();
        if (!frame_file_.empty() && (size == 0 || size % frame_bytes != 0)) {
            error_ = name_ + ":" + std::to_string(frame_file_line_) + ": frame file '" +
                     frame_file_ + "' holds " + std::to_string(size) +
                     " bytes, not a positive multiple of " + std::to_string(frame_bytes) + " (" +
                     std::to_string(scenario_.sensor.width) + " x " +
                     std::to_string(scenario_.sensor.height) + " 16-bit samples)";
            scenario_.frame_file_data.clear();
            return false;
        }
        return true;
    }

  private:
    bool fail(const std::string& message) {
        error_ = name_ + ":" + std::to_string(line_) + ": " + message;
        return false;
    }

    bool apply(std::string_view key, std::string_view value) {
        if (key == "frame.value") {
            std::uint16_t v = 0;
            if (!parse_number<std::uint16_t>(value, 0, 65535, v)) {
                return fail("frame.value must be a whole number from 0 to 65535");
            }
            scenario_.frame_value = v;
            return true;
        }
        if (key == "frame.file") return load_frames(value);
        if (key == "scene") {
            if (value != "uniform") return fail("scene must be 'uniform'");
            scenario_.uniform_scene = true;
            return true;
        }
        if (key == "scene.light") {
            if (value != "on" && value != "off") return fail("scene.light must be on or off");
            scenario_.uniform.light = value == "on";
            uniform_keys_ = true;
            return true;
        }
        for (const UniformKey& u : UNIFORM_KEYS) {
            if (key != u.key) continue;
            if (!parse_number<double>(value, u.low, u.high, scenario_.uniform.*u.field)) {
                return fail(std::string(u.key) + " must be a number from " + format_bound(u.low) +
                            " to " + format_bound(u.high) + " (" + u.unit + ")");
            }
            uniform_keys_ = true;
            return true;
        }
        for (const SensorKey& k : SENSOR_KEYS) {
            if (key != k.key) continue;
            if (!parse_number<int>(value, k.low, k.high, scenario_.sensor.*k.field)) {
                return fail(std::string(k.key) + " must be a whole number from " +
                            std::to_string(k.low) + " to " + std::to_string(k.high));
            }
            return true;
        }
        for (const ExposureKey& k : EXPOSURE_KEYS) {
            if (key != k.key) continue;
            if (!parse_number<double>(value, 0.0, 3.6e9, scenario_.sensor.*k.field)) {
                return fail(std::string(k.key) + " must be a number of microseconds from 0 to " +
                            "3.6e9");
            }
            return true;
        }
        if (key == "frame.bits") {
            if (!parse_number<int>(value, 8, 16, scenario_.bits)) {
                return fail("frame.bits must be a whole number from 8 to 16");
            }
            return true;
        }
        if (key.starts_with("delay.")) return apply_delay(key.substr(6), value);
        if (key == "scene.seed") {
            if (!parse_number<std::uint64_t>(value, 0, std::numeric_limits<std::uint64_t>::max(),
                                             scenario_.seed)) {
                return fail("scene.seed must be a whole number from 0 to 2^64 - 1");
            }
            return true;
        }
        if (key.starts_with("status.")) return apply_status(key.substr(7), value);
        return fail("unknown key '" + std::string(key) + "'");
    }

    // "OBJECT.OP" after "delay.": every such call first waits that long.
    bool apply_delay(std::string_view key, std::string_view value) {
        const auto dot = key.find('.');
        if (dot == std::string_view::npos) {
            return fail("expected delay.OBJECT.OP, e.g. delay.camera.acquire_image");
        }
        int site = 0;
        if (!call_site_named(key.substr(0, dot), key.substr(dot + 1), site)) return false;
        int ms = 0;
        if (!parse_number<int>(value, 0, 3600000, ms)) {
            return fail("a delay must be a whole number of ms from 0 to 3600000");
        }
        scenario_.delay_ms[site] = ms;
        return true;
    }

    // "OBJECT.OP" or "OBJECT.OP.K" after "status.".
    bool apply_status(std::string_view key, std::string_view value) {
        const auto first_dot = key.find('.');
        if (first_dot == std::string_view::npos) return fail(old_style_key(key));
        std::string_view op_name = key.substr(first_dot + 1);
        long long call = 0;
        if (const auto dot = op_name.find('.'); dot != std::string_view::npos) {
            if (!parse_number<long long>(op_name.substr(dot + 1), 1,
                                         std::numeric_limits<long long>::max(), call)) {
                return fail("the call number in 'status." + std::string(key) +
                            "' must be a whole number from 1");
            }
            op_name = op_name.substr(0, dot);
        }
        const std::string_view object_name = key.substr(0, first_dot);
        if (!object_named(object_name) && operation_named(snake_case(object_name))) {
            return fail(old_style_key(key));
        }
        int site = 0;
        if (!call_site_named(object_name, op_name, site)) return false;
        int status = 0;
        if (!parse_number<int>(value, std::numeric_limits<int>::min(),
                               std::numeric_limits<int>::max(), status)) {
            return fail("a status must be a whole 32-bit number");
        }
        if (call == 0) {
            scenario_.status_every_call[site] = status;
        } else {
            scenario_.status_nth_call[{site, call}] = status;
        }
        return true;
    }

    // The call site that OBJECT and OP name. false after failing with what is wrong.
    bool call_site_named(std::string_view object_name, std::string_view op_name, int& site) {
        const std::optional<int> object = object_named(object_name);
        if (!object) {
            return fail("unknown object '" + std::string(object_name) +
                        "': expected camera or a feature name such as shutter");
        }
        const std::optional<Operation> op = operation_named(op_name);
        if (!op || !applies_to(*op, *object)) {
            std::string message(1, '\'');
            message.append(object_name).append("' has no operation '").append(op_name) += '\'';
            return fail(message);
        }
        site = call_site(*object, *op);
        return true;
    }

    // Keys once named an operation alone, in mixed case: point to the
    // key that now means it.
    std::string old_style_key(std::string_view key) {
        const auto dot = key.find('.');
        const std::string_view old_op = key.substr(0, dot);
        const std::string_view rest = dot == std::string_view::npos ? "" : key.substr(dot);
        const std::optional<Operation> op = operation_named(snake_case(old_op));
        if (!op) return "unknown status key 'status." + std::string(key) + "'";
        const char* object = *op < Operation::set_one_push ? "camera"
                             : *op == Operation::set_mode  ? "trigger"
                                                           : "FEATURE";
        return "'status." + std::string(key) + "' is no longer a key: write 'status." + object +
               "." + std::string(operation_name(*op)) + std::string(rest) + "'" +
               (*op < Operation::set_one_push || *op == Operation::set_mode
                    ? ""
                    : ", FEATURE being the feature's name, e.g. shutter");
    }

    bool load_frames(std::string_view value) {
        if (value.empty()) return fail("frame.file needs a path");
        // The system would take the path only up to the NUL: another file than the one named.
        if (value.find('\0') != std::string_view::npos) {
            return fail("frame.file's path holds a NUL byte");
        }
        const std::filesystem::path path = base_dir_ / std::filesystem::path(value);
        if (files_ != nullptr) {
            files_->push_back(path);
            return true;
        }
        std::string reason;
        if (!read_file(path, scenario_.frame_file_data, reason)) {
            scenario_.frame_file_data.clear();
            return fail("cannot read frame file '" + path.string() + "': " + reason);
        }
        frame_file_ = path.string();
        frame_file_line_ = line_;
        return true;
    }

    const std::string& name_;
    const std::filesystem::path& base_dir_;
    Scenario& scenario_;
    std::string& error_;
    std::vector<std::filesystem::path>* files_;
    unsigned long long line_ = 1;
    bool uniform_keys_ = false;  // a uniform scene's key was given
    std::string frame_file_;     // the frame file read, if any, and its line
    unsigned long long frame_file_line_ = 0;
};

}  // namespace

std::optional<int> Scenario::injected_status(int site, long long call) const {
    if (const auto nth = status_nth_call.find({site, call}); nth != status_nth_call.end()) {
        return nth->second;
    }
    if (const auto every = status_every_call.find(site); every != status_every_call.end()) {
        return every->second;
    }
    return std::nullopt;
}

std::vector<std::string> injectable_calls() {
    std::vector<std::string> calls;
    for (int object = 0; object < OBJECT_COUNT; ++object) {
        for (int o = 0; o < OPERATION_COUNT; ++o) {
            const auto op = static_cast<Operation>(o);
            if (!applies_to(op, object)) continue;
            calls.push_back(object_label(object) + "." + std::string(operation_name(op)));
        }
    }
    return calls;
}

bool parse_scenario(std::string_view text, const std::string& name,
                    const std::filesystem::path& base_dir, Scenario& scenario, std::string& error) {
    Scenario parsed;
    ScenarioParser parser(name, base_dir, parsed, error);
    if (!parser.parse(text)) return false;
    scenario = std::move(parsed);
    return true;
}

bool scenario_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& files,
                    std::string& error) {
    std::string text;
    std::string reason;
    if (!read_file(path, text, reason)) {
        error = "cannot read scenario file '" + path.string() + "': " + reason;
        return false;
    }
    Scenario parsed;
    files.clear();
    // The parser keeps references: name and folder outlive it here.
    const std::string name = path.string();
    const std::filesystem::path folder = path.parent_path();
    ScenarioParser parser(name, folder, parsed, error, &files);
    return parser.parse(text);
}

bool load_scenario(const std::filesystem::path& path, Scenario& scenario, std::string& error) {
    std::string text;
    std::string reason;
    if (!read_file(path, text, reason)) {
        error = "cannot read scenario file '" + path.string() + "': " + reason;
        return false;
    }
    return parse_scenario(text, path.string(), path.parent_path(), scenario, error);
}

}  // namespace sim
