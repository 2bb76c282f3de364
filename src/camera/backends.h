// Choosing a camera backend by name: the one place that knows which backends exist.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend.h"

// The backend names this build offers, default first.
const std::vector<std::string_view>& camera_names();

// The camera used when none is named.
std::string_view default_camera_name();

// Makes the backend for a camera name. scenario is the simulated camera's scenario file
// and an error with any other camera. On failure returns nullptr with a one-line reason.
std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error);
