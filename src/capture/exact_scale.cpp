#include "exact_scale.h"

#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstring>

#ifdef CAMAVG_EXACT_SCALE_X86
// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined register,
// which its uninitialised-value checks take for a mistake in the caller.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
#endif

// Why one reciprocal and one correction give the exact floor.
//
// Let s be a sum, a whole number 0 <= s <= 65535·N, with N the frames, 1 <= N <= 2^31 - 1, and
// m = 2^k, 0 <= k <= 8, the multiplier. RN is rounding to nearest, u = 2^-53.
//
// 1. a = m·s is exact: s < 2^47 is a whole number and m a power of two. Q = floor(a/N) is the
//    sample to store (clamped to 65535), and a/N <= 256·65535 = 16776960 < 2^24.
// 2. r = RN(1/N) = (1/N)(1 + d1) and p = RN(a·r) = a·r·(1 + d2) with |d1|, |d2| <= u, so
//        |p - a/N| <= (a/N)(2u + u²) < 2^24 · 2^-52 · (1 + 2^-54) < 2^-27.
//    p >= 0, so trunc(p) = floor(p), and with an error below 1, q = trunc(p) is Q - 1, Q or
//    Q + 1. (The clamps of p below, to at most 2^24 and, in the portable loop, at least 0, only
//    keep the conversion defined for values outside these ranges: here 0 <= p < 16776960 +
//    2^-27 < 2^24 and they never bind.)
// 3. a - q·N is then a whole number with -N <= a - q·N < 2N < 2^32, representable, so
//    rem = fma(-q, N, a), rounded once, is exactly a - q·N (q·N itself, up to 2^55, need not be
//    representable: the fused form never rounds it). rem < 0 exactly when q = Q + 1, rem >= N
//    exactly when q = Q - 1, so q -= rem < 0; q += rem >= N leaves q = Q: one step suffices.
//    (q = Q - 1 comes whenever a/N is whole and p lands just below it. q = Q + 1 needs an error
//    of at least 1/N, so a/N > 2^52/N >= 2^21: only quotients that the clamp makes 65535.)
// 4. Clamping to 65535 gives the stored sample.
//
// The same bytes as scaling first: scale_image stores RN(RN(m·s)/N) = RN(a/N), and
// pack_samples_be16 stores its truncation, clamped to 0 ... 65535.
// - If a/N >= 65535, RN(a/N) >= 65535 (RN is monotone and 65535 a double): both store 65535.
// - Else Q <= 65534 and RN(a/N) >= Q, since Q is a double. Either a/N = Q and RN(a/N) = Q, or
//   Q + 1 - a/N >= 1/N > 2^-31, while a double below 2^16 is at most 2^-38 from a/N: then
//   RN(a/N) < Q + 1 and its truncation is Q. Rounding to nearest never reaches the next whole
//   number in this range (it would for quotients above 2^22 with N near 2^31, far beyond the
//   clamp).
// The same maximum: x -> RN(x/N) is non-decreasing and each a is exact, so the largest
// RN(a/N) is RN(m·max(s)/N), one division for the run. Every value is +0 or above, so the
// order in which find_max_value meets equal zeros does not matter.

namespace {

// 2^24: above every valid quotient (2), and small enough for a 32-bit conversion.
constexpr double QUOTIENT_LIMIT = 16777216.0;

void check_arguments([[maybe_unused]] std::span<const double> sums, [[maybe_unused]] int multiplier,
                     [[maybe_unused]] int frames, [[maybe_unused]] std::span<std::uint8_t> out) {
    assert(multiplier >= 1 && multiplier <= 256 && (multiplier & (multiplier - 1)) == 0);
    assert(frames >= 1);
    assert(out.size() == 2 * sums.size());
}

// Samples both spans have room for.
std::size_t sample_count(std::span<const double> sums, std::span<std::uint8_t> out) {
    return sums.size() < out.size() / 2 ? sums.size() : out.size() / 2;
}

}  // namespace

double scale_sums_to_be16_portable(std::span<const double> sums, int multiplier, int frames,
                                   std::span<std::uint8_t> out) {
    check_arguments(sums, multiplier, frames, out);
    const std::size_t count = sample_count(sums, out);
    const double m = multiplier;
    const double n = frames;
    const double r = 1.0 / n;
    double largest = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double s = sums[k];
        largest = s > largest ? s : largest;  // a NaN never replaces it
        const double a = m * s;
        double p = a * r;
        p = p > 0.0 ? p : 0.0;  // NaN gives 0
        p = p < QUOTIENT_LIMIT ? p : QUOTIENT_LIMIT;
        double q = static_cast<double>(static_cast<std::int32_t>(p));
        const double rem = std::fma(-q, n, a);
        q -= rem < 0.0 ? 1.0 : 0.0;
        q += rem >= n ? 1.0 : 0.0;
        q = q > 0.0 ? q : 0.0;
        q = q < 65535.0 ? q : 65535.0;
        const auto v = static_cast<std::uint16_t>(q);
        out[2 * k] = static_cast<std::uint8_t>(v >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(v & 0xFF);
    }
    return (m * largest) / n;
}

#ifdef CAMAVG_EXACT_SCALE_X86

namespace {

// The vector forms follow the portable loop step for step, with two shortcuts that give the same
// result: the 32-bit quotients are narrowed with unsigned saturation, which is the clamp to
// 0 ... 65535 (a NaN converts to the most negative integer and so stores 0, as a negative
// value does), and the step down is chosen by the sign bit of the remainder.
struct Avx2Scale {
    double multiplier, frames;
    __m256d m, n, r, zero, one, limit;
    __m256d largest[2];
    __m128i swap_bytes;

    __attribute__((target("avx2,fma"))) Avx2Scale(int mult, int count)
        : multiplier(mult), frames(count) {
        m = _mm256_set1_pd(multiplier);
        n = _mm256_set1_pd(frames);
        r = _mm256_set1_pd(1.0 / frames);
        zero = _mm256_setzero_pd();
        one = _mm256_set1_pd(1.0);
        limit = _mm256_set1_pd(QUOTIENT_LIMIT);
        largest[0] = largest[1] = zero;
        swap_bytes = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    }

    __attribute__((target("avx2,fma"))) __m128i quotients(__m256d s, __m256d& high) const {
        high = _mm256_max_pd(s, high);  // (s > high ? s : high): a NaN never replaces it
        const __m256d a = _mm256_mul_pd(s, m);
        const __m256d p = _mm256_min_pd(limit, _mm256_mul_pd(a, r));  // (limit < p ? limit : p)
        __m256d q = _mm256_round_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d rem = _mm256_fnmadd_pd(q, n, a);
        // rem < 0: its sign bit picks q - 1 (an exact zero remainder is +0).
        q = _mm256_blendv_pd(q, _mm256_sub_pd(q, one), rem);
        q = _mm256_add_pd(q, _mm256_and_pd(_mm256_cmp_pd(rem, n, _CMP_GE_OQ), one));
        return _mm256_cvttpd_epi32(q);
    }

    // Eight samples.
    __attribute__((target("avx2,fma"))) void block(const double* s, std::uint8_t* out) {
        const __m128i low = quotients(_mm256_loadu_pd(s), largest[0]);
        const __m128i high = quotients(_mm256_loadu_pd(s + 4), largest[1]);
        const __m128i packed = _mm_shuffle_epi8(_mm_packus_epi32(low, high), swap_bytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
    }

    __attribute__((target("avx2,fma"))) double maximum() const {
        double lanes[4];
        _mm256_storeu_pd(lanes, _mm256_max_pd(largest[0], largest[1]));
        double best = 0.0;
        for (const double v : lanes) best = v > best ? v : best;
        return best;
    }
};

struct Avx512Scale {
    double multiplier, frames;
    __m512d m, n, r, zero, one, limit;
    __m512d largest[2];
    __m256i swap_bytes;

    __attribute__((target("avx512f"))) Avx512Scale(int mult, int count)
        : multiplier(mult), frames(count) {
        m = _mm512_set1_pd(multiplier);
        n = _mm512_set1_pd(frames);
        r = _mm512_set1_pd(1.0 / frames);
        zero = _mm512_setzero_pd();
        one = _mm512_set1_pd(1.0);
        limit = _mm512_set1_pd(QUOTIENT_LIMIT);
        largest[0] = largest[1] = zero;
        swap_bytes = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3,
                                      2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    }

    __attribute__((target("avx512f"))) __m256i quotients(__m512d s, __m512d& high) const {
        high = _mm512_max_pd(s, high);
        const __m512d a = _mm512_mul_pd(s, m);
        const __m512d p = _mm512_min_pd(limit, _mm512_mul_pd(a, r));
        __m512d q = _mm512_roundscale_pd(p, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m512d rem = _mm512_fnmadd_pd(q, n, a);
        q = _mm512_mask_sub_pd(q, _mm512_cmp_pd_mask(rem, zero, _CMP_LT_OQ), q, one);
        q = _mm512_mask_add_pd(q, _mm512_cmp_pd_mask(rem, n, _CMP_GE_OQ), q, one);
        return _mm512_cvttpd_epi32(q);
    }

    // Sixteen samples.
    __attribute__((target("avx512f"))) void block(const double* s, std::uint8_t* out) {
        const __m256i low = quotients(_mm512_loadu_pd(s), largest[0]);
        const __m256i high = quotients(_mm512_loadu_pd(s + 8), largest[1]);
        // The pack works within 128-bit halves: the permutation puts the quarters in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_shuffle_epi8(packed, swap_bytes));
    }

    __attribute__((target("avx512f"))) double maximum() const {
        double lanes[8];
        _mm512_storeu_pd(lanes, _mm512_max_pd(largest[0], largest[1]));
        double best = 0.0;
        for (const double v : lanes) best = v > best ? v : best;
        return best;
    }
};

// Whole blocks, then the tail through a block padded with zeros (which leave the maximum as it
// is), so that every sample goes through the same instructions.
template <std::size_t BLOCK, typename Scale>
inline __attribute__((always_inline)) double scale_blocks(Scale& scale,
                                                          std::span<const double> sums,
                                                          std::span<std::uint8_t> out) {
    const std::size_t count = sample_count(sums, out);
    const double* s = sums.data();
    std::uint8_t* o = out.data();
    std::size_t k = 0;
    for (; k + BLOCK <= count; k += BLOCK) scale.block(s + k, o + 2 * k);
    if (k < count) {
        double padded[BLOCK] = {};
        std::uint8_t bytes[2 * BLOCK];
        std::memcpy(padded, s + k, (count - k) * sizeof(double));
        scale.block(padded, bytes);
        std::memcpy(o + 2 * k, bytes, 2 * (count - k));
    }
    return (scale.multiplier * scale.maximum()) / scale.frames;
}

bool have_avx2_fma() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}

bool have_avx512f() {
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

}  // namespace

__attribute__((target("avx2,fma"))) double scale_sums_to_be16_avx2(std::span<const double> sums,
                                                                   int multiplier, int frames,
                                                                   std::span<std::uint8_t> out) {
    check_arguments(sums, multiplier, frames, out);
    Avx2Scale scale(multiplier, frames);
    return scale_blocks<8>(scale, sums, out);
}

__attribute__((target("avx512f"))) double scale_sums_to_be16_avx512(std::span<const double> sums,
                                                                    int multiplier, int frames,
                                                                    std::span<std::uint8_t> out) {
    check_arguments(sums, multiplier, frames, out);
    Avx512Scale scale(multiplier, frames);
    return scale_blocks<16>(scale, sums, out);
}

#endif  // CAMAVG_EXACT_SCALE_X86

namespace {

bool always() {
    return true;
}

constexpr ScaleSumsVariant VARIANTS[] = {
    {"portable", "", always, scale_sums_to_be16_portable},
#ifdef CAMAVG_EXACT_SCALE_X86
    {"avx2", "AVX2 and FMA", have_avx2_fma, scale_sums_to_be16_avx2},
    {"avx512", "AVX-512F", have_avx512f, scale_sums_to_be16_avx512},
#endif
};

scale_sums_kernel fastest_kernel() {
#ifdef CAMAVG_EXACT_SCALE_X86
    if (have_avx512f()) return scale_sums_to_be16_avx512;
    if (have_avx2_fma()) return scale_sums_to_be16_avx2;
#endif
    return scale_sums_to_be16_portable;
}

}  // namespace

std::span<const ScaleSumsVariant> scale_sums_variants() {
    return VARIANTS;
}

double scale_sums_to_be16(std::span<const double> sums, int multiplier, int frames,
                          std::span<std::uint8_t> out) {
    static const scale_sums_kernel kernel = fastest_kernel();
    return kernel(sums, multiplier, frames, out);
}
