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
}

CAMAVG_VECTOR_CLONES void FrameMoments::add(const std::uint8_t* __restrict raw) {
    std::uint64_t* __restrict sum = sum_.data();
    std::uint64_t* __restrict squares = sum_squares_.data();
    std::uint32_t* __restrict saturated = saturated_.data();
    const std::uint32_t full = full_scale_;
    const std::size_t n = sum_.size();
    for (std::size_t k = 0; k < n; ++k) {
        std::uint16_t be;
        std::memcpy(&be, raw + 2 * k, sizeof be);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        be = __builtin_bswap16(be);
#endif
        const std::uint32_t y = be;
        sum[k] += y;
        squares[k] += std::uint64_t{y * y};
        saturated[k] += y >= full ? 1u : 0u;
    }
    ++frames_;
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
