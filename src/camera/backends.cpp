#include "backends.h"

#include "sim/sim_camera.h"
#ifdef CAMAVG_HAVE_GENICAM
#include "genicam/genicam_camera.h"
#endif
#ifdef CAMAVG_HAVE_IIDC
#include "iidc/iidc_camera.h"
#endif

namespace {

std::unique_ptr<CameraBackend> make_sim(const BackendRequest& request, std::string& error) {
    sim::Scenario scenario;
    if (request.scenario && !sim::load_scenario(*request.scenario, scenario, error)) {
        return nullptr;
    }
    return std::make_unique<sim::SimCamera>(std::move(scenario));
}

#ifdef CAMAVG_HAVE_IIDC
std::unique_ptr<CameraBackend> make_iidc(const BackendRequest&, std::string&) {
    return std::make_unique<iidc::IidcCamera>();
}
#endif

#ifdef CAMAVG_HAVE_GENICAM
std::unique_ptr<CameraBackend> make_genicam(const BackendRequest& request, std::string& error) {
    std::string problem;
    if (!genicam::check_device_id(std::string(request.id), problem)) {
        error = "--camera genicam: " + problem;
        return nullptr;
    }
    return std::make_unique<genicam::GenicamCamera>(genicam::Settings{std::string(request.id)});
}
#endif

constexpr BackendEntry BACKENDS[] = {
#ifdef CAMAVG_HAVE_IIDC
    {"iidc", "the first IIDC camera (IEEE 1394 or USB) that libdc1394 finds", false, true,
     make_iidc},
#endif
#ifdef CAMAVG_HAVE_GENICAM
    {"genicam", "GigE Vision / USB3 Vision (Aravis): the first found, or an id or IPv4 address",
     true, true, make_genicam},
#endif
    {"sim", "the simulated camera (not a measurement)", false, false, make_sim},
};

}  // namespace

std::span<const BackendEntry> camera_backends() {
    return BACKENDS;
}

std::string_view default_camera_name() {
    for (const BackendEntry& entry : BACKENDS) {
        if (entry.real) return entry.name;
    }
    return BACKENDS[0].name;
}

std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error) {
    const auto colon = camera.find(':');
    const std::string_view name = camera.substr(0, colon);
    for (const BackendEntry& entry : BACKENDS) {
        if (entry.name != name) continue;
        if (colon != std::string_view::npos) {
            if (!entry.takes_id) {
                error.assign("--camera ").append(name).append(" takes no id: '").append(camera) +=
                    '\'';
                return nullptr;
            }
            if (colon + 1 == camera.size()) {
                error.assign("--camera ").append(camera).append(" needs an id after the ':'");
                return nullptr;
            }
        }
        if (scenario && entry.real) {
            error = "--scenario is only for the simulated camera (--camera sim)";
            return nullptr;
        }
        const std::string_view id =
            colon == std::string_view::npos ? std::string_view{} : camera.substr(colon + 1);
        return entry.make(BackendRequest{id, scenario}, error);
    }
    error.assign("unknown camera '").append(camera) += '\'';
    return nullptr;
}
