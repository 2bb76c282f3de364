#include "traced_camera.h"

#include <atomic>
#include <thread>

#include "sim_camera.h"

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

namespace {
std::atomic<bool> wait_cancel_flag{false};
}  // namespace

int TracedCamera::acquire_cancelled_after(std::chrono::milliseconds after,
                                          std::chrono::milliseconds& waited) {
    wait_cancel_flag = false;
    camera.set_wait_cancel([] { return wait_cancel_flag.load(); });
    std::thread canceller([after] {
        std::this_thread::sleep_for(after);
        wait_cancel_flag = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const int status = camera.acquire_image();
    waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    canceller.join();
    camera.set_wait_cancel(nullptr);
    return status;
}
