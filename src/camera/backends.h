// The camera backends this build offers: the one table that knows which exist.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend.h"

// What a backend is made from: the part of the camera name after "NAME:" (empty when
// there is none) and the scenario file, which only the simulated camera takes.
struct BackendRequest {
    std::string_view id;
    const std::optional<std::filesystem::path>& scenario;
};

struct BackendEntry {
    std::string_view name;
    std::string_view help;  // one line for --help
    bool takes_id;          // accepts "NAME:ID"
    bool real;              // real hardware, not a simulation
    // Makes the backend; on failure nullptr with a one-line reason.
    std::unique_ptr<CameraBackend> (*make)(const BackendRequest& request, std::string& error);
};

// Every backend built in, real cameras first.
std::span<const BackendEntry> camera_backends();

// The camera used when none is named: the first real camera built in, else the simulated
// one.
std::string_view default_camera_name();

// Makes the backend for "NAME" or "NAME:ID". On failure returns nullptr with a one-line
// reason.
std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error);
