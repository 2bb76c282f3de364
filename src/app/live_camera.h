// The live view's camera thread: the one thread that calls the camera. It sets the camera
// up as a plain run does, hands each frame to the newest-frame slot, serves the pages'
// requests between frames (exposure and gain: the acquisition stops, the camera is set and
// read back, the acquisition starts again) and runs "Average N frames" as a plain run of its
// own, in a session of its own, before it sets the live view up again.
#pragma once

#include <memory>

#include "backend.h"
#include "live_hub.h"
#include "live_options.h"

// Until a signal (its exit status, after the camera is stopped) or a camera that fails
// (EXIT_FAILED). `backend` serves the first session; later ones are made anew.
int run_live_camera(const LiveOptions& options, LiveHub& hub,
                    std::unique_ptr<CameraBackend> backend);

// The averages' highest frame count from a page.
inline constexpr int LIVE_AVERAGE_FRAMES_MAX = 1'000'000;
// The averages the pages offer to download, the latest.
inline constexpr std::size_t LIVE_AVERAGES_OFFERED = 100;
