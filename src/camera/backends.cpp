#include "backends.h"

#include <algorithm>

#include "sim/sim_camera.h"
#ifdef CAMAVG_HAVE_GENICAM
#include "genicam/genicam_camera.h"
#endif
#ifdef CAMAVG_HAVE_IIDC
#include "iidc/iidc_camera.h"
#endif

namespace {

std::unique_ptr<CameraBackend> make_sim(const std::optional<std::filesystem::path>& scenario_path,
                                        std::string& error) {
    sim::Scenario scenario;
    if (scenario_path && !sim::load_scenario(*scenario_path, scenario, error)) return nullptr;
    return std::make_unique<sim::SimCamera>(std::move(scenario));
}

// "name" or "name:ID": the backend's name and the camera it should open.
std::pair<std::string_view, std::string_view> split_camera(std::string_view camera) {
    const auto colon = camera.find(':');
    if (colon == std::string_view::npos) return {camera, {}};
    return {camera.substr(0, colon), camera.substr(colon + 1)};
}

}  // namespace

const std::vector<std::string_view>& camera_names() {
    static const std::vector<std::string_view> names = {
#ifdef CAMAVG_HAVE_IIDC
        "iidc",
#endif
#ifdef CAMAVG_HAVE_GENICAM
        "genicam",
#endif
        "sim",
    };
    return names;
}

// A real camera where one is built in: the simulated camera is only ever used when asked for.
std::string_view default_camera_name() {
    return camera_names().front();
}

std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error) {
    const auto [name, id] = split_camera(camera);
    const auto& names = camera_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        error = "unknown camera '" + std::string(camera) + "'";
        return nullptr;
    }
    if (scenario && name != "sim") {
        error = "--scenario is only for the simulated camera (--camera sim)";
        return nullptr;
    }
    if (name == "sim") {
        if (!id.empty()) {
            error = "the simulated camera takes no id: '" + std::string(camera) + "'";
            return nullptr;
        }
        return make_sim(scenario, error);
    }
#ifdef CAMAVG_HAVE_IIDC
    if (name == "iidc") {
        if (!id.empty()) {
            error = "--camera iidc takes no id: it opens the first IIDC camera";
            return nullptr;
        }
        return std::make_unique<iidc::IidcCamera>();
    }
#endif
#ifdef CAMAVG_HAVE_GENICAM
    if (name == "genicam") {
        if (camera.find(':') != std::string_view::npos && id.empty()) {
            error = "--camera genicam:ID needs an id";
            return nullptr;
        }
        return std::make_unique<genicam::GenicamCamera>(genicam::Settings{std::string(id)});
    }
#endif
    error = "unknown camera '" + std::string(camera) + "'";
    return nullptr;
}
