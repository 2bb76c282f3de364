// Fuzz target: the simulated camera's scenario parser, with frame files looked up in a
// folder that does not exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::Scenario scenario;
    std::string error;
    if (sim::parse_scenario(text, "fuzz.scenario", "/nonexistent-camavg-fuzz", scenario, error)) {
        const std::size_t frame_bytes = 2 * static_cast<std::size_t>(scenario.sensor.width) *
                                        static_cast<std::size_t>(scenario.sensor.height);
        if (scenario.frame_file_data.size() % frame_bytes != 0) __builtin_trap();
        if (scenario.sensor.exposure_min_us > scenario.sensor.exposure_max_us) __builtin_trap();
        if (scenario.frame_value && !scenario.frame_file_data.empty()) __builtin_trap();
        (void)scenario.injected_status(call_site(CAMERA_OBJECT, Operation::acquire_image), 1);
    } else if (error.rfind("fuzz.scenario:", 0) != 0) {
        __builtin_trap();  // every error names the file and the line
    }
    return 0;
}
