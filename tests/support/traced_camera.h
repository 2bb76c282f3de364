// A camera front on a simulated (or any) backend, with its call trace in a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "driver.h"
#include "scenario.h"
#include "temp_dir.h"

class TracedCamera : public ::testing::Test {
  protected:
    // Makes the backend the camera's, tracing into dir/trace.
    void attach(std::unique_ptr<CameraBackend> backend);
    // Attaches a simulated camera running the scenario text (empty: default scene).
    void attach_sim(const std::string& scenario_text = "");
    // The trace written so far, one entry per line.
    std::vector<std::string> trace() const;
    // Calls camera.acquire_image() with the run cancelled `after` into the wait; returns its
    // status, and how long the call took in `waited`.
    int acquire_cancelled_after(std::chrono::milliseconds after, std::chrono::milliseconds& waited);

    TempDir dir;
    Camera camera;
};
