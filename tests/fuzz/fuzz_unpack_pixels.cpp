// Fuzz target: the GenICam pixel unpackers. The first byte picks the format; the rest is a
// frame's packed bytes, as many whole samples as they hold. Each sample must fit the
// format's depth, and the packed "p" layouts must agree with a bit-by-bit reading of the
// stream (sample k's bit i is the stream's bit k * bits + i, byte 0's bit 0 first). The run's
// sum, which reads each layout straight from the frame (packed ones a row at a time), must
// agree with the unpacked samples, for rows of a width the second byte picks.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_accumulator.h"
#include "pixel_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto formats = pixel_formats();
    const PixelFormat& format = formats[data[0] % formats.size()];
    const std::size_t width = 1 + data[1] % 16;
    // Exactly the packed bytes and the samples: a read or write past them is caught.
    const std::vector<std::uint8_t> packed(data + 2, data + size);
    std::size_t pixels = 0;
    while (packed_bytes(format, pixels + 1) <= packed.size()) ++pixels;
    std::vector<std::uint8_t> be16(2 * pixels);
    unpack_to_be16(format, packed.data(), pixels, be16.data());
    const auto bits = static_cast<std::size_t>(format.bits);
    for (std::size_t k = 0; k < pixels; ++k) {
        const unsigned sample = unsigned{be16[2 * k]} << 8 | be16[2 * k + 1];
        if (sample >> bits != 0) __builtin_trap();
        if (format.packing != Packing::lsb_packed) continue;
        unsigned expected = 0;
        for (std::size_t i = 0; i < bits; ++i) {
            const std::size_t bit = k * bits + i;
            expected |= unsigned{(packed[bit / 8] >> (bit % 8)) & 1u} << i;
        }
        if (sample != expected) __builtin_trap();
    }

    const std::size_t height = pixels / width;
    if (height == 0) return 0;
    std::vector<double> sum(width * height);
    FrameSum frame_sum;
    frame_sum.start(sum, 1);
    std::vector<std::uint8_t> row(2 * width);
    frame_sum.add(
        FrameView{packed.data(), static_cast<int>(width), static_cast<int>(height), &format},
        row.data());
    frame_sum.complete();
    for (std::size_t k = 0; k < sum.size(); ++k) {
        if (sum[k] != (unsigned{be16[2 * k]} << 8 | be16[2 * k + 1])) __builtin_trap();
    }
    return 0;
}
