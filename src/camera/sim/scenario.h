// A scenario for the simulated camera: what its frames hold and which statuses its calls
// return. Text form: "key = value" lines, '#' comments and blank lines.
//
//   frame.value = V       every sample of every frame is V (0 ... 65535)
//   frame.file = PATH     raw big-endian frames of FRAME_BYTES bytes each, used in turn,
//                         cycling; PATH is relative to the scenario file's folder
//   scene.seed = N        the noise seed of the default scene
//   status.OP = S         every call of operation OP returns S
//   status.OP.K = S       only the K-th call (from 1) of OP returns S; takes precedence
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

struct Scenario {
    std::optional<std::uint16_t> frame_value;
    std::vector<std::uint8_t> frame_file_data;  // a whole number of frames, or empty
    std::uint64_t seed = 1;
    std::map<std::string, int, std::less<>> status_every_call;
    std::map<std::pair<std::string, long long>, int, std::less<>> status_nth_call;

    // The injected status of call number `call` (from 1) of operation op, if any.
    std::optional<int> injected_status(std::string_view op, long long call) const;
};

// The operations whose statuses a scenario can set.
const std::vector<std::string_view>& injectable_operations();

// Parses scenario text. name labels error messages; frame files are read relative to
// base_dir. On failure returns false and error names the file and the line.
bool parse_scenario(std::string_view text, const std::string& name,
                    const std::filesystem::path& base_dir, Scenario& scenario, std::string& error);

// Reads and parses a scenario file.
bool load_scenario(const std::filesystem::path& path, Scenario& scenario, std::string& error);

}  // namespace sim
