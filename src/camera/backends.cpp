#include "backends.h"

#include "sim/sim_camera.h"
#ifdef CAMAVG_BACKEND_MODULES
#include "backend_modules.h"
#endif

// Where each real camera's code is, for the camera's entry: in a module of its own, whose file
// name the build gives (CAMAVG_IIDC_MODULE, CAMAVG_GENICAM_MODULE), or built in. A camera
// whose library was not found has neither.
#ifdef CAMAVG_IIDC_MODULE
#define IIDC_CODE nullptr, CAMAVG_IIDC_MODULE
#elif defined(CAMAVG_HAVE_IIDC)
#include "iidc/iidc_camera.h"
#define IIDC_CODE iidc::make_camera, ""
#endif
#ifdef CAMAVG_GENICAM_MODULE
#define GENICAM_CODE nullptr, CAMAVG_GENICAM_MODULE
#elif defined(CAMAVG_HAVE_GENICAM)
#include "genicam/genicam_camera.h"
#define GENICAM_CODE genicam::make_camera, ""
#endif

namespace {

std::unique_ptr<CameraBackend> make_sim(const BackendRequest& request, std::string& error) {
    sim::Scenario scenario;
    if (request.scenario && !sim::load_scenario(*request.scenario, scenario, error)) {
        return nullptr;
    }
    return std::make_unique<sim::SimCamera>(std::move(scenario));
}

constexpr BackendEntry BACKENDS[] = {
#ifdef IIDC_CODE
    {"iidc", "the first IIDC camera (IEEE 1394 or USB) that libdc1394 finds", false, true,
     IIDC_CODE},
#endif
#ifdef GENICAM_CODE
    {"genicam", "GigE Vision / USB3 Vision (Aravis): the first found, or an id or IPv4 address",
     true, true, GENICAM_CODE},
#endif
    {"sim", "the simulated camera (not a measurement)", false, false, make_sim, ""},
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
        MakeBackend* make = entry.make;
#ifdef CAMAVG_BACKEND_MODULES
        if (make == nullptr && (make = load_backend_module(entry, error)) == nullptr) {
            return nullptr;
        }
#endif
        const std::string_view id =
            colon == std::string_view::npos ? std::string_view{} : camera.substr(colon + 1);
        return make(BackendRequest{id, scenario}, error);
    }
    error.assign("unknown camera '").append(camera) += '\'';
    return nullptr;
}
