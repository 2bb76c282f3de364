#include "frame_moments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vector_clones.h"

void FrameMoments::start(std::size_t pixels, std::uint16_t full_scale) {
    sum_.assign(pixels, 0);
    sum_squares_.assign(pixels, 0);
    saturated_.assign(pixels, 0);
    full_scale_ = full_scale;
    frames_ = 0;
    in_block_ = 0;
    // Frames whose squares and sums fit 32 bits: k * full^2 <= 2^32 - 1.
    const std::uint64_t square = std::uint64_t{full_scale} * full_scale;
    block_frames_ = square == 0 ? 65536u
                                : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                      0xFFFFFFFFull / square, 65536u));
    if (block_frames_ < 2) block_frames_ = 0;  // 16-bit samples: the totals directly
    block_sum_.assign(block_frames_ != 0 ? pixels : 0, 0);
    block_squares_.assign(block_frames_ != 0 ? pixels : 0, 0);
}

namespace {

inline std::uint32_t load_be16(const std::uint8_t* p) {
    std::uint16_t be;
    std::memcpy(&be, p, sizeof be);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    be = __builtin_bswap16(be);
#endif
    return be;
}

CAMAVG_VECTOR_CLONES void add_to_block(const std::uint8_t* __restrict raw, std::size_t n,
                                       std::uint32_t* __restrict sum,
                                       std::uint32_t* __restrict squares,
                                       std::uint32_t* __restrict saturated, std::uint32_t full) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t y = load_be16(raw + 2 * k);
        sum[k] += y;
        squares[k] += y * y;
        saturated[k] += y >= full ? 1u : 0u;
    }
}

CAMAVG_VECTOR_CLONES void add_to_totals(const std::uint8_t* __restrict raw, std::size_t n,
                                        std::uint64_t* __restrict sum,
                                        std::uint64_t* __restrict squares,
                                        std::uint32_t* __restrict saturated, std::uint32_t full) {
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t y = load_be16(raw + 2 * k);
        sum[k] += y;
        squares[k] += std::uint64_t{y * y};
        saturated[k] += y >= full ? 1u : 0u;
    }
}

CAMAVG_VECTOR_CLONES void take_in_block(std::size_t n, std::uint32_t* __restrict block_sum,
                                        std::uint32_t* __restrict block_squares,
                                        std::uint64_t* __restrict sum,
                                        std::uint64_t* __restrict squares) {
    for (std::size_t k = 0; k < n; ++k) {
        sum[k] += block_sum[k];
        squares[k] += block_squares[k];
        block_sum[k] = 0;
        block_squares[k] = 0;
    }
}

}  // namespace

void FrameMoments::add(const std::uint8_t* raw) {
    const std::size_t n = sum_.size();
    if (block_frames_ == 0) {
        add_to_totals(raw, n, sum_.data(), sum_squares_.data(), saturated_.data(), full_scale_);
    } else {
        add_to_block(raw, n, block_sum_.data(), block_squares_.data(), saturated_.data(),
                     full_scale_);
        if (++in_block_ == block_frames_) complete();
    }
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
