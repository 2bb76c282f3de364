#include "traced_camera.h"

#include <sstream>

#include "line_ends.h"

#include "sim_camera.h"

void TracedCamera::TearDown() {
    camera.set_trace(nullptr);
    camera.use_backend(nullptr);
}

void TracedCamera::attach_sim(const std::string& scenario_text) {
    sim::Scenario scenario;
    std::string error;
    ASSERT_TRUE(sim::parse_scenario(scenario_text, "test", dir.path(), scenario, error)) << error;
    camera.use_backend(std::make_unique<sim::SimCamera>(std::move(scenario)));
    camera.set_trace(std::fopen((dir / "trace").string().c_str(), "w"));
}

std::vector<std::string> TracedCamera::trace() const {
    std::istringstream in(unix_line_ends(read_file(dir / "trace")));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}
