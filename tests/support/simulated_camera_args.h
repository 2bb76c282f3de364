// Command lines for end-to-end runs: the simulated camera unless the test names a camera.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

inline std::vector<std::string> on_the_simulated_camera(std::vector<std::string> args) {
    const bool names_a_camera = std::any_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "--camera" || a.rfind("--camera=", 0) == 0;
    });
    if (!names_a_camera) args.insert(args.begin(), {"--camera", "sim"});
    return args;
}
