// The plain run's stored image straight from its sums, exactly and in one pass: each sample is
// floor(multiplier × sum / frames), computed with one reciprocal per run and a fused
// multiply-add correction per sample instead of a division, packed as big-endian 16-bit
// samples, with the image's maximum found on the way.
#pragma once

#include <cstdint>
#include <span>

// For sums that are whole numbers 0 ... 65535 × frames, frames 1 ... 2^31 - 1 and a multiplier
// that is a power of two 1 ... 256 (2^(16 - bit depth)):
// - out[2k] and out[2k + 1] get floor(multiplier × sums[k] / frames), clamped to 65535, most
//   significant byte first: the bytes that scale_image(sums, multiplier, frames) followed by
//   pack_samples_be16 store;
// - the result is multiplier × max(sums) / frames, rounded once: find_max_value of that scaled
//   plane (0 for no sums).
// out must hold 2 × sums.size() bytes. Other values of a sum never wrap: NaN and anything at
// or below zero store 0, anything at or above 65535 × frames / multiplier stores 65535.
// Allocates nothing; any length. Runs the fastest of the variants below that this processor
// has, chosen at the first call.
double scale_sums_to_be16(std::span<const double> sums, int multiplier, int frames,
                          std::span<std::uint8_t> out);

// The variants, each callable by name; all give the same bytes and maximum.
double scale_sums_to_be16_portable(std::span<const double> sums, int multiplier, int frames,
                                   std::span<std::uint8_t> out);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define CAMAVG_EXACT_SCALE_X86 1
// Needs AVX2 and FMA.
double scale_sums_to_be16_avx2(std::span<const double> sums, int multiplier, int frames,
                               std::span<std::uint8_t> out);
// Needs AVX-512F.
double scale_sums_to_be16_avx512(std::span<const double> sums, int multiplier, int frames,
                                 std::span<std::uint8_t> out);
#endif

using scale_sums_kernel = double (*)(std::span<const double>, int, int, std::span<std::uint8_t>);

struct ScaleSumsVariant {
    const char* name;
    const char* needs;  // the instruction sets it needs, as a test or bench names them
    bool (*available)();
    scale_sums_kernel kernel;
};

// Every variant built in, the portable one first.
std::span<const ScaleSumsVariant> scale_sums_variants();
