// One frame as a camera backend hands it out: its samples, in the backend's buffer, valid
// until the backend's next call.
#pragma once

#include <cstddef>
#include <cstdint>

struct FrameView {
    // width x height big-endian 16-bit samples, row-major, holding the camera's values
    // unscaled.
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;

    std::size_t pixels() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    std::size_t bytes() const { return 2 * pixels(); }
};
