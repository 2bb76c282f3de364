// A scenario for the simulated camera: what its frames hold and which statuses its calls
// return. Text form: "key = value" lines, '#' comments and blank lines.
//
//   frame.value = V       every sample of every frame is V (0 ... 65535)
//   frame.file = PATH     raw big-endian frames of the whole sensor (2 bytes a pixel), used
//                         in turn, cycling; PATH is relative to the scenario file's folder
//   sensor.width = W, sensor.height = H   the sensor's size (default 640 x 480)
//   sensor.binning = B    the largest binning it offers, 1 ... 16 (default 1: none)
//   exposure.min_us = T, exposure.max_us = T   its exposure range (default 1 us ... 65 s)
//   frame.bits = B        the camera's bit depth, 8 ... 16 (default 12); the frames are
//                         not changed by it
//   scene.seed = N        the noise seed of the scene
//   scene = uniform       a uniformly lit sensor of known parameters (uniform_scene.h), set by
//                         scene.photons_per_us, scene.qe, scene.k, scene.read_noise,
//                         scene.dark_current, scene.full_well, scene.dsnu, scene.prnu,
//                         scene.offset (numbers) and scene.light = on | off
//   status.OBJECT.OP = S    every call of OP on OBJECT returns S
//   status.OBJECT.OP.K = S  only the K-th call (from 1) of OP on OBJECT returns S; takes
//                           precedence
//   delay.OBJECT.OP = D     every call of OP on OBJECT first waits D ms (a signal cuts the
//                           wait short)
// OBJECT and OP are written as the trace writes them: camera.acquire_image,
// shutter.set_value, trigger.set_mode.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "loaded_bytes.h"

#include "backend.h"
#include "calls.h"
#include "uniform_scene.h"

namespace sim {

// The simulated sensor: its size, the binning it offers and the exposures it takes.
struct SensorParameters {
    int width = 640;
    int height = 480;
    int binning_max = 1;  // 1: no binning
    double exposure_min_us = 1.0;
    double exposure_max_us = 65e6;  // the longest time the shutter register table defines
    double gain_max_db = 141.2775;  // the gain register's 12 bits at 0.0345 dB
};

struct Scenario {
    SensorParameters sensor;
    std::optional<std::uint16_t> frame_value;
    LoadedBytes frame_file_data;  // a whole number of sensor frames, or empty
    std::uint64_t seed = 1;
    int bits = 12;
    bool uniform_scene = false;  // scene = uniform
    UniformSceneParameters uniform;
    std::map<int, int> delay_ms;                               // by call site
    std::map<int, int> status_every_call;                      // by call site
    std::map<std::pair<int, long long>, int> status_nth_call;  // by call site and call number

    // The injected status of call number `call` (from 1) at a call site, if any.
    std::optional<int> injected_status(int site, long long call) const;
};

// Every "OBJECT.OP" a scenario can set a status for, in trace form.
std::vector<std::string> injectable_calls();

// Parses scenario text. name labels error messages; frame files are read relative to
// base_dir. On failure returns false and error names the file and the line.
bool parse_scenario(std::string_view text, const std::string& name,
                    const std::filesystem::path& base_dir, Scenario& scenario, std::string& error);

// Reads and parses a scenario file.
bool load_scenario(const std::filesystem::path& path, Scenario& scenario, std::string& error);

// The files a scenario file names (its frame file), found as load_scenario finds them but
// not read: for checks that no output of the run is one of them.
bool scenario_files(const std::filesystem::path& path, std::vector<std::filesystem::path>& files,
                    std::string& error);

}  // namespace sim
