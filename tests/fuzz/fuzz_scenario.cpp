// Fuzz target: the simulated camera's scenario parser, with frame files looked up in a
// folder that does not exist.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image_plane.h"
#include "scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    sim::Scenario scenario;
    std::string error;
    if (sim::parse_scenario(text, "fuzz.scenario", "/nonexistent-camavg-fuzz", scenario, error)) {
        if (scenario.frame_file_data.size() % FRAME_BYTES != 0) __builtin_trap();
        if (scenario.frame_value && !scenario.frame_file_data.empty()) __builtin_trap();
        (void)scenario.injected_status(
            sim::call_site(sim::CAMERA_OBJECT, sim::Operation::acquire_image), 1);
    } else if (error.rfind("fuzz.scenario:", 0) != 0) {
        __builtin_trap();  // every error names the file and the line
    }
    return 0;
}
