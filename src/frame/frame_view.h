// One frame as a camera backend hands it out: its samples, in the backend's buffer, valid
// until the backend's next call, in the layout the camera sent them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pixel_format.h"

struct FrameView {
    // width x height samples, row-major, holding the camera's values unscaled: big-endian
    // 16-bit words (IIDC's MONO16, the simulated camera) where `format` is null, else as
    // that GenICam pixel format lays them out (Mono16 little-endian, Mono8, packed ...).
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    const PixelFormat* format = nullptr;

    std::size_t pixels() const {
        return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    }
    // The bytes of the frame's samples.
    std::size_t bytes() const {
        return format == nullptr ? 2 * pixels() : packed_bytes(*format, pixels());
    }
    bool big_endian_words() const { return format == nullptr; }
};

// The frame's samples as big-endian 16-bit words, 2 * pixels() bytes into `out`.
void frame_to_be16(const FrameView& frame, std::uint8_t* out);
