// The combine's methods, pixel by pixel on their edge cases, and over whole stores: every tiling,
// thread count and the spilled store give one result; the temporary file leaves nothing.
#include "combine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "frame_store.h"
#include "spill_file.h"
#include "temp_dir.h"

namespace {

CombineRequest request(const char* method) {
    CombineRequest r;
    std::string error;
    EXPECT_TRUE(parse_combine(method, r, error)) << method << ": " << error;
    return r;
}

// Each method's edge cases. Where everything at a pixel is rejected the value is the median
// of all its samples and every sample counts as rejected. Expected values with more than one
// pass are astropy's sigma_clip's (cenfunc "median", stdfunc "std" or "mad_std") on the same
// samples, but for thresholds of 0, which astropy takes for "not given".
TEST(CombinePixel, EdgeCases) {
    struct Case {
        const char* method;
        std::vector<std::uint16_t> samples;
        double value;
        std::uint32_t rejected;
        const char* what;
    };
    for (const Case& c : {
             // One sample.
             Case{"median", {7}, 7, 0, "N = 1"},
             Case{"sigma-clip", {7}, 7, 0, "N = 1"},
             Case{"sigma-clip-mad", {7}, 7, 0, "N = 1"},
             Case{"minmax:0:0", {7}, 7, 0, "N = 1, nothing dropped"},
             Case{"minmax:1:0", {7}, 7, 1, "N = 1, its only sample dropped: the median"},
             // Two samples.
             Case{"median", {4, 9}, 6.5, 0, "N = 2: the mean of the two, as numpy has it"},
             Case{"sigma-clip", {4, 9}, 6.5, 0, "N = 2: both one sigma off"},
             Case{"sigma-clip-mad", {9, 4}, 6.5, 0, "N = 2"},
             Case{"sigma-clip:0:0", {4, 9}, 6.5, 2, "N = 2, thresholds 0: all rejected"},
             Case{"minmax:1:0", {9, 4}, 9, 1, "N = 2, the lower dropped"},
             Case{"minmax:0:1", {9, 4}, 4, 1, "N = 2, the higher dropped"},
             Case{"minmax:1:1", {9, 4}, 6.5, 2, "N = 2, both dropped: the median"},
             // Every sample equal: no scale, and nothing lies beyond it.
             Case{"median", {5, 5, 5, 5}, 5, 0, "all equal"},
             Case{"sigma-clip", {5, 5, 5, 5}, 5, 0, "all equal"},
             Case{"sigma-clip:0:0", {5, 5, 5, 5}, 5, 0, "all equal, thresholds 0"},
             Case{"sigma-clip-mad:0:0", {5, 5, 5, 5}, 5, 0, "all equal, thresholds 0"},
             Case{"minmax:1:1", {5, 5, 5, 5}, 5, 2, "all equal"},
             Case{"minmax:2:2", {5, 5, 5, 5}, 5, 4, "all equal, all dropped"},
             // Thresholds of 0: only samples at the centre stay.
             Case{"sigma-clip:0:0", {3, 1, 2}, 2, 2, "odd N: the median stays"},
             Case{"sigma-clip:0:0:1", {3, 1, 2}, 2, 2, "odd N, one pass"},
             Case{"sigma-clip:0:0", {4, 1, 3, 2}, 2.5, 4, "even N: nothing at the centre"},
             // Odd and even counts.
             Case{"median", {3, 1, 2}, 2, 0, "odd N"},
             Case{"median", {4, 1, 3, 2}, 2.5, 0, "even N"},
             Case{"median", {1, 2, 2, 1}, 1.5, 0, "even N with ties"},
             Case{"minmax:1:1", {5, 5, 9, 1, 5}, 5, 2, "ties at the ends"},
             // Exactly on a bound: kept, however a float would round the bound.
             Case{"sigma-clip:1:1", {0, 2}, 1, 0, "one sigma off, threshold 1"},
             Case{"sigma-clip:0.999999:0.999999", {0, 2}, 1, 2, "just beyond"},
             Case{"sigma-clip:2.5:2.5", {0, 0, 0, 0, 3}, 0.6, 0, "3 = 2.5 x 1.2 above 0"},
             Case{"sigma-clip:3:2.499999", {0, 0, 0, 0, 3}, 0, 1, "just beyond the high one"},
             // Passes: each on what the last kept; astropy's results.
             Case{"sigma-clip:2:3",
                  {10, 10, 10, 10, 10, 10, 10, 10, 10, 0, 20},
                  10,
                  2,
                  "the low one in the first pass, the high one in the second"},
             Case{"sigma-clip:2:3:1",
                  {10, 10, 10, 10, 10, 10, 10, 10, 10, 0, 20},
                  11,
                  1,
                  "one pass only"},
             Case{"sigma-clip:1.6:1",
                  {1, 5, 6, 14, 15, 21, 24, 27, 27},
                  4,
                  6,
                  "1, rejected by the first pass, is inside the last bounds: kept again"},
             Case{"sigma-clip-mad", {1, 2, 3, 4, 100}, 2.5, 1, "the mad scale"},
             // The samples' whole range: the exact sums do not overflow.
             Case{"sigma-clip", {65535, 65535, 65535, 0}, 49151.25, 0, "16-bit extremes"},
             Case{"minmax:0:1", {65535, 65535, 65535, 65535, 0}, 49151.25, 1, "16-bit extremes"},
         }) {
        std::vector<std::uint16_t> samples = c.samples;
        const PixelCombine r = combine_pixel(request(c.method), samples.data(),
                                             static_cast<std::uint32_t>(samples.size()));
        EXPECT_EQ(r.value, c.value) << c.method << ": " << c.what;
        EXPECT_EQ(r.rejected, c.rejected) << c.method << ": " << c.what;
        EXPECT_EQ(r.kept + r.rejected == samples.size(), r.kept > 0 || r.rejected == samples.size())
            << c.method << ": " << c.what;
    }
}

// The spread of what was kept: numpy's std(ddof=1) of the same samples.
TEST(CombinePixel, KeptSamplesSpread) {
    std::vector<std::uint16_t> samples = {10, 12, 11, 13, 400};
    const PixelCombine r = combine_pixel(request("minmax:0:1"), samples.data(), 5);
    EXPECT_EQ(r.kept, 4u);
    EXPECT_DOUBLE_EQ(kept_sigma(r.kept, r.kept_sum, r.kept_squares), 1.2909944487358056);
    EXPECT_TRUE(std::isnan(kept_sigma(1, 7, 49)));
    EXPECT_TRUE(std::isnan(kept_sigma(0, 0, 0)));
}

TEST(CombineMethods, ParsedAndDescribedFromOneTable) {
    for (const CombineMethodEntry& m : combine_methods()) {
        CombineRequest r;
        std::string error;
        const bool needs_counts = m.method == CombineMethod::minmax;
        EXPECT_EQ(parse_combine(m.name, r, error), !needs_counts) << m.name << error;
    }
    struct Case {
        const char* text;
        const char* described;  // nullptr: refused
    };
    for (const Case& c : {
             Case{"sigma-clip", "sigma-clip:3:3:5"},
             Case{"sigma-clip:2.5:4", "sigma-clip:2.5:4:5"},
             Case{"sigma-clip-mad:0:1000:1", "sigma-clip-mad:0:1000:1"},
             Case{"sigma-clip:0.000001:3.1", "sigma-clip:0.000001:3.1:5"},
             Case{"minmax:0:65535", "minmax:0:65535"},
             Case{"median", "median"},
             Case{"sigma-clip:3", nullptr},
             Case{"sigma-clip:3:3:0", nullptr},
             Case{"sigma-clip:3:3:1001", nullptr},
             Case{"sigma-clip:-1:3", nullptr},
             Case{"sigma-clip:1000.000001:3", nullptr},
             Case{"sigma-clip:1.0000001:3", nullptr},
             Case{"sigma-clip:1.:3", nullptr},
             Case{"sigma-clip:.5:3", nullptr},
             Case{"sigma-clip:1e2:3", nullptr},
             Case{"minmax:1", nullptr},
             Case{"minmax:1:65536", nullptr},
             Case{"minmax:+1:1", nullptr},
             Case{"median:1", nullptr},
             Case{"mean:", nullptr},
             Case{"average", nullptr},
             Case{"", nullptr},
         }) {
        CombineRequest r;
        std::string error;
        const bool parsed = parse_combine(c.text, r, error);
        EXPECT_EQ(parsed, c.described != nullptr) << c.text << ": " << error;
        if (parsed) {
            EXPECT_EQ(describe_combine(r), c.described);
        } else {
            EXPECT_EQ(error.rfind(std::string("invalid value '") + c.text + "' for --combine", 0),
                      0u)
                << error;
        }
    }
}

// --- whole stores ---------------------------------------------------------------------------

constexpr int W = 37, H = 23;  // sizes no tile divides evenly
constexpr std::uint32_t FRAMES = 17;

// Noisy frames with outliers: a bright frame, hot samples, some at full scale.
std::vector<std::uint8_t> test_frames() {
    std::vector<std::uint8_t> data(2 * W * H * FRAMES);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 6.0);
    for (std::uint32_t f = 0; f < FRAMES; ++f) {
        for (int k = 0; k < W * H; ++k) {
            double v = 500 + 3 * k % 700 + noise(rng);
            if (f == 11) v += 300;
            if ((k * 7 + f) % 53 == 0) v += 2000;
            const auto s = static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 4095L));
            data[2 * (f * W * H + k)] = static_cast<std::uint8_t>(s >> 8);
            data[2 * (f * W * H + k) + 1] = static_cast<std::uint8_t>(s);
        }
    }
    return data;
}

void fill(FrameStore& store, const std::vector<std::uint8_t>& data) {
    for (std::uint32_t f = 0; f < FRAMES; ++f) {
        std::string error;
        ASSERT_TRUE(store.take(FrameView{data.data() + 2 * f * W * H, W, H}, error)) << error;
    }
}

CombineResult combined(const FrameStore& store, const CombineRequest& r, const CombineTiles& t) {
    CombineWants wants;
    wants.rejected = wants.spread = wants.saturation = true;
    CombineResult result;
    std::string error;
    EXPECT_EQ(combine_frames(store, W, H, r, wants, t, nullptr, result, error), CombineEnd::done)
        << error;
    return result;
}

void expect_same(const CombineResult& a, const CombineResult& b, const std::string& what) {
    EXPECT_TRUE(std::equal(a.value.samples().begin(), a.value.samples().end(),
                           b.value.samples().begin(), b.value.samples().end()))
        << what;
    EXPECT_EQ(a.rejected, b.rejected) << what;
    EXPECT_EQ(a.saturated, b.saturated) << what;
    EXPECT_EQ(a.rejected_samples, b.rejected_samples) << what;
    ASSERT_EQ(a.spread.size(), b.spread.size());
    for (std::size_t k = 0; k < a.spread.size(); ++k) {
        ASSERT_TRUE(a.spread[k] == b.spread[k] ||
                    (std::isnan(a.spread[k]) && std::isnan(b.spread[k])))
            << what << " at " << k;
    }
}

// Every tiling, thread count and budget, in memory or spilled, gives what each pixel's own
// samples give, gathered one by one.
TEST(CombineFrames, EveryTilingAndTheSpilledStoreGiveEachPixelsOwnResult) {
    const std::vector<std::uint8_t> data = test_frames();
    FrameStore memory(W * H, FRAMES);
    fill(memory, data);
    TempDir dir;
    std::string error;
    auto file = SpillFile::create(dir.path().string(), data.size(), error);
    ASSERT_TRUE(file) << error;
    FrameStore spilled(W * H, FRAMES, std::move(file));
    fill(spilled, data);
    ASSERT_TRUE(spilled.spilled());

    for (const char* method : {"median", "sigma-clip", "sigma-clip-mad:2:2.5:3", "minmax:2:3"}) {
        const CombineRequest r = request(method);
        CombineResult reference;
        reference.value = Plane<double>(W, H);
        reference.rejected.assign(W * H, 0);
        reference.saturated.assign(W * H, 0);
        reference.spread.assign(W * H, 0.0f);
        for (int k = 0; k < W * H; ++k) {
            std::vector<std::uint16_t> samples;
            for (std::uint32_t f = 0; f < FRAMES; ++f) {
                const std::uint8_t* p = data.data() + 2 * (f * W * H + k);
                samples.push_back(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
                reference.saturated[k] += samples.back() >= 4095;
            }
            const PixelCombine c = combine_pixel(r, samples.data(), FRAMES);
            reference.value[k] = c.value;
            reference.rejected[k] = static_cast<std::uint16_t>(c.rejected);
            reference.spread[k] =
                static_cast<float>(kept_sigma(c.kept, c.kept_sum, c.kept_squares));
            reference.rejected_samples += c.rejected;
        }
        EXPECT_EQ(reference.rejected_samples > 0, r.rejects()) << method;

        for (const unsigned threads : {1u, 3u, 8u}) {
            for (const std::uint64_t budget : {std::uint64_t{1} << 30, std::uint64_t{3000}}) {
                const auto what = std::string(method) + ", " + std::to_string(threads) +
                                  " threads, budget " + std::to_string(budget);
                expect_same(
                    combined(memory, r, plan_combine_tiles(W * H, FRAMES, false, budget, threads)),
                    reference, what + ", in memory");
                expect_same(
                    combined(spilled, r, plan_combine_tiles(W * H, FRAMES, true, budget, threads)),
                    reference, what + ", spilled");
            }
        }
        CombineTiles odd;
        odd.threads = 4;
        odd.read_pixels = 10;
        odd.compute_pixels = 3;
        expect_same(combined(spilled, r, odd), reference, std::string(method) + ", odd tiles");
    }
}

// The buffers of a spilled combine stay within its budget, at any size; a budget too small for
// one thread's least still leaves one thread working.
TEST(CombineFrames, SpilledBuffersStayWithinTheBudget) {
    struct Case {
        std::size_t pixels;
        std::uint32_t frames;
        std::uint64_t budget;
    };
    for (const Case& c : {Case{640 * 480, 101, 16u << 20}, Case{4000 * 3000, 65535, 1u << 20},
                          Case{10, 3, 1u << 20}, Case{2592 * 1944, 1000, 64u << 20}}) {
        const CombineTiles t = plan_combine_tiles(c.pixels, c.frames, true, c.budget, 16);
        EXPECT_GE(t.threads, 1u);
        EXPECT_GE(t.read_pixels, t.compute_pixels);
        EXPECT_EQ(t.read_pixels % t.compute_pixels, 0u);
        EXPECT_LE(t.buffer_bytes, std::max<std::uint64_t>(c.budget, 2 * 2 * c.frames))
            << c.pixels << " pixels, " << c.frames << " frames";
    }
}

TEST(CombineFrames, ASignalStopsTheCombine) {
    const std::vector<std::uint8_t> data = test_frames();
    FrameStore store(W * H, FRAMES);
    fill(store, data);
    CombineResult result;
    std::string error;
    EXPECT_EQ(combine_frames(
                  store, W, H, request("median"), CombineWants{},
                  plan_combine_tiles(W * H, FRAMES, false, 1 << 30, 2), [] { return true; }, result,
                  error),
              CombineEnd::cancelled);
}

TEST(FrameStore, RefusesFramesBeyondItsRoomOrOfAnotherSize) {
    const std::vector<std::uint8_t> frame(2 * W * H, 1);
    FrameStore store(W * H, 2);
    std::string error;
    EXPECT_FALSE(store.take(FrameView{frame.data(), W - 1, H}, error));
    EXPECT_EQ(error, "a frame of another size arrived");
    EXPECT_TRUE(store.take(FrameView{frame.data(), W, H}, error));
    EXPECT_TRUE(store.take(FrameView{frame.data(), W, H}, error));
    EXPECT_FALSE(store.take(FrameView{frame.data(), W, H}, error));
    EXPECT_EQ(error, "more frames arrived than the run asked for");
    EXPECT_EQ(store.frames(), 2u);
}

// Frames in a camera's own layout (GenICam Mono16 is little-endian, Mono8 a byte a sample)
// are kept as the big-endian words the combine reads, in memory and spilled alike.
TEST(FrameStore, KeepsEveryLayoutAsBigEndianWords) {
    constexpr int n = W * H;
    std::vector<std::uint8_t> be(2 * n), le(2 * n), bytes(n);
    for (int k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint16_t>(k * 41 % 256);
        be[2 * k] = static_cast<std::uint8_t>(v >> 8);
        be[2 * k + 1] = static_cast<std::uint8_t>(v);
        le[2 * k] = be[2 * k + 1];
        le[2 * k + 1] = be[2 * k];
        bytes[k] = static_cast<std::uint8_t>(v);
    }
    TempDir dir;
    std::string error;
    FrameStore memory(n, 3);
    FrameStore spilled(n, 3, SpillFile::create(dir.path().string(), 6 * n, error));
    for (FrameStore* store : {&memory, &spilled}) {
        ASSERT_TRUE(store->take(FrameView{be.data(), W, H, nullptr}, error)) << error;
        ASSERT_TRUE(store->take(FrameView{le.data(), W, H, find_pixel_format("Mono16")}, error))
            << error;
        ASSERT_TRUE(store->take(FrameView{bytes.data(), W, H, find_pixel_format("Mono8")}, error))
            << error;
        std::vector<std::uint8_t> back(6 * n);
        ASSERT_TRUE(store->read(0, n, back.data(), error)) << error;
        for (int f = 0; f < 3; ++f) {
            EXPECT_TRUE(std::equal(be.begin(), be.end(), back.begin() + 2 * n * f))
                << "frame " << f << (store->spilled() ? ", spilled" : "");
        }
    }
}

// The temporary file never shows in its folder, holds what was written, and a file the disk
// cannot hold is refused when it is made.
TEST(SpillFile, HoldsItsBytesAndNeverShowsInItsFolder) {
    TempDir dir;
    std::string error;
    {
        auto file = SpillFile::create(dir.path().string(), 1 << 20, error);
        ASSERT_TRUE(file) << error;
        std::vector<std::uint8_t> bytes(300000);
        for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 7);
        ASSERT_TRUE(file->write_at(700000, bytes.data(), bytes.size(), error)) << error;
        std::vector<std::uint8_t> back(bytes.size());
        ASSERT_TRUE(file->read_at(700000, back.data(), back.size(), error)) << error;
        EXPECT_EQ(back, bytes);
#ifndef _WIN32
        EXPECT_TRUE(file->unnamed());
        EXPECT_EQ(dir.listing(), "");
#endif
    }
    EXPECT_EQ(dir.listing(), "");
    EXPECT_FALSE(SpillFile::create(dir.path().string(), std::uint64_t{1} << 52, error));
    EXPECT_NE(error.find("no room for 4194304.0 GiB in a temporary file in '"), std::string::npos)
        << error;
    EXPECT_EQ(dir.listing(), "");
    EXPECT_FALSE(SpillFile::create((dir / "missing").string(), 1000, error));
    EXPECT_NE(error.find("cannot make a temporary file in '"), std::string::npos) << error;
}

}  // namespace
