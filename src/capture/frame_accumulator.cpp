#include "frame_accumulator.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernel_variants.h"

namespace {

// The big-endian 16-bit sample at p, as one load and a byte swap where the host is
// little-endian.
[[gnu::always_inline]] inline std::uint16_t load_be16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    return v;
}

}  // namespace

namespace {

// The 32-bit sums are bytes (the first half of the doubles' own storage, or a block of their
// own), read and written four at a time.
[[gnu::always_inline]] inline std::uint32_t load_u32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Adds n samples into the 32-bit sums, each sample as its layout holds it.
CAMAVG_VARIANT_KERNEL(void, add_be16,
                      (std::uint8_t* __restrict sums, const std::uint8_t* __restrict raw,
                       std::size_t n),
                      (sums, raw, n)) {
    for (std::size_t k = 0; k < n; ++k) {
        store_u32(sums + 4 * k, load_u32(sums + 4 * k) + load_be16(raw + 2 * k));
    }
}

// Little-endian words carry the sample in their low bits (`mask`); whatever a camera leaves
// in the bits above is not part of it.
CAMAVG_VARIANT_KERNEL(void, add_le16,
                      (std::uint8_t* __restrict sums, const std::uint8_t* __restrict raw,
                       std::size_t n, std::uint16_t mask),
                      (sums, raw, n, mask)) {
    for (std::size_t k = 0; k < n; ++k) {
        std::uint16_t v;
        std::memcpy(&v, raw + 2 * k, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap16(v);
#endif
        store_u32(sums + 4 * k, load_u32(sums + 4 * k) + static_cast<std::uint16_t>(v & mask));
    }
}

CAMAVG_VARIANT_KERNEL(void, add_u8,
                      (std::uint8_t* __restrict sums, const std::uint8_t* __restrict raw,
                       std::size_t n),
                      (sums, raw, n)) {
    for (std::size_t k = 0; k < n; ++k) store_u32(sums + 4 * k, load_u32(sums + 4 * k) + raw[k]);
}

// A block of its own into the doubles, emptied for the next frames.
CAMAVG_VARIANT_KERNEL(void, take_in,
                      (double* __restrict sum, std::uint8_t* __restrict block, std::size_t n),
                      (sum, block, n)) {
    for (std::size_t k = 0; k < n; ++k) {
        sum[k] += static_cast<double>(load_u32(block + 4 * k));
        store_u32(block + 4 * k, 0);
    }
}

// The 32-bit sums in the first half of the doubles' storage made the doubles, from the last:
// double k covers 32-bit sums 2k and 2k + 1, which are read by then (k >= 1), and sum 0 is
// read before double 0 is written.
void widen_in_place(std::uint8_t* storage, std::size_t n) {
    for (std::size_t k = n; k-- > 0;) {
        const double v = static_cast<double>(load_u32(storage + 4 * k));
        std::memcpy(storage + 8 * k, &v, sizeof v);
    }
}

}  // namespace

void FrameSum::start(std::span<double> sum, std::uint64_t frames) {
    sum_ = sum;
    std::fill(sum.begin(), sum.end(), 0.0);
    in_block_ = 0;
    widened_ = false;
    if (frames <= BLOCK_FRAMES) {
        // Every frame fits the 32-bit sums: they live in the doubles' own storage.
        own_block_.clear();
        block_ = reinterpret_cast<std::uint8_t*>(sum.data());
    } else {
        own_block_.assign(4 * sum.size(), 0);
        block_ = own_block_.data();
    }
}

void FrameSum::add(const FrameView& frame, std::uint8_t* row) {
    std::uint8_t* const block = block_;
    const std::size_t pixels = sum_.size();
    const Packing packing = frame.format == nullptr ? Packing::word : frame.format->packing;
    if (frame.format == nullptr) {
        add_be16(block, frame.data, pixels);
    } else if (packing == Packing::word) {
        add_le16(block, frame.data, pixels,
                 static_cast<std::uint16_t>((1u << frame.format->bits) - 1));
    } else if (packing == Packing::byte) {
        add_u8(block, frame.data, pixels);
    } else {
        // Packed samples a row at a time, unpacked into big-endian words.
        const auto width = static_cast<std::size_t>(frame.width);
        for (int r = 0; r < frame.height; ++r) {
            const std::size_t first = static_cast<std::size_t>(r) * width;
            unpack_samples_to_be16(*frame.format, frame.data, first, width, row);
            add_be16(block + 4 * first, row, width);
        }
    }
    if (++in_block_ == BLOCK_FRAMES && own_block_.size() != 0) {
        take_in(sum_.data(), block_, pixels);
        in_block_ = 0;
    }
}

std::span<double> FrameSum::complete() {
    if (own_block_.size() != 0) {
        if (in_block_ != 0) take_in(sum_.data(), block_, sum_.size());
        in_block_ = 0;
    } else if (!widened_) {
        widen_in_place(block_, sum_.size());
        widened_ = true;
    }
    return sum_;
}

CAMAVG_VARIANT_KERNEL(void, scale_image,
                      (std::span<const double> source, std::span<double> destination,
                       double multiplier, double divisor),
                      (source, destination, multiplier, divisor)) {
    const double* src = source.data();
    double* dst = destination.data();
    const std::size_t n = source.size() < destination.size() ? source.size() : destination.size();
    for (std::size_t k = 0; k < n; ++k) dst[k] = (src[k] * multiplier) / divisor;
}

namespace {

// The plain form: the last sample in index order that is >= the current maximum wins.
double find_max_value_in_order(std::span<const double> image) {
    double current = -1e20;
    for (const double v : image) {
        if (v >= current) current = v;
    }
    return current;
}

}  // namespace

CAMAVG_VARIANT_KERNEL(double, find_max_value, (std::span<const double> image), (image)) {
    // Independent lanes, each the maximum of its share of the samples, so that the loop
    // vectorises and the comparisons overlap. A lane keeps the larger of itself and the sample
    // (x > lane), which is the in-order ">=" rule's result except when the two are equal:
    // equal doubles differ only in the sign of zero, so a maximum of zero takes the plain
    // loop, whose order decides. Lanes start at -1e20 and never hold NaN (a NaN sample never
    // compares greater). The samples past the last whole block go through the same rule.
    using doubles = double __attribute__((vector_size(32)));
    constexpr std::size_t WIDTH = 4;
    constexpr std::size_t CHAINS = 4;
    constexpr std::size_t BLOCK = WIDTH * CHAINS;
    const double* samples = image.data();
    const std::size_t whole = image.size() - image.size() % BLOCK;
    doubles lane[CHAINS];
    for (auto& l : lane) l = doubles{-1e20, -1e20, -1e20, -1e20};
    for (std::size_t k = 0; k < whole; k += BLOCK) {
        for (std::size_t c = 0; c < CHAINS; ++c) {
            doubles x;
            std::memcpy(&x, samples + k + c * WIDTH, sizeof x);
            lane[c] = x > lane[c] ? x : lane[c];
        }
    }
    double current = -1e20;
    for (const auto& l : lane) {
        for (std::size_t j = 0; j < WIDTH; ++j) current = l[j] > current ? l[j] : current;
    }
    for (std::size_t k = whole; k < image.size(); ++k) {
        current = samples[k] > current ? samples[k] : current;
    }
    return current == 0.0 ? find_max_value_in_order(image) : current;
}
