#include "backends.h"

#include <algorithm>

#include "sim/sim_camera.h"

namespace {

std::unique_ptr<CameraBackend> make_sim(const std::optional<std::filesystem::path>& scenario_path,
                                        std::string& error) {
    sim::Scenario scenario;
    if (scenario_path && !sim::load_scenario(*scenario_path, scenario, error)) return nullptr;
    return std::make_unique<sim::SimCamera>(std::move(scenario));
}

}  // namespace

const std::vector<std::string_view>& camera_names() {
    static const std::vector<std::string_view> names = {"sim"};
    return names;
}

std::string_view default_camera_name() {
    return camera_names().front();
}

std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error) {
    const auto& names = camera_names();
    if (std::find(names.begin(), names.end(), camera) == names.end()) {
        error = "unknown camera '" + std::string(camera) + "'";
        return nullptr;
    }
    if (camera == "sim") return make_sim(scenario, error);
    error = "--scenario is only for the simulated camera (--camera sim)";
    return nullptr;
}
