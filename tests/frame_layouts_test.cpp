// Frames summed straight from the camera's buffer, in every pixel format camavg takes, against
// the same frames unpacked to big-endian words first: the plain sum and the moments alike.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "averager.h"
#include "pixel_format.h"

namespace {

// Random frames in the format's own layout, the padding above a word's sample included: it is
// no part of the sample, whichever way the frame is read.
std::vector<std::uint8_t> camera_frame(const PixelFormat& format, std::size_t pixels,
                                       std::mt19937& rng) {
    std::vector<std::uint8_t> frame(packed_bytes(format, pixels));
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    return frame;
}

TEST(FrameLayouts, EveryFormatSumsAsItsBigEndianWordsDo) {
    // An odd width: rows of packed formats begin inside a byte.
    constexpr int WIDTH = 7, HEIGHT = 5, FRAMES = 300;  // more than a 12-bit block of frames
    constexpr std::size_t PIXELS = WIDTH * HEIGHT;
    for (const PixelFormat& format : pixel_formats()) {
        SCOPED_TRACE(format.name);
        const auto full = static_cast<std::uint16_t>((1u << format.bits) - 1);
        for (const bool moments : {false, true}) {
            Averager direct(WIDTH, HEIGHT, FRAMES, moments, full);
            Averager words(WIDTH, HEIGHT, FRAMES, moments, full);
            std::mt19937 rng(format.code);
            std::vector<std::uint8_t> be16(2 * PIXELS);
            std::string error;
            for (int f = 0; f < FRAMES; ++f) {
                const auto raw = camera_frame(format, PIXELS, rng);
                const FrameView view{raw.data(), WIDTH, HEIGHT, &format};
                ASSERT_EQ(view.bytes(), raw.size());
                frame_to_be16(view, be16.data());
                ASSERT_TRUE(direct.take(view, error)) << error;
                ASSERT_TRUE(words.take(FrameView{be16.data(), WIDTH, HEIGHT}, error)) << error;
            }
            for (std::size_t k = 0; k < PIXELS; ++k) {
                ASSERT_EQ(direct.sum()[k], words.sum()[k]) << "pixel " << k;
            }
            if (!moments) continue;
            for (std::size_t k = 0; k < PIXELS; ++k) {
                ASSERT_EQ(direct.moments().sigma(k), words.moments().sigma(k)) << "pixel " << k;
                ASSERT_EQ(direct.moments().saturated_frames(k),
                          words.moments().saturated_frames(k));
            }
        }
    }
}

}  // namespace
