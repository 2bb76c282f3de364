#include "traced_camera.h"

#include "sim_camera.h"

void TracedCamera::TearDown() {
    camera.set_trace(nullptr);
    camera.use_backend(nullptr);
}

void TracedCamera::attach_sim(const std::string& scenario_text) {
    sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(scenario_text, "test", dir.path(), scenario, error)) << error;
    attach(std::make_unique<sim::SimCamera>(std::move(scenario)));
}

void TracedCamera::attach(std::unique_ptr<CameraBackend> backend) {
    camera.use_backend(std::move(backend));
    camera.set_trace(std::fopen((dir / "trace").string().c_str(), "w"));
}

std::vector<std::string> TracedCamera::trace() const {
    return read_trace(dir / "trace");
}
