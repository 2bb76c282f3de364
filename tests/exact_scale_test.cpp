// The exact scale against the floor of the exact rational, computed in integers, and against
// scaling the plane with scale_image and packing it with pack_samples_be16, byte for byte.
#include "exact_scale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classic_frame.h"
#include "frame_accumulator.h"
#include "png_export.h"

// A variant as test names show it.
void PrintTo(const ScaleSumsVariant& variant, std::ostream* out) {
    *out << variant.name;
}

namespace {

constexpr std::uint64_t LARGEST_SAMPLE = 65535;
constexpr int MOST_FRAMES = std::numeric_limits<std::int32_t>::max();
// Every numerator m·s of the kernel's range, and every (q + 1)·N next to it, fits 64 bits.
static_assert(256 * LARGEST_SAMPLE * MOST_FRAMES < (std::uint64_t{1} << 56));

// Unoptimised builds (debug, the sanitizers) run each family on a sample of itself, so that they
// take seconds: every 61st sum of the table of means of up to 64 frames (61 is a prime above 64,
// so every remainder modulo N still occurs) and every 16th group. Optimised builds run them
// whole.
#ifdef __OPTIMIZE__
constexpr std::uint64_t TABLE_STRIDE = 1;
constexpr std::uint64_t OTHER_MULTIPLIER_STRIDE = 61;
constexpr std::size_t GROUP_STRIDE = 1;
#else
constexpr std::uint64_t TABLE_STRIDE = 61;
constexpr std::uint64_t OTHER_MULTIPLIER_STRIDE = 1009;
constexpr std::size_t GROUP_STRIDE = 16;
#endif

// floor(m·s/N), clamped to 65535: the sample the image must store.
std::uint16_t exact_sample(std::uint64_t m, std::uint64_t n, std::uint64_t sum) {
    return static_cast<std::uint16_t>(std::min(m * sum / n, LARGEST_SAMPLE));
}

// floor(m·s/N) for s = first, first + stride, ...: quotient and remainder stepped in integers,
// with no division per sample.
class QuotientWalk {
  public:
    QuotientWalk(std::uint64_t m, std::uint64_t n, std::uint64_t first, std::uint64_t stride)
        : n_(n),
          quotient_(m * first / n),
          remainder_(m * first % n),
          step_quotient_(m * stride / n),
          step_remainder_(m * stride % n) {}

    std::uint16_t next() {
        const auto sample = static_cast<std::uint16_t>(std::min(quotient_, LARGEST_SAMPLE));
        quotient_ += step_quotient_;
        remainder_ += step_remainder_;
        if (remainder_ >= n_) {
            remainder_ -= n_;
            ++quotient_;
        }
        return sample;
    }

  private:
    std::uint64_t n_, quotient_, remainder_, step_quotient_, step_remainder_;
};

std::uint16_t stored(const std::vector<std::uint8_t>& bytes, std::size_t k) {
    return static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
}

void put_sample(std::vector<std::uint8_t>& bytes, std::size_t k, std::uint16_t v) {
    bytes[2 * k] = static_cast<std::uint8_t>(v >> 8);
    bytes[2 * k + 1] = static_cast<std::uint8_t>(v & 0xFF);
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The first sample where got and want differ, with what it should have been.
std::string first_difference(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& want, const double* sums,
                             std::size_t count, int m, int n) {
    for (std::size_t k = 0; k < count; ++k) {
        if (stored(got, k) != stored(want, k)) {
            return "m = " + std::to_string(m) + ", N = " + std::to_string(n) +
                   ", sum = " + std::to_string(sums[k]) + ": stored " +
                   std::to_string(stored(got, k)) + ", wanted " + std::to_string(stored(want, k));
        }
    }
    return "no difference";
}

// Sums that share one multiplier and frame count.
struct Group {
    int m;
    int n;
    std::vector<double> sums;
};

const int MULTIPLIERS[] = {1, 2, 4, 8, 16, 32, 64, 128, 256};

// Groups of sums drawn uniformly over their range, for frame counts uniform in their logarithm
// and any multiplier.
std::vector<Group> random_groups(int groups, int sums_each, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> log_frames(0.0, std::log2(MOST_FRAMES));
    std::vector<Group> out;
    for (int group = 0; group < groups; ++group) {
        const int n = static_cast<int>(std::min<double>(std::exp2(log_frames(rng)), MOST_FRAMES));
        Group g{MULTIPLIERS[rng() % std::size(MULTIPLIERS)], n, {}};
        std::uniform_int_distribution<std::uint64_t> sum(0, LARGEST_SAMPLE * n);
        for (int i = 0; i < sums_each; ++i) g.sums.push_back(static_cast<double>(sum(rng)));
        out.push_back(std::move(g));
    }
    return out;
}

// Sums whose numerator m·s lies closest to j·N/2 from both sides, for the 2m values of j from
// j0: whole-number means (j even), where one rounding error moves the floor by one, and means
// next to a rounding midpoint (j odd), where rounding to nearest instead of truncating gives the
// next sample. 2m·s - j·N is -e for s = floor(j·N/2m) and 2m - e for the next sum.
void add_sums_next_to_means(Group& g, std::uint64_t j0) {
    const std::uint64_t twice_m = 2 * static_cast<std::uint64_t>(g.m);
    const std::uint64_t n = static_cast<std::uint64_t>(g.n);
    const std::uint64_t top = LARGEST_SAMPLE * n;
    for (std::uint64_t j = j0; j < j0 + twice_m; ++j) {
        const std::uint64_t below = j * n / twice_m;
        const std::uint64_t e = j * n - below * twice_m;
        if (e > 3 && twice_m - e > 3) continue;
        for (const std::uint64_t s : {below, below + 1}) {
            if (s <= top) g.sums.push_back(static_cast<double>(s));
        }
    }
}

// Frame counts from first downwards whose reciprocal RN(1/N) lies furthest above 1/N: with them
// m·s/N just below a whole number can round up to it, the case that the downward correction
// is for (only for quotients above 2^21, so with N above 2^27).
std::vector<int> frame_counts_rounding_up(int first, int count) {
    std::vector<int> out;
    for (int n = first; static_cast<int>(out.size()) < count; --n) {
        if (std::fma(1.0 / n, n, -1.0) >= 0x1.8p-54) out.push_back(n);
    }
    return out;
}

// Sums next to whole and half means for frame counts small, large and near 2^31 - 1, every
// multiplier, and quotients near 0, the 12-bit full scale, the clamp at 65535, the top of the
// range and at random; then groups drawn at random.
const std::vector<Group>& awkward_groups() {
    static const std::vector<Group> groups = [] {
        std::vector<Group> out;
        std::mt19937_64 rng(24);
        std::vector<int> frame_counts = {1,          2,
                                         3,          7,
                                         49,         64,
                                         65,         255,
                                         256,        257,
                                         4095,       65535,
                                         65536,      65537,
                                         1 << 20,    3 << 20,
                                         1000003,    (1 << 30) - 1,
                                         1 << 30,    (1 << 30) + 1,
                                         2147483629, 2147483646,
                                         MOST_FRAMES};
        for (const int first : {MOST_FRAMES, 1 << 30, 1 << 28}) {
            for (const int n : frame_counts_rounding_up(first, 4)) frame_counts.push_back(n);
        }
        const std::uint64_t quotients[] = {0,       1,       15,      4095,     65519,
                                           65534,   65535,   65536,   1048560,  1 << 21,
                                           1 << 23, 1 << 24, 8000000, 16776960, 16777000};
        for (const int n : frame_counts) {
            for (const int m : MULTIPLIERS) {
                Group g{m, n, {}};
                for (const std::uint64_t k : quotients)
                    add_sums_next_to_means(g, 2 * k - 2 * (k > 0));
                for (int i = 0; i < 4; ++i)
                    add_sums_next_to_means(g, rng() % (2 * 256 * LARGEST_SAMPLE));
                g.sums.push_back(static_cast<double>(LARGEST_SAMPLE * n));  // the largest sum
                out.push_back(std::move(g));
            }
        }
        const std::vector<Group> drawn = random_groups(64, 4801, 25);
        out.insert(out.end(), drawn.begin(), drawn.end());
        return out;
    }();
    return groups;
}

class ExactScale : public ::testing::TestWithParam<ScaleSumsVariant> {
  protected:
    void SetUp() override {
        if (!GetParam().available()) {
            GTEST_SKIP() << "this processor lacks " << GetParam().needs << ": the "
                         << GetParam().name << " variant is not tested here";
        }
    }

    double scale(std::span<const double> sums, int m, int n, std::span<std::uint8_t> out) {
        return GetParam().kernel(sums, m, n, out);
    }
};

// Every sum of up to 64 frames with the 12-bit multiplier, and every 61st with each other
// multiplier (in optimised builds), in calls whose lengths leave a tail.
TEST_P(ExactScale, MeansOfUpTo64FramesAreTheExactFloor) {
    constexpr std::size_t CHUNK = 65531;
    std::vector<double> sums(CHUNK);
    std::vector<std::uint8_t> got(2 * CHUNK), want(2 * CHUNK);
    for (const int m : MULTIPLIERS) {
        const std::uint64_t stride = m == 16 ? TABLE_STRIDE : OTHER_MULTIPLIER_STRIDE;
        for (int n = 1; n <= 64; ++n) {
            const std::uint64_t top = LARGEST_SAMPLE * static_cast<std::uint64_t>(n);
            const std::uint64_t start = static_cast<std::uint64_t>(n) * 7 % stride;
            for (std::uint64_t first = start; first <= top; first += CHUNK * stride) {
                const std::size_t count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(CHUNK, (top - first) / stride + 1));
                QuotientWalk walk(m, n, first, stride);
                for (std::size_t k = 0; k < count; ++k) {
                    sums[k] = static_cast<double>(first + k * stride);
                    put_sample(want, k, walk.next());
                }
                const double largest = scale({sums.data(), count}, m, n, {got.data(), 2 * count});
                ASSERT_EQ(std::memcmp(got.data(), want.data(), 2 * count), 0)
                    << first_difference(got, want, sums.data(), count, m, n);
                ASSERT_TRUE(same_bits(largest, (m * sums[count - 1]) / n)) << m << " " << n;
            }
        }
    }
}

TEST_P(ExactScale, SumsNextToWholeAndHalfMeansAndAtRandomAreTheExactFloor) {
    std::vector<std::uint8_t> got, want;
    std::vector<Group> groups = awkward_groups();
    // and a million sums drawn at random, in groups of 61
    const std::vector<Group> drawn = random_groups((1 << 14) / GROUP_STRIDE, 61, 26);
    groups.insert(groups.end(), drawn.begin(), drawn.end());
    for (const Group& g : groups) {
        got.assign(2 * g.sums.size(), 0);
        want.assign(2 * g.sums.size(), 0);
        double largest_sum = 0.0;
        for (std::size_t k = 0; k < g.sums.size(); ++k) {
            put_sample(want, k, exact_sample(g.m, g.n, static_cast<std::uint64_t>(g.sums[k])));
            largest_sum = std::max(largest_sum, g.sums[k]);
        }
        const double largest = scale(g.sums, g.m, g.n, got);
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size()), 0)
            << first_difference(got, want, g.sums.data(), g.sums.size(), g.m, g.n);
        ASSERT_TRUE(same_bits(largest, (g.m * largest_sum) / g.n)) << g.m << " " << g.n;
    }
}

// Every length up to three blocks and some longer, from unaligned starts: each sample right,
// and not a byte written outside the output.
TEST_P(ExactScale, AnyLengthWritesItsOwnBytesAndNoOthers) {
    std::mt19937 rng(7);
    constexpr int N = 7;
    std::vector<double> sums(600);
    for (auto& s : sums) s = static_cast<double>(rng() % (LARGEST_SAMPLE * N + 1));
    constexpr std::uint8_t GUARD = 0xA5;
    std::vector<std::size_t> lengths;
    for (std::size_t len = 0; len <= 49; ++len) lengths.push_back(len);
    for (const std::size_t len : {63, 64, 65, 255, 256, 257, 511}) lengths.push_back(len);
    for (const std::size_t offset : {0, 1, 3}) {
        for (const std::size_t len : lengths) {
            std::vector<std::uint8_t> out(2 * len + 2 * 16 + 1, GUARD);
            const std::span<const double> in(sums.data() + offset, len);
            const double largest = scale(in, 16, N, {out.data() + 16 + offset % 2, 2 * len});
            double largest_sum = 0.0;
            for (std::size_t k = 0; k < len; ++k) {
                const auto sum = static_cast<std::uint64_t>(in[k]);
                const std::size_t at = 16 + offset % 2 + 2 * k;
                ASSERT_EQ(out[at] << 8 | out[at + 1], exact_sample(16, N, sum))
                    << "length " << len << ", offset " << offset << ", sample " << k;
                largest_sum = std::max(largest_sum, in[k]);
            }
            for (std::size_t b = 0; b < out.size(); ++b) {
                if (b < 16 + offset % 2 || b >= 16 + offset % 2 + 2 * len) {
                    ASSERT_EQ(out[b], GUARD) << "length " << len << ", offset " << offset
                                             << ": byte " << b << " written";
                }
            }
            ASSERT_TRUE(same_bits(largest, (16 * largest_sum) / N)) << len;  // 0 for none
        }
    }
}

// What pack_samples_be16 stores for the scaled value of each, whatever the lane it falls in;
// a NaN or an infinity never becomes the maximum of the valid sums beside it.
TEST_P(ExactScale, ValuesOutsideTheRangeOfSumsClampAndNeverWrap) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double sum;
        std::uint16_t stored;
    };
    const Case cases[] = {
        {nan, 0},
        {-0.0, 0},
        {-1.0, 0},
        {-3e9, 0},
        {-1e300, 0},
        {-inf, 0},
        {inf, 65535},
        {1e300, 65535},
        {3e9 * 9, 65535},
        {0x1p53, 65535},
        {0x1p62, 65535},
        {std::numeric_limits<double>::max(), 65535},
        {65535.0 * 3, 65535},
        {3.0, 16},
        {4095.0 * 3, 65520},
        {nan, 0},
    };
    for (std::size_t first = 0; first < std::size(cases); ++first) {
        // Each case in every position of a block: the cases rotated.
        std::vector<double> sums;
        for (std::size_t k = 0; k < std::size(cases); ++k)
            sums.push_back(cases[(first + k) % std::size(cases)].sum);
        std::vector<std::uint8_t> out(2 * sums.size());
        scale(sums, 16, 3, out);
        for (std::size_t k = 0; k < sums.size(); ++k)
            ASSERT_EQ(stored(out, k), cases[(first + k) % std::size(cases)].stored) << sums[k];
    }
    // The largest sum and a NaN in every pair of places, across whole blocks and the tail.
    std::vector<double> sums(37);
    std::vector<std::uint8_t> out(2 * sums.size());
    for (std::size_t largest = 0; largest < sums.size(); ++largest) {
        for (std::size_t at = 0; at < sums.size(); ++at) {
            if (at == largest) continue;
            std::fill(sums.begin(), sums.end(), 300.0);
            sums[largest] = 3000.0;
            sums[at] = nan;
            ASSERT_EQ(scale(sums, 16, 3, out), 16000.0) << largest << " " << at;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, ExactScale,
                         ::testing::ValuesIn(scale_sums_variants().begin(),
                                             scale_sums_variants().end()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the run's end stores today, through scale_image, pack_samples_be16 and find_max_value, is
// the exact floor and the maximum rounded once, on every sum of up to 64 frames with the 12-bit
// multiplier and on the groups above; and the kernel this processor runs gives the same bytes
// and maximum. (Every variant meets the exact floor on these sums in the tests above.)
TEST(ExactScaleAgainstScaling, SameBytesAndMaximumAsScaleImageThenPackSamples) {
    auto plane = std::make_unique<image_plane>();
    auto scaled = std::make_unique<image_plane>();
    std::vector<std::uint8_t> old_bytes(FRAME_BYTES), new_bytes(FRAME_BYTES), exact(FRAME_BYTES);
    auto compare = [&](int m, int n) {
        *scaled = *plane;
        scale_image(*scaled, *scaled, m, n);
        pack_samples_be16(*scaled, old_bytes.data());
        const double old_max = find_max_value(*scaled);
        ASSERT_EQ(std::memcmp(old_bytes.data(), exact.data(), FRAME_BYTES), 0)
            << "scale_image and pack_samples_be16: "
            << first_difference(old_bytes, exact, plane->data(), IMAGE_PIXELS, m, n);
        const double largest = *std::max_element(plane->begin(), plane->end());
        ASSERT_TRUE(same_bits(old_max, (m * largest) / n)) << m << " " << n;
        const double new_max = scale_sums_to_be16(*plane, m, n, new_bytes);
        ASSERT_EQ(std::memcmp(new_bytes.data(), old_bytes.data(), FRAME_BYTES), 0)
            << first_difference(new_bytes, old_bytes, plane->data(), IMAGE_PIXELS, m, n);
        ASSERT_TRUE(same_bits(new_max, old_max))
            << "m = " << m << ", N = " << n << ": " << new_max << " vs " << old_max;
    };
    for (int n = 1; n <= 64; ++n) {
        const std::uint64_t top = LARGEST_SAMPLE * static_cast<std::uint64_t>(n);
        const std::uint64_t step = IMAGE_PIXELS * TABLE_STRIDE;
        for (std::uint64_t first = n * 7 % TABLE_STRIDE; first <= top; first += step) {
            QuotientWalk walk(16, n, first, TABLE_STRIDE);
            for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
                const std::uint64_t sum = first + k * TABLE_STRIDE;
                (*plane)[k] =
                    static_cast<double>(std::min(sum, top));  // the last plane ends in top
                put_sample(exact, k, sum <= top ? walk.next() : exact_sample(16, n, top));
            }
            compare(16, n);
        }
    }
    std::mt19937 rng(5);
    std::vector<std::uint16_t> group_exact;
    for (std::size_t i = 0; i < awkward_groups().size(); i += GROUP_STRIDE) {
        const Group& g = awkward_groups()[i];
        group_exact.clear();
        for (const double sum : g.sums)
            group_exact.push_back(exact_sample(g.m, g.n, static_cast<std::uint64_t>(sum)));
        // The group's sums, repeated to fill the plane from a random start, so that the
        // largest lies anywhere.
        const std::size_t start = rng() % g.sums.size();
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            (*plane)[k] = g.sums[(start + k) % g.sums.size()];
            put_sample(exact, k, group_exact[(start + k) % g.sums.size()]);
        }
        compare(g.m, g.n);
    }
}

}  // namespace
