#include "frame_moments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel_variants.h"

void FrameMoments::start(std::size_t pixels, std::uint16_t full_scale) {
    sum_.assign(pixels, 0);
    sum_squares_.assign(pixels, 0);
    saturated_.assign(pixels, 0);
    full_scale_ = full_scale;
    frames_ = 0;
    in_block_ = 0;
    // Frames whose squares and sums fit 32 bits: k * full^2 <= 2^32 - 1.
    const std::uint64_t square = std::uint64_t{full_scale} * full_scale;
    block_frames_ =
        square == 0
            ? 65536u
            : static_cast<std::uint32_t>(std::min<std::uint64_t>(0xFFFFFFFFull / square, 65536u));
    if (block_frames_ < 2) block_frames_ = 0;  // 16-bit samples: the totals directly
    block_sum_.assign(block_frames_ != 0 ? pixels : 0, 0);
    block_squares_.assign(block_frames_ != 0 ? pixels : 0, 0);
}

namespace {

// The samples of each layout a frame may come in.
struct BigEndianWords {
    [[gnu::always_inline]] static std::uint32_t at(const std::uint8_t* raw, std::size_t k,
                                                   std::uint32_t) {
        std::uint16_t v;
        std::memcpy(&v, raw + 2 * k, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        v = __builtin_bswap16(v);
#endif
        return v;
    }
};
// The sample in the word's low bits (`mask`); whatever a camera leaves above is not part of it.
struct LittleEndianWords {
    [[gnu::always_inline]] static std::uint32_t at(const std::uint8_t* raw, std::size_t k,
                                                   std::uint32_t mask) {
        std::uint16_t v;
        std::memcpy(&v, raw + 2 * k, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        v = __builtin_bswap16(v);
#endif
        return v & mask;
    }
};
struct Bytes {
    [[gnu::always_inline]] static std::uint32_t at(const std::uint8_t* raw, std::size_t k,
                                                   std::uint32_t) {
        return raw[k];
    }
};

// Adds the samples into 32-bit block sums (Sign +1) or takes them out again (Sign -1, exact in
// modular arithmetic), returning the largest sample. The saturation counts are touched only in
// runs of pixels that hold a sample at full scale: most frames have none, and the counts would
// otherwise be a third of the bytes a frame moves.
template <typename Layout, int Sign>
[[gnu::always_inline]] inline std::uint32_t change_block(const std::uint8_t* __restrict raw,
                                                         std::size_t n, std::uint32_t mask,
                                                         std::uint32_t* __restrict sum,
                                                         std::uint32_t* __restrict squares,
                                                         std::uint32_t* __restrict saturated,
                                                         std::uint32_t full) {
    constexpr std::size_t RUN = 256;
    std::uint32_t largest = 0;
    for (std::size_t first = 0; first < n; first += RUN) {
        const std::size_t end = std::min(n, first + RUN);
        std::uint32_t run_largest = 0;
        for (std::size_t k = first; k < end; ++k) {
            const std::uint32_t y = Layout::at(raw, k, mask);
            if constexpr (Sign > 0) {
                sum[k] += y;
                squares[k] += y * y;
            } else {
                sum[k] -= y;
                squares[k] -= y * y;
            }
            run_largest = std::max(run_largest, y);
        }
        if (run_largest >= full) {
            for (std::size_t k = first; k < end; ++k) {
                const std::uint32_t at_full = Layout::at(raw, k, mask) >= full ? 1u : 0u;
                if constexpr (Sign > 0)
                    saturated[k] += at_full;
                else
                    saturated[k] -= at_full;
            }
        }
        largest = std::max(largest, run_largest);
    }
    return largest;
}

template <typename Layout>
[[gnu::always_inline]] inline void add_to_totals(const std::uint8_t* __restrict raw, std::size_t n,
                                                 std::uint32_t mask, std::uint64_t* __restrict sum,
                                                 std::uint64_t* __restrict squares,
                                                 std::uint32_t* __restrict saturated,
                                                 std::uint32_t full) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t y = Layout::at(raw, k, mask);
        sum[k] += y;
        squares[k] += std::uint64_t{y} * y;
        saturated[k] += y >= full ? 1u : 0u;
    }
}

// One function per layout and way of summing, each built for every instruction set.
#define CAMAVG_MOMENT_KERNELS(Layout, suffix)                                            \
    CAMAVG_VARIANT_KERNEL(                                                               \
        std::uint32_t, block_##suffix,                                                   \
        (const std::uint8_t* raw, std::size_t n, std::uint32_t mask, std::uint32_t* sum, \
         std::uint32_t* squares, std::uint32_t* saturated, std::uint32_t full),          \
        (raw, n, mask, sum, squares, saturated, full)) {                                 \
        return change_block<Layout, 1>(raw, n, mask, sum, squares, saturated, full);     \
    }                                                                                    \
    CAMAVG_VARIANT_KERNEL(                                                               \
        std::uint32_t, unblock_##suffix,                                                 \
        (const std::uint8_t* raw, std::size_t n, std::uint32_t mask, std::uint32_t* sum, \
         std::uint32_t* squares, std::uint32_t* saturated, std::uint32_t full),          \
        (raw, n, mask, sum, squares, saturated, full)) {                                 \
        return change_block<Layout, -1>(raw, n, mask, sum, squares, saturated, full);    \
    }                                                                                    \
    CAMAVG_VARIANT_KERNEL(                                                               \
        void, totals_##suffix,                                                           \
        (const std::uint8_t* raw, std::size_t n, std::uint32_t mask, std::uint64_t* sum, \
         std::uint64_t* squares, std::uint32_t* saturated, std::uint32_t full),          \
        (raw, n, mask, sum, squares, saturated, full)) {                                 \
        add_to_totals<Layout>(raw, n, mask, sum, squares, saturated, full);              \
    }
CAMAVG_MOMENT_KERNELS(BigEndianWords, be16)
CAMAVG_MOMENT_KERNELS(LittleEndianWords, le16)
CAMAVG_MOMENT_KERNELS(Bytes, u8)
#undef CAMAVG_MOMENT_KERNELS

CAMAVG_VARIANT_KERNEL(void, take_in_block,
                      (std::size_t n, std::uint32_t* __restrict block_sum,
                       std::uint32_t* __restrict block_squares, std::uint64_t* __restrict sum,
                       std::uint64_t* __restrict squares),
                      (n, block_sum, block_squares, sum, squares)) {
    for (std::size_t k = 0; k < n; ++k) {
        sum[k] += block_sum[k];
        squares[k] += block_squares[k];
        block_sum[k] = 0;
        block_squares[k] = 0;
    }
}

}  // namespace

void FrameMoments::add(const std::uint8_t* raw) {
    add(FrameView{raw, static_cast<int>(sum_.size()), 1}, nullptr);
}

// A frame's samples in runs of one layout: the whole frame where its samples are words or
// bytes, else each row unpacked into big-endian words in `row`.
template <typename Run>
void FrameMoments::each_run(const FrameView& frame, std::uint8_t* row, Run&& run) {
    const Packing packing = frame.format == nullptr ? Packing::word : frame.format->packing;
    if (frame.format == nullptr) {
        run(frame.data, Layout::be16, 0xFFFFu, std::size_t{0}, sum_.size());
    } else if (packing == Packing::word) {
        run(frame.data, Layout::le16, (1u << frame.format->bits) - 1, std::size_t{0}, sum_.size());
    } else if (packing == Packing::byte) {
        run(frame.data, Layout::u8, 0xFFu, std::size_t{0}, sum_.size());
    } else {
        const auto width = static_cast<std::size_t>(frame.width);
        for (int r = 0; r < frame.height; ++r) {
            const std::size_t first = static_cast<std::size_t>(r) * width;
            unpack_samples_to_be16(*frame.format, frame.data, first, width, row);
            run(row, Layout::be16, 0xFFFFu, first, width);
        }
    }
}

void FrameMoments::add(const FrameView& frame, std::uint8_t* row) {
    using Kernel = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t,
                                     std::uint32_t*, std::uint32_t*, std::uint32_t*, std::uint32_t);
    if (block_frames_ != 0) {
        std::uint32_t largest = 0;
        const auto change = [&](Kernel be16, Kernel le16, Kernel u8) {
            each_run(frame, row,
                     [&](const std::uint8_t* samples, Layout layout, std::uint32_t mask,
                         std::size_t first, std::size_t count) {
                         const Kernel kernel = layout == Layout::u8     ? u8
                                               : layout == Layout::le16 ? le16
                                                                        : be16;
                         largest = std::max(largest,
                                            kernel(samples, count, mask, block_sum_.data() + first,
                                                   block_squares_.data() + first,
                                                   saturated_.data() + first, full_scale_));
                     });
        };
        change(block_be16, block_le16, block_u8);
        if (largest <= full_scale_) {
            if (++in_block_ == block_frames_) complete();
            ++frames_;
            return;
        }
        // A sample above the full scale the blocks were sized for: the frame is taken out
        // again (exactly, the arithmetic being modular), the block taken in, and this frame
        // and every later one summed in 64 bits.
        change(unblock_be16, unblock_le16, unblock_u8);
        complete();
        block_frames_ = 0;
    }
    each_run(frame, row,
             [&](const std::uint8_t* samples, Layout layout, std::uint32_t mask, std::size_t first,
                 std::size_t count) {
                 auto* const totals = layout == Layout::u8     ? totals_u8
                                      : layout == Layout::le16 ? totals_le16
                                                               : totals_be16;
                 totals(samples, count, mask, sum_.data() + first, sum_squares_.data() + first,
                        saturated_.data() + first, full_scale_);
             });
    ++frames_;
}

void FrameMoments::complete() {
    if (in_block_ == 0) return;
    take_in_block(sum_.size(), block_sum_.data(), block_squares_.data(), sum_.data(),
                  sum_squares_.data());
    in_block_ = 0;
}

double FrameMoments::sigma(std::size_t k) const {
    const std::uint64_t n = frames_;
    if (n < 2) return 0.0;
    // (N - 1) s^2 = Q - S^2 / N, in integers: with S = a N + r, Q - a (S + r) is exact and
    // equals (N - 1) s^2 + r^2 / N, where r^2 / N < N. No large terms cancel in floating point.
    const std::uint64_t s = sum_[k];
    const std::uint64_t a = s / n;
    const std::uint64_t r = s % n;
    const std::uint64_t t = sum_squares_[k] - a * (s + r);
    const double spread = static_cast<double>(t) -
                          static_cast<double>(r) * static_cast<double>(r) / static_cast<double>(n);
    return std::sqrt(std::max(spread, 0.0) / static_cast<double>(n - 1));
}

std::size_t FrameMoments::pixels_saturated_once() const {
    return static_cast<std::size_t>(
        std::count_if(saturated_.begin(), saturated_.end(), [](std::uint32_t c) { return c > 0; }));
}

std::size_t FrameMoments::pixels_saturated_always() const {
    const std::uint64_t n = frames_;
    return static_cast<std::size_t>(std::count_if(
        saturated_.begin(), saturated_.end(), [n](std::uint32_t c) { return n > 0 && c == n; }));
}
