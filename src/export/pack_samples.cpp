// Packing doubles into big-endian 16-bit samples: a plain loop, and an AVX2 form chosen at
// run time where the processor has it. Both give the same bytes.
#include <cstring>

#include "kernel_variants.h"
#include "png_export.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CAMAVG_HAVE_AVX2_PACK 1
#endif

namespace {

void pack_plain(const double* samples, std::size_t count, std::uint8_t* out) {
    for (std::size_t k = 0; k < count; ++k) {
        // Truncation toward zero, clamped: NaN and negative values store 0, values at or
        // above 65535 store 65535.
        double v = samples[k] > 0.0 ? samples[k] : 0.0;
        v = v < 65535.0 ? v : 65535.0;
        const auto n = static_cast<std::uint16_t>(v);
        out[2 * k] = static_cast<std::uint8_t>(n >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(n & 0xFF);
    }
}

#ifdef CAMAVG_HAVE_AVX2_PACK
// The whole blocks of 8 samples; returns how many samples it packed.
__attribute__((target("avx2"))) std::size_t pack_avx2(const double* samples, std::size_t count,
                                                      std::uint8_t* out) {
    const std::size_t whole = count - count % 8;
    const __m256d zero = _mm256_setzero_pd();
    const __m256d top = _mm256_set1_pd(65535.0);
    // Bytes 1, 0 of each 32-bit value, most significant first, per 128-bit half.
    const __m256i be16 = _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                          1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    for (std::size_t k = 0; k < whole; k += 8) {
        // max(v, 0) gives 0 for NaN; after min(v, 65535) every value converts exactly.
        const __m256d low = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(samples + k), zero), top);
        const __m256d high =
            _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(samples + k + 4), zero), top);
        const __m256i values = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm256_cvttpd_epi32(low)), _mm256_cvttpd_epi32(high), 1);
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(values, be16), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm256_castsi256_si128(bytes));
    }
    return whole;
}

bool have_avx2() {
    return kernel_variant() == KernelVariant::avx2;
}
#endif

}  // namespace

void pack_samples_be16(std::span<const double> image, std::uint8_t* out) {
    std::size_t done = 0;
#ifdef CAMAVG_HAVE_AVX2_PACK
    if (have_avx2()) done = pack_avx2(image.data(), image.size(), out);
#endif
    pack_plain(image.data() + done, image.size() - done, out + 2 * done);
}
