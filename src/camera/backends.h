// The camera backends this build offers: the one table that knows which exist, and where
// each one's code is (built in, or in a module of its own: backend_modules.h).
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

// Makes a backend; on failure nullptr with a one-line reason.
using MakeBackend = std::unique_ptr<CameraBackend>(const BackendRequest& request,
                                                   std::string& error);

struct BackendEntry {
    std::string_view name;
    std::string_view help;  // one line for --help
    bool takes_id;          // accepts "NAME:ID"
    bool real;              // real hardware, not a simulation
    MakeBackend* make;      // nullptr for a backend in a module
    // The file name of the module the backend lives in ("camavg-genicam.so"), loaded when its
    // camera is asked for; empty for a backend built into the executable.
    std::string_view module;
};

// Every backend built in, real cameras first.
std::span<const BackendEntry> camera_backends();

// The camera used when none is named: the first real camera built in, else the simulated
// one.
std::string_view default_camera_name();

// Makes the backend for "NAME" or "NAME:ID", loading its module first where it has one. On
// failure returns nullptr with a one-line reason.
std::unique_ptr<CameraBackend> make_backend(std::string_view camera,
                                            const std::optional<std::filesystem::path>& scenario,
                                            std::string& error);
