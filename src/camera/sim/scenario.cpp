#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "image_plane.h"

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
    if (text.empty()) return false;
    if (text.front() == '+') text.remove_prefix(1);
    T parsed{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    if (parsed < low || parsed > high) return false;
    value = parsed;
    return true;
}

bool read_file(const std::filesystem::path& path, std::string& contents) {
    // Regular files only: a device or a pipe could be endless.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return false;
    contents = std::move(buffer).str();
    return true;
}

class ScenarioParser {
  public:
    ScenarioParser(const std::string& name, const std::filesystem::path& base_dir,
                   Scenario& scenario, std::string& error)
        : name_(name), base_dir_(base_dir), scenario_(scenario), error_(error) {}

    bool parse(std::string_view text) {
        bool has_file = false;
        bool has_value = false;
        for (std::size_t start = 0; start <= text.size(); ++line_) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            std::string_view line = text.substr(start, end - start);
            start = end + 1;
            if (const auto hash = line.find('#'); hash != std::string_view::npos) {
                line = line.substr(0, hash);
            }
            line = trim(line);
            if (line.empty()) continue;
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

    bool apply_status(std::string_view op_and_call, std::string_view value) {
        std::string_view op = op_and_call;
        long long call = 0;
        if (const auto dot = op_and_call.find('.'); dot != std::string_view::npos) {
            op = op_and_call.substr(0, dot);
            if (!parse_number<long long>(op_and_call.substr(dot + 1), 1,
                                         std::numeric_limits<long long>::max(), call)) {
                return fail("the call number in 'status." + std::string(op_and_call) +
                            "' must be a whole number from 1");
            }
        }
        const auto& ops = injectable_operations();
        if (std::find(ops.begin(), ops.end(), op) == ops.end()) {
            return fail("unknown operation '" + std::string(op) + "'");
        }
        int status = 0;
        if (!parse_number<int>(value, std::numeric_limits<int>::min(),
                               std::numeric_limits<int>::max(), status)) {
            return fail("a status must be a whole 32-bit number");
        }
        if (call == 0) {
            scenario_.status_every_call[std::string(op)] = status;
        } else {
            scenario_.status_nth_call[{std::string(op), call}] = status;
        }
        return true;
    }

    bool load_frames(std::string_view value) {
        if (value.empty()) return fail("frame.file needs a path");
        const std::filesystem::path path = base_dir_ / std::filesystem::path(value);
        std::string contents;
        if (!read_file(path, contents)) {
            return fail("cannot read frame file '" + path.string() + "'");
        }
        if (contents.empty() || contents.size() % FRAME_BYTES != 0) {
            return fail("frame file '" + path.string() + "' holds " +
                        std::to_string(contents.size()) + " bytes, not a positive multiple of " +
                        std::to_string(FRAME_BYTES));
        }
        scenario_.frame_file_data.assign(contents.begin(), contents.end());
        return true;
    }

    const std::string& name_;
    const std::filesystem::path& base_dir_;
    Scenario& scenario_;
    std::string& error_;
    int line_ = 1;
};

}  // namespace

std::optional<int> Scenario::injected_status(std::string_view op, long long call) const {
    if (const auto nth = status_nth_call.find(std::pair{std::string(op), call});
        nth != status_nth_call.end()) {
        return nth->second;
    }
    if (const auto every = status_every_call.find(op); every != status_every_call.end()) {
        return every->second;
    }
    return std::nullopt;
}

const std::vector<std::string_view>& injectable_operations() {
    static const std::vector<std::string_view> ops = {
        "CheckLink",
        "RefreshCameraList",
        "SelectCamera",
        "InitCamera",
        "SetVideoFormat",
        "SetVideoMode",
        "SetVideoFrameRate",
        "SetOnePush",
        "SetOnOff",
        "SetAutoMode",
        "SetAbsControl",
        "SetValueAbsolute",
        "SetValue",
        "SetMode",
        "StartImageAcquisition",
        "AcquireImage",
        "StopImageAcquisition",
    };
    return ops;
}

bool parse_scenario(std::string_view text, const std::string& name,
                    const std::filesystem::path& base_dir, Scenario& scenario, std::string& error) {
    Scenario parsed;
    ScenarioParser parser(name, base_dir, parsed, error);
    if (!parser.parse(text)) return false;
    scenario = std::move(parsed);
    return true;
}

bool load_scenario(const std::filesystem::path& path, Scenario& scenario, std::string& error) {
    std::string text;
    if (!read_file(path, text)) {
        error = "cannot read scenario file '" + path.string() + "'";
        return false;
    }
    return parse_scenario(text, path.string(), path.parent_path(), scenario, error);
}

}  // namespace sim
