// Speed of the per-frame path and the end of the run, each beside a memory-only kernel that
// moves the same bytes, so every figure reads as a ratio to this machine's own limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "combine.h"
#include "exact_scale.h"
#include "frame_accumulator.h"
#include "frame_moments.h"
#include "frame_store.h"
#include "frame_view.h"
#include "measurement_file.h"
#include "pixel_format.h"
#include "png_export.h"
#include "sim_camera.h"

namespace {

// The classic frame, and the sizes the per-frame kernels are measured at: 0.3, 5 and 12
// megapixels.
constexpr int IMAGE_WIDTH = 640;
constexpr int IMAGE_HEIGHT = 480;
constexpr std::size_t IMAGE_PIXELS = std::size_t{IMAGE_WIDTH} * IMAGE_HEIGHT;
constexpr std::size_t FRAME_BYTES = 2 * IMAGE_PIXELS;
constexpr std::size_t PLANE_BYTES = IMAGE_PIXELS * sizeof(double);

struct Size {
    int width, height;
    std::size_t pixels() const { return static_cast<std::size_t>(width) * height; }
};
constexpr Size SIZES[] = {{640, 480}, {2592, 1944}, {4000, 3000}};

void at_every_size(benchmark::internal::Benchmark* b) {
    for (const Size& s : SIZES) b->Args({s.width, s.height});
}

Size size_of(const benchmark::State& state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
}

// --- inputs ---------------------------------------------------------------------------

// Noisy 12-bit frames of big-endian samples, one per size.
const std::vector<std::uint8_t>& noisy_frame(std::size_t pixels = IMAGE_PIXELS) {
    static std::map<std::size_t, std::vector<std::uint8_t>> frames;
    auto& f = frames[pixels];
    if (f.empty()) {
        f.resize(2 * pixels);
        std::mt19937 rng(1);
        for (std::size_t k = 0; k < pixels; ++k) {
            const auto v = static_cast<std::uint16_t>(rng() & 0x0FFF);
            f[2 * k] = static_cast<std::uint8_t>(v >> 8);
            f[2 * k + 1] = static_cast<std::uint8_t>(v);
        }
    }
    return f;
}

// An averaged image as a run leaves it: a smooth scene with a little noise, times 16.
const std::vector<double>& averaged_image(std::size_t pixels = IMAGE_PIXELS) {
    static std::map<std::size_t, std::vector<double>> images;
    auto& p = images[pixels];
    if (p.empty()) {
        p.resize(pixels);
        std::mt19937 rng(2);
        std::normal_distribution<double> noise(0.0, 4.0);
        for (std::size_t k = 0; k < pixels; ++k) {
            const double r = static_cast<double>(k / IMAGE_WIDTH % IMAGE_HEIGHT);
            const double c = static_cast<double>(k % IMAGE_WIDTH);
            const double d = (r - 240.0) * (r - 240.0) + (c - 320.0) * (c - 320.0);
            p[k] = 16.0 * (100 + 1800 * std::exp(-d / 288.0) + noise(rng));
        }
    }
    return p;
}

const std::vector<double>& flat_image() {
    static const std::vector<double> image(IMAGE_PIXELS, 1600.0);
    return image;
}

std::string temp_png_path() {
    static const std::string dir = [] {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "camavg-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern;
    }();
    return dir + "/bench.png";
}

void bytes_per_frame(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Per pixel, so that the sizes compare: the time per pixel is the time per frame over these.
void pixels_per_frame(benchmark::State& state, std::size_t pixels) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

// --- FrameSum::add: a frame into the run's 32-bit sums --------------------------------

// Noisy 12-bit samples as GenICam's Mono12 lays them out: little-endian words.
const std::vector<std::uint8_t>& noisy_le16_frame(std::size_t pixels) {
    static std::map<std::size_t, std::vector<std::uint8_t>> frames;
    auto& f = frames[pixels];
    if (f.empty()) {
        f = noisy_frame(pixels);
        for (std::size_t k = 0; k < pixels; ++k) std::swap(f[2 * k], f[2 * k + 1]);
    }
    return f;
}

void frame_sum_add(benchmark::State& state, const PixelFormat* format) {
    const Size size = size_of(state);
    std::vector<double> sum(size.pixels());
    FrameSum frame_sum;
    frame_sum.start(sum, UINT64_MAX);
    const FrameView view{format == nullptr ? noisy_frame(size.pixels()).data()
                                           : noisy_le16_frame(size.pixels()).data(),
                         size.width, size.height, format};
    for (auto _ : state) {
        frame_sum.add(view, nullptr);
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, 2 * size.pixels() + 2 * size.pixels() * sizeof(std::uint32_t));
    pixels_per_frame(state, size.pixels());
}
BENCHMARK_CAPTURE(frame_sum_add, be16, nullptr)->Name("FrameSum::add")->Apply(at_every_size);
BENCHMARK_CAPTURE(frame_sum_add, le16, find_pixel_format("Mono12"))
    ->Name("FrameSum::add/Mono12")
    ->Apply(at_every_size);

// The memory-only kernels are built for the same instruction sets as the kernels they stand
// beside (kernel_variants.h: AVX2 and the baseline), so that a ratio measures the distance from
// the memory limit and not from a narrower vector unit; the exact scale's and the bandwidth
// rows' also for AVX-512.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__)
#define CAMAVG_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define CAMAVG_WIDEST_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define CAMAVG_VECTOR_CLONES
#define CAMAVG_WIDEST_CLONES
#endif

// Reads the frame and read-modify-writes the 32-bit sums, with no decoding.
CAMAVG_VECTOR_CLONES std::uint64_t touch_frame_and_sums(const std::uint8_t* raw, std::uint32_t* sum,
                                                        std::size_t pixels) {
    std::uint64_t seen = 0;
    for (std::size_t k = 0; k + 4 <= pixels; k += 4) {
        std::uint64_t word;
        std::memcpy(&word, raw + 2 * k, sizeof word);
        seen ^= word;
        sum[k] += 1;
        sum[k + 1] += 1;
        sum[k + 2] += 1;
        sum[k + 3] += 1;
    }
    return seen;
}

void frame_sum_memory_kernel(benchmark::State& state) {
    const Size size = size_of(state);
    std::vector<std::uint32_t> sum(size.pixels(), 0);
    const std::uint8_t* raw = noisy_frame(size.pixels()).data();
    for (auto _ : state) {
        benchmark::DoNotOptimize(touch_frame_and_sums(raw, sum.data(), size.pixels()));
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, 2 * size.pixels() + 2 * size.pixels() * sizeof(std::uint32_t));
    pixels_per_frame(state, size.pixels());
}
BENCHMARK(frame_sum_memory_kernel)->Name("FrameSum::add/memory-only")->Apply(at_every_size);

// --- scale_image + find_max_value -----------------------------------------------------

// The sums of a run of FRAMES frames of a smooth scene with photon noise, whole numbers as
// a run leaves them, width x height pixels.
constexpr int FRAMES = 16;

const std::vector<double>& frame_sums(int width, int height) {
    static std::map<std::pair<int, int>, std::vector<double>> made;
    auto& sums = made[{width, height}];
    if (sums.empty()) {
        sums.resize(static_cast<std::size_t>(width) * height);
        std::mt19937 rng(4);
        std::normal_distribution<double> noise(0.0, 4.0 * std::sqrt(FRAMES));
        const double spread = 288.0 * width * width / (640.0 * 640.0);
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < width; ++c) {
                const double d =
                    (r - height / 2.0) * (r - height / 2.0) + (c - width / 2.0) * (c - width / 2.0);
                const double mean = FRAMES * (100 + 1800 * std::exp(-d / spread));
                sums[static_cast<std::size_t>(r) * width + c] =
                    std::clamp(std::round(mean + noise(rng)), 0.0, FRAMES * 4095.0);
            }
        }
    }
    return sums;
}

// The run's end as it is: the sums scaled in place to 16 x the mean, then the maximum. The
// plane gets the same sums back before every iteration (not timed), so its values never drift.
void scale_and_max(benchmark::State& state) {
    const std::vector<double>& sums = frame_sums(IMAGE_WIDTH, IMAGE_HEIGHT);
    std::vector<double> plane(sums.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(sums.begin(), sums.end(), plane.begin());
        state.ResumeTiming();
        scale_image(plane, plane, 16.0, FRAMES);
        benchmark::DoNotOptimize(find_max_value(plane));
    }
    bytes_per_frame(state, 2 * PLANE_BYTES);
}
BENCHMARK(scale_and_max)->Name("scale_image+find_max_value");

// Reads and writes the plane: one addition per sample.
CAMAVG_VECTOR_CLONES void add_one(double* plane, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) plane[k] += 1.0;
}

void scale_and_max_memory_kernel(benchmark::State& state) {
    const std::vector<double>& sums = frame_sums(IMAGE_WIDTH, IMAGE_HEIGHT);
    std::vector<double> plane(sums.size());
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(sums.begin(), sums.end(), plane.begin());
        state.ResumeTiming();
        add_one(plane.data(), IMAGE_PIXELS);
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, 2 * PLANE_BYTES);
}
BENCHMARK(scale_and_max_memory_kernel)->Name("scale_image+find_max_value/memory-only");

// --- scale_sums_to_be16: the exact scale, packing and maximum in one pass ---------------

std::size_t pixels_of(const benchmark::State& state) {
    return size_of(state).pixels();
}

void exact_scale(benchmark::State& state, scale_sums_kernel kernel, bool (*available)()) {
    if (!available()) {
        state.SkipWithError("this processor lacks the instructions");
        return;
    }
    const std::vector<double>& sums =
        frame_sums(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint8_t> out(2 * sums.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(kernel(sums, 16, FRAMES, out));
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, pixels_of(state) * (sizeof(double) + 2));
}
BENCHMARK_CAPTURE(exact_scale, chosen, scale_sums_to_be16, [] { return true; })
    ->Name("scale_sums_to_be16")
    ->Apply(at_every_size);

// Reads the sums and writes two bytes per sample: the low 16 bits of each double's bit pattern.
// Built for AVX-512 as well, as the kernel is.
CAMAVG_WIDEST_CLONES void low_bits_of_sums(const double* sums, std::uint16_t* out,
                                           std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, &sums[k], sizeof bits);
        out[k] = static_cast<std::uint16_t>(bits);
    }
}

void exact_scale_memory_kernel(benchmark::State& state) {
    const std::vector<double>& sums =
        frame_sums(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint16_t> out(sums.size());
    for (auto _ : state) {
        low_bits_of_sums(sums.data(), out.data(), sums.size());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, pixels_of(state) * (sizeof(double) + 2));
}
BENCHMARK(exact_scale_memory_kernel)->Name("scale_sums_to_be16/memory-only")->Apply(at_every_size);

// The kernel and its memory-only reference in turns on the same sums, so that both meet the same
// memory: this machine's bandwidth drifts from one second to the next. The row's time is the
// kernel's; its counter vs_memory is the kernel's total time over the reference's.
void exact_scale_in_turns(benchmark::State& state) {
    const std::vector<double>& sums =
        frame_sums(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint8_t> out(2 * sums.size());
    std::vector<std::uint16_t> low_bits(sums.size());
    using clock = std::chrono::steady_clock;
    clock::duration kernel{}, memory{};
    for (auto _ : state) {
        const auto start = clock::now();
        benchmark::DoNotOptimize(scale_sums_to_be16(sums, 16, FRAMES, out));
        benchmark::ClobberMemory();
        const auto middle = clock::now();
        low_bits_of_sums(sums.data(), low_bits.data(), sums.size());
        benchmark::ClobberMemory();
        const auto end = clock::now();
        kernel += middle - start;
        memory += end - middle;
        state.SetIterationTime(std::chrono::duration<double>(middle - start).count());
    }
    state.counters["vs_memory"] = std::chrono::duration<double>(kernel).count() /
                                  std::chrono::duration<double>(memory).count();
    bytes_per_frame(state, pixels_of(state) * (sizeof(double) + 2));
}
BENCHMARK(exact_scale_in_turns)
    ->Name("scale_sums_to_be16/in turns with memory-only")
    ->UseManualTime()
    ->Apply(at_every_size);

// Each variant by name, where the processor has it.
const bool exact_scale_variants_registered = [] {
    for (const ScaleSumsVariant& v : scale_sums_variants()) {
        benchmark::RegisterBenchmark((std::string("scale_sums_to_be16/") + v.name).c_str(),
                                     exact_scale, v.kernel, v.available)
            ->Apply(at_every_size);
    }
    return true;
}();

// --- the machine's memory bandwidth ---------------------------------------------------

// Reading: the sums' bytes, folded into one word through four independent chains.
CAMAVG_WIDEST_CLONES std::uint64_t fold_words(const std::uint64_t* words, std::size_t count) {
    std::uint64_t seen[4] = {};
    for (std::size_t k = 0; k + 4 <= count; k += 4) {
        for (std::size_t j = 0; j < 4; ++j) seen[j] ^= words[k + j];
    }
    return seen[0] ^ seen[1] ^ seen[2] ^ seen[3];
}

void read_bandwidth(benchmark::State& state) {
    const std::vector<double>& sums =
        frame_sums(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<std::uint64_t> words(sums.size());
    std::memcpy(words.data(), sums.data(), sums.size() * sizeof(double));
    for (auto _ : state) benchmark::DoNotOptimize(fold_words(words.data(), words.size()));
    bytes_per_frame(state, pixels_of(state) * sizeof(double));
}
BENCHMARK(read_bandwidth)->Name("memory bandwidth/read 8 bytes per pixel")->Apply(at_every_size);

// Writing: two bytes per pixel, as the packed image.
CAMAVG_WIDEST_CLONES void fill_words(std::uint16_t* out, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::uint16_t>(k);
}

void write_bandwidth(benchmark::State& state) {
    std::vector<std::uint16_t> out(pixels_of(state));
    for (auto _ : state) {
        fill_words(out.data(), out.size());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, pixels_of(state) * 2);
}
BENCHMARK(write_bandwidth)->Name("memory bandwidth/write 2 bytes per pixel")->Apply(at_every_size);

// --- pack_samples_be16 ----------------------------------------------------------------

void pack(benchmark::State& state) {
    const Size size = size_of(state);
    const std::vector<double>& image = averaged_image(size.pixels());
    std::vector<std::uint8_t> out(2 * size.pixels());
    for (auto _ : state) {
        pack_samples_be16(image, out.data());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, size.pixels() * sizeof(double) + 2 * size.pixels());
    pixels_per_frame(state, size.pixels());
}
BENCHMARK(pack)->Name("pack_samples_be16")->Apply(at_every_size);

// Reads the plane and writes the packed bytes: the low 16 bits of each double's bit pattern.
CAMAVG_VECTOR_CLONES void low_bits_of_plane(const double* plane, std::uint16_t* out,
                                            std::size_t pixels) {
    for (std::size_t k = 0; k < pixels; ++k) {
        std::uint64_t bits;
        std::memcpy(&bits, &plane[k], sizeof bits);
        out[k] = static_cast<std::uint16_t>(bits);
    }
}

void pack_memory_kernel(benchmark::State& state) {
    const Size size = size_of(state);
    const std::vector<double>& plane = averaged_image(size.pixels());
    std::vector<std::uint16_t> out(size.pixels());
    benchmark::DoNotOptimize(out.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(plane.data());
        low_bits_of_plane(plane.data(), out.data(), size.pixels());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, size.pixels() * sizeof(double) + 2 * size.pixels());
    pixels_per_frame(state, size.pixels());
}
BENCHMARK(pack_memory_kernel)->Name("pack_samples_be16/memory-only")->Apply(at_every_size);

// --- save_image_png against bare libpng ------------------------------------------------

void save_png(benchmark::State& state, const std::vector<double>& image) {
    const std::string path = temp_png_path();
    for (auto _ : state) save_image_png(image, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK_CAPTURE(save_png, noisy, averaged_image())
    ->Name("save_image_png/noisy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_png, flat, flat_image())
    ->Name("save_image_png/flat")
    ->Unit(benchmark::kMillisecond);

// The same image through the shortest libpng sequence with its defaults.
void bare_libpng(benchmark::State& state, const std::vector<double>& image) {
    static std::uint8_t packed[FRAME_BYTES];
    pack_samples_be16(image, packed);
    png_bytep rows[IMAGE_HEIGHT];
    for (int r = 0; r < IMAGE_HEIGHT; ++r) rows[r] = packed + r * IMAGE_WIDTH * 2;
    const std::string path = temp_png_path();
    for (auto _ : state) {
        pack_samples_be16(image, packed);
        FILE* file = std::fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        if (setjmp(png_jmpbuf(png))) std::abort();
        png_init_io(png, file);
        png_set_IHDR(png, info, IMAGE_WIDTH, IMAGE_HEIGHT, 16, PNG_COLOR_TYPE_GRAY,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_write_image(png, rows);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK_CAPTURE(bare_libpng, noisy, averaged_image())
    ->Name("save_image_png/noisy/bare-libpng")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bare_libpng, flat, flat_image())
    ->Name("save_image_png/flat/bare-libpng")
    ->Unit(benchmark::kMillisecond);

// --- a 12-megapixel PNG: on every core, and libpng's own single-threaded writer ----------

// A run's image at 12 MP as the run packs it: the smooth scene's sums with photon noise.
const std::vector<std::uint8_t>& packed_12mp() {
    static const std::vector<std::uint8_t> packed = [] {
        const Size big = SIZES[2];
        const std::vector<double>& sums = frame_sums(big.width, big.height);
        std::vector<std::uint8_t> out(2 * sums.size());
        scale_sums_to_be16(sums, 16, FRAMES, out);
        return out;
    }();
    return packed;
}

// The whole write, as a run makes it (the new file synced, moved into place, its folder
// synced), through one encoder kept from file to file; threads 1 is libpng's own writer. The
// counter file_bytes is the file's size.
void save_png_12mp(benchmark::State& state, unsigned threads, int level) {
    const Size big = SIZES[2];
    const std::vector<std::uint8_t>& packed = packed_12mp();
    const std::string path = temp_png_path();
    PngEncoder encoder(threads);
    for (auto _ : state) {
        if (!encoder.write(path.c_str(), packed.data(), big.width, big.height, level).stored()) {
            state.SkipWithError("the file could not be written");
            return;
        }
    }
    state.counters["file_bytes"] =
        static_cast<double>(std::filesystem::file_size(std::filesystem::path(path)));
    bytes_per_frame(state, packed.size());
}
BENCHMARK_CAPTURE(save_png_12mp, blocks, 0, -1)
    ->Name("save_image_png/12MP")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_png_12mp, libpng, 1, -1)
    ->Name("save_image_png/12MP/single-threaded libpng")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The EMVA 1288 capture's level.
BENCHMARK_CAPTURE(save_png_12mp, blocks level 1, 0, 1)
    ->Name("save_image_png/12MP/level 1")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_png_12mp, libpng level 1, 1, 1)
    ->Name("save_image_png/12MP/level 1/single-threaded libpng")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- per-pixel moments ---------------------------------------------------------------

// Samples of up to 15 bits: the frame read, and the 32-bit sums and squares each read and
// written (the saturation counts only in runs of pixels that reach full scale: a few in the
// bench's noisy frame).
std::size_t moment_bytes(std::size_t pixels) {
    return 2 * pixels + 2 * (2 * pixels * 4);
}

void moments_add(benchmark::State& state) {
    const Size size = size_of(state);
    FrameMoments moments;
    moments.start(size.pixels(), 4095);
    const std::uint8_t* raw = noisy_frame(size.pixels()).data();
    for (auto _ : state) {
        moments.add(raw);
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, moment_bytes(size.pixels()));
    pixels_per_frame(state, size.pixels());
}
BENCHMARK(moments_add)->Name("FrameMoments::add")->Apply(at_every_size);

// Reads the frame and read-modify-writes the two 32-bit arrays the moments move per frame,
// with no decoding or arithmetic worth the name.
CAMAVG_VECTOR_CLONES void touch_moments(const std::uint8_t* raw, std::uint32_t* a, std::uint32_t* b,
                                        std::size_t pixels) {
    for (std::size_t k = 0; k < pixels; ++k) {
        const std::uint8_t x = raw[2 * k];
        a[k] += x;
        b[k] += 1;
    }
}

void moments_memory_kernel(benchmark::State& state) {
    const Size size = size_of(state);
    std::vector<std::uint32_t> a(size.pixels()), b(size.pixels());
    const std::uint8_t* raw = noisy_frame(size.pixels()).data();
    for (auto _ : state) {
        touch_moments(raw, a.data(), b.data(), size.pixels());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, moment_bytes(size.pixels()));
    pixels_per_frame(state, size.pixels());
}
BENCHMARK(moments_memory_kernel)->Name("FrameMoments::add/memory-only")->Apply(at_every_size);

// --- measurement files against a bare write --------------------------------------------

Measurement bench_metadata() {
    Measurement m;
    m.content = "mean";
    m.unit = "counts";
    m.date_obs = "2026-12-31T00:00:00.000";
    m.exposure_s = 0.001;
    m.software = "camavg bench";
    return m;
}

void write_float(benchmark::State& state, FileFormat format, const char* name) {
    static std::vector<float> samples(IMAGE_PIXELS);
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k)
        samples[k] = static_cast<float>(averaged_image()[k] / 16);
    const std::string path = std::filesystem::path(temp_png_path()).replace_filename(name).string();
    const Measurement m = bench_metadata();
    for (auto _ : state) write_measurement(path, format, samples, m);
    bytes_per_frame(state, IMAGE_PIXELS * 4);
}
BENCHMARK_CAPTURE(write_float, tiff, FileFormat::tiff, "bench.tif")
    ->Name("write_measurement/tiff")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_float, fits, FileFormat::fits, "bench.fits")
    ->Name("write_measurement/fits")
    ->Unit(benchmark::kMillisecond);

// The same number of bytes written to a new file and synced, and its folder synced, as the
// stored file is: the limit any writer of this file with the same durability has.
void bare_write(benchmark::State& state) {
    static std::vector<char> bytes(IMAGE_PIXELS * 4, 1);
    const std::filesystem::path file =
        std::filesystem::path(temp_png_path()).replace_filename("bare.raw");
    const std::string path = file.string();
    const std::string folder = file.parent_path().string();
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
            fsync(fd) != 0 || close(fd) != 0) {
            std::abort();
        }
        const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (folder_fd < 0 || fsync(folder_fd) != 0 || close(folder_fd) != 0) std::abort();
    }
    bytes_per_frame(state, IMAGE_PIXELS * 4);
}
BENCHMARK(bare_write)->Name("write_measurement/bare-write")->Unit(benchmark::kMillisecond);

// --- the simulated camera -------------------------------------------------------------

void sim_default_scene(benchmark::State& state) {
    sim::SimCamera cam;
    cam.find();
    cam.select(0);
    cam.open();
    cam.configure(FormatRequest{});
    cam.set_exposure_us(20);
    cam.start();
    cam.next_frame();  // prepares the scene for this exposure
    for (auto _ : state) {
        cam.next_frame();
        benchmark::DoNotOptimize(cam.frame().data[0]);
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(sim_default_scene)->Name("sim camera default-scene frame")->Unit(benchmark::kMillisecond);

// --- loading a frame file ---------------------------------------------------------------

// A scenario with a 256-frame file (157 MB) in a temporary folder, written once.
constexpr int FILE_FRAMES = 256;

const std::filesystem::path& frame_file_scenario() {
    static const std::filesystem::path path = [] {
        const auto folder = std::filesystem::temp_directory_path() / "camavg-bench-frames";
        std::filesystem::create_directories(folder);
        std::vector<char> frames(FILE_FRAMES * FRAME_BYTES);
        std::mt19937 noise(3);
        for (auto& b : frames) b = static_cast<char>(noise());
        std::FILE* f = std::fopen((folder / "frames.raw").c_str(), "wb");
        std::fwrite(frames.data(), 1, frames.size(), f);
        std::fclose(f);
        f = std::fopen((folder / "run.scenario").c_str(), "w");
        std::fputs("frame.file = frames.raw\n", f);
        std::fclose(f);
        return folder / "run.scenario";
    }();
    return path;
}

void load_frame_file(benchmark::State& state) {
    frame_file_scenario();  // written before the timing starts
    for (auto _ : state) {
        sim::Scenario scenario;
        std::string error;
        if (!sim::load_scenario(frame_file_scenario(), scenario, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(scenario.frame_file_data.data());
    }
    bytes_per_frame(state, FILE_FRAMES * FRAME_BYTES);
}
BENCHMARK(load_frame_file)->Name("load frame file, 256 frames")->Unit(benchmark::kMillisecond);

// The limits, from the page cache: numpy's way (fresh memory advised as huge pages, then one
// read), and mapping the file itself with every page faulted in at once (no copy at all,
// though a mapped file's read error would be a signal, not a message).
void bare_read_frame_file(benchmark::State& state) {
    const auto path = frame_file_scenario().parent_path() / "frames.raw";
    const std::size_t bytes = FILE_FRAMES * FRAME_BYTES;
    for (auto _ : state) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        madvise(p, bytes, MADV_HUGEPAGE);
        const int fd = open(path.c_str(), O_RDONLY);
        std::size_t have = 0;
        while (have < bytes) {
            const ssize_t n = read(fd, static_cast<char*>(p) + have, bytes - have);
            if (n <= 0) std::abort();
            have += static_cast<std::size_t>(n);
        }
        close(fd);
        benchmark::DoNotOptimize(p);
        munmap(p, bytes);
    }
    bytes_per_frame(state, bytes);
}
BENCHMARK(bare_read_frame_file)
    ->Name("load frame file, 256 frames/bare read into huge pages")
    ->Unit(benchmark::kMillisecond);

void mapped_frame_file(benchmark::State& state) {
    const auto path = frame_file_scenario().parent_path() / "frames.raw";
    const std::size_t bytes = FILE_FRAMES * FRAME_BYTES;
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        void* p = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        close(fd);
        benchmark::DoNotOptimize(p);
        munmap(p, bytes);
    }
    bytes_per_frame(state, bytes);
}
BENCHMARK(mapped_frame_file)
    ->Name("load frame file, 256 frames/mmap MAP_POPULATE")
    ->Unit(benchmark::kMillisecond);

// --- combining kept frames -----------------------------------------------------------------

// 101 frames of 640 x 480: a scene with 12-bit noise, hot pixels in some frames and one frame
// brighter than the rest, as the combines are made for.
constexpr std::uint32_t COMBINE_FRAMES = 101;

const std::vector<std::uint8_t>& combine_input() {
    static const std::vector<std::uint8_t> frames = [] {
        std::vector<std::uint8_t> f(COMBINE_FRAMES * FRAME_BYTES);
        std::mt19937 rng(26);
        std::normal_distribution<double> noise(0.0, 8.0);
        for (std::uint32_t i = 0; i < COMBINE_FRAMES; ++i) {
            for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
                double v =
                    300 + 1500.0 * static_cast<double>(k % IMAGE_WIDTH) / IMAGE_WIDTH + noise(rng);
                if (i == 73) v += 600;
                if (k % 997 == i % 7) v += 1200;
                const auto s = static_cast<std::uint16_t>(std::clamp(std::lround(v), 0L, 4095L));
                f[i * FRAME_BYTES + 2 * k] = static_cast<std::uint8_t>(s >> 8);
                f[i * FRAME_BYTES + 2 * k + 1] = static_cast<std::uint8_t>(s);
            }
        }
        return f;
    }();
    return frames;
}

void fill(FrameStore& store) {
    store.rewind();
    const std::uint8_t* data = combine_input().data();
    for (std::uint32_t i = 0; i < COMBINE_FRAMES; ++i) {
        std::string error;
        if (!store.take(FrameView{data + i * FRAME_BYTES, IMAGE_WIDTH, IMAGE_HEIGHT}, error))
            std::abort();
    }
}

FrameStore& memory_store() {
    static FrameStore store(IMAGE_PIXELS, COMBINE_FRAMES);
    if (store.frames() == 0) fill(store);
    return store;
}

FrameStore& spilled_store() {
    static FrameStore store = [] {
        std::string error;
        auto file = SpillFile::create(std::filesystem::path(temp_png_path()).parent_path().string(),
                                      COMBINE_FRAMES * FRAME_BYTES, error);
        if (!file) std::abort();
        return FrameStore(IMAGE_PIXELS, COMBINE_FRAMES, std::move(file));
    }();
    if (store.frames() == 0) fill(store);
    return store;
}

unsigned cores() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// The spilled combine reads back within the memory a run would allow it: 16 MiB.
constexpr std::uint64_t SPILLED_BUDGET = std::uint64_t{16} << 20;

void combine(benchmark::State& state, const char* method, bool spilled) {
    CombineRequest request;
    std::string error;
    if (!parse_combine(method, request, error)) std::abort();
    const FrameStore& store = spilled ? spilled_store() : memory_store();
    const CombineTiles tiles = plan_combine_tiles(IMAGE_PIXELS, COMBINE_FRAMES, spilled,
                                                  spilled ? SPILLED_BUDGET : 1ull << 30, cores());
    CombineWants wants;
    wants.rejected = true;
    CombineResult result;
    for (auto _ : state) {
        if (combine_frames(store, IMAGE_WIDTH, IMAGE_HEIGHT, request, wants, tiles, nullptr, result,
                           error) != CombineEnd::done)
            std::abort();
        benchmark::DoNotOptimize(result.value.data());
    }
    bytes_per_frame(state, COMBINE_FRAMES * FRAME_BYTES);
}
BENCHMARK_CAPTURE(combine, median, "median", false)
    ->Name("combine/median")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(combine, sigma_clip, "sigma-clip", false)
    ->Name("combine/sigma-clip")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(combine, median_spilled, "median", true)
    ->Name("combine/median/spilled")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(combine, sigma_clip_spilled, "sigma-clip", true)
    ->Name("combine/sigma-clip/spilled")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same frames combined by astropy's ccdproc in a Python of its own, timed there.
void ccdproc(benchmark::State& state, const char* method) {
    const std::string path =
        std::filesystem::path(temp_png_path()).replace_filename("combine.raw").string();
    if (!std::filesystem::exists(path)) {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(combine_input().data(), 1, combine_input().size(), f);
        std::fclose(f);
    }
    // OpenBLAS settings some machines carry for old numpy builds only slow a current one.
    const std::string command = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 " +
                                std::string(CAMAVG_CCDPROC_SCRIPT) + " " + path + " " +
                                std::to_string(IMAGE_WIDTH) + " " + std::to_string(IMAGE_HEIGHT) +
                                " " + method + " 2>/dev/null";
    for (auto _ : state) {
        std::FILE* python = popen(command.c_str(), "r");
        double seconds = -1;
        if (python == nullptr || std::fscanf(python, "%lf", &seconds) != 1) seconds = -1;
        if (python != nullptr) pclose(python);
        if (seconds < 0) {
            state.SkipWithError(
                "ccdproc did not run (python3-ccdproc is installed by scripts/bench)");
            break;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK_CAPTURE(ccdproc, median, "median")
    ->Name("combine/median/ccdproc")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ccdproc, sigma_clip, "sigma-clip")
    ->Name("combine/sigma-clip/ccdproc")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One frame taken by a store in memory, the store cycling through its 101 frames' room.
void store_take(benchmark::State& state) {
    FrameStore store(IMAGE_PIXELS, COMBINE_FRAMES);
    const std::uint8_t* data = combine_input().data();
    std::uint32_t i = 0;
    std::string error;
    for (auto _ : state) {
        if (store.frames() == COMBINE_FRAMES) store.rewind();
        if (!store.take(
                FrameView{data + (i % COMBINE_FRAMES) * FRAME_BYTES, IMAGE_WIDTH, IMAGE_HEIGHT},
                error))
            std::abort();
        ++i;
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(store_take)->Name("FrameStore::take");

// The same frames copied by memcpy into the same room, already touched.
void store_memcpy(benchmark::State& state) {
    std::vector<std::uint8_t> room(COMBINE_FRAMES * FRAME_BYTES, 0);
    const std::uint8_t* data = combine_input().data();
    std::uint32_t i = 0;
    for (auto _ : state) {
        const std::uint32_t slot = i % COMBINE_FRAMES;
        std::memcpy(room.data() + slot * FRAME_BYTES, data + slot * FRAME_BYTES, FRAME_BYTES);
        ++i;
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(store_memcpy)->Name("FrameStore::take/memcpy");

// A store whose frames go to the temporary file: a write into the page cache.
void store_take_spilled(benchmark::State& state) {
    std::string error;
    auto file = SpillFile::create(std::filesystem::path(temp_png_path()).parent_path().string(),
                                  COMBINE_FRAMES * FRAME_BYTES, error);
    if (!file) std::abort();
    FrameStore store(IMAGE_PIXELS, COMBINE_FRAMES, std::move(file));
    const std::uint8_t* data = combine_input().data();
    std::uint32_t i = 0;
    for (auto _ : state) {
        if (store.frames() == COMBINE_FRAMES) store.rewind();
        if (!store.take(
                FrameView{data + (i % COMBINE_FRAMES) * FRAME_BYTES, IMAGE_WIDTH, IMAGE_HEIGHT},
                error))
            std::abort();
        ++i;
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(store_take_spilled)->Name("FrameStore::take/spilled");

// --- the whole run ----------------------------------------------------------------------

struct WholeRun {
    double seconds;
    long peak_rss_kib;
};

// Runs camavg on a flat scenario with the given frame count, in a temporary folder; a
// sensor of its own size where given, its whole sensor taken; more arguments where given.
WholeRun run_camavg(int frames, Size sensor = {IMAGE_WIDTH, IMAGE_HEIGHT},
                    const std::vector<std::string>& extra = {}) {
    const std::filesystem::path dir = std::filesystem::path(temp_png_path()).parent_path();
    {
        FILE* scenario = std::fopen((dir / "flat.scenario").c_str(), "w");
        std::fprintf(scenario, "frame.value = 1000\nsensor.width = %d\nsensor.height = %d\n",
                     sensor.width, sensor.height);
        std::fclose(scenario);
    }
    const std::string n = std::to_string(frames);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0 || !std::freopen("/dev/null", "w", stdout) ||
            !std::freopen("/dev/null", "w", stderr)) {
            _exit(127);
        }
        unsetenv("CAMAVG_TRACE");
        std::vector<std::string> args = {CAMAVG_EXE,      "--camera", "sim", "--scenario",
                                         "flat.scenario", "-n",       n,     "-o",
                                         "run.png",       "--roi",    "full"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(CAMAVG_EXE, argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return {seconds, usage.ru_maxrss};
}

void whole_run(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(run_camavg(frames).seconds / frames);  // time per frame
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(whole_run)
    ->Name("whole run, flat scenario, per frame")
    ->Arg(10)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The same run with the temporal noise stored: what --noise adds to each frame.
void whole_run_noise(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.SetIterationTime(
            run_camavg(frames, {IMAGE_WIDTH, IMAGE_HEIGHT}, {"--noise", "noise.tif"}).seconds /
            frames);
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(whole_run_noise)
    ->Name("whole run with --noise, per frame")
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// --- start-up -------------------------------------------------------------------------

// One run of a program to its end, its output discarded. posix_spawn starts it without
// copying this process's page tables, as fork would, so that only the program's own start and
// end are timed.
double spawn_seconds(const char* program, const char* argument) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* const argv[] = {const_cast<char*>(program), const_cast<char*>(argument), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::abort();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// camavg doing nothing but start and end, in turns with the system's smallest program, so that
// both meet the same load on the machine. The row's time is camavg's; its counter vs_true is
// the median of camavg's times over the median of /bin/true's (true_ms).
void start_up(benchmark::State& state, const char* argument) {
    std::vector<double> camavg, bin_true;
    for (auto _ : state) {
        const double seconds = spawn_seconds(CAMAVG_EXE, argument);
        state.SetIterationTime(seconds);
        camavg.push_back(seconds);
        bin_true.push_back(spawn_seconds("/bin/true", nullptr));
    }
    state.counters["true_ms"] = median(bin_true) * 1e3;
    state.counters["vs_true"] = median(camavg) / median(bin_true);
}
BENCHMARK_CAPTURE(start_up, version, "--version")
    ->Name("start-up, --version, in turns with /bin/true")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(start_up, help, "--help")
    ->Name("start-up, --help, in turns with /bin/true")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// --- the ratio table ------------------------------------------------------------------

// Prints, after the usual table, each operation's time over its same-run limit.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions, the median stands for the row.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const std::string name = run.run_name.str();
            if ((run.run_type == Run::RT_Iteration && !medians_.count(name)) || median) {
                times_[name] = run.GetAdjustedRealTime();
                units_[name] = run.time_unit;
                if (const auto c = run.counters.find("vs_memory"); c != run.counters.end())
                    in_turns_[name] = c->second.value;
                if (const auto c = run.counters.find("file_bytes"); c != run.counters.end())
                    file_bytes_[name] = c->second.value;
                if (const auto c = run.counters.find("vs_true"); c != run.counters.end())
                    vs_true_[name] = c->second.value;
                if (median) medians_.insert(name);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %10s %8s\n", "operation", "ratio", "target");
        for (const Size& size : SIZES) {
            const std::string at =
                "/" + std::to_string(size.width) + "/" + std::to_string(size.height);
            ratio("FrameSum::add/Mono12" + at, "FrameSum::add/memory-only" + at, 1.3);
        }
        for (const char* kernel : {"FrameSum::add", "pack_samples_be16", "FrameMoments::add"}) {
            for (const Size& size : SIZES) {
                const std::string at =
                    "/" + std::to_string(size.width) + "/" + std::to_string(size.height);
                ratio(kernel + at, std::string(kernel) + "/memory-only" + at, 1.3);
            }
            // The cost per pixel across the sizes, and against the memory-only limit at each:
            // the frame of 0.3 MP fits this machine's caches, the larger ones do not, so the
            // limit itself is cheaper per pixel there; the ratio to it is what must stay flat.
            std::string per_pixel;
            double lowest = 1e300, highest = 0;
            for (const Size& size : SIZES) {
                const std::string at =
                    "/" + std::to_string(size.width) + "/" + std::to_string(size.height);
                const std::string name = kernel + at;
                const std::string limit = std::string(kernel) + "/memory-only" + at;
                if (!times_.count(name) || !times_.count(limit)) continue;
                char ns[32];
                std::snprintf(ns, sizeof ns, "%s%.3f", per_pixel.empty() ? "" : ", ",
                              ms(name) * 1e6 / static_cast<double>(size.pixels()));
                per_pixel += ns;
                const double r = ms(name) / ms(limit);
                lowest = std::min(lowest, r);
                highest = std::max(highest, r);
            }
            if (highest > 0) {
                std::printf("%-44s %s ns per pixel; ratio %.2f ... %.2f (target: within 1.2x) %s\n",
                            (std::string(kernel) + ", per pixel").c_str(), per_pixel.c_str(),
                            lowest, highest, highest <= 1.2 * lowest ? "met" : "MISSED");
            }
        }
        ratio("scale_image+find_max_value", "scale_image+find_max_value/memory-only", 1.5);
        for (const Size& size : SIZES) {
            const std::string at =
                "/" + std::to_string(size.width) + "/" + std::to_string(size.height);
            ratio("scale_sums_to_be16" + at, "scale_sums_to_be16/memory-only" + at, 1.1);
            for (const ScaleSumsVariant& v : scale_sums_variants()) {
                ratio(std::string("scale_sums_to_be16/") + v.name + at,
                      "scale_sums_to_be16/memory-only" + at, 1.1);
            }
        }
        for (const auto& [name, r] : in_turns_) {
            std::printf("%-44s %9.2fx %7.2fx %s\n",
                        ("in turns: " + name.substr(name.find("memory-only/") + 12)).c_str(), r,
                        1.1, r <= 1.1 ? "met" : "MISSED");
        }
        // What the run's end costs today against the one pass: scaling in place, the maximum,
        // packing for the PNG.
        if (times_.count("scale_image+find_max_value") &&
            times_.count("pack_samples_be16/640/480") &&
            times_.count("scale_sums_to_be16/640/480")) {
            const double before =
                ms("scale_image+find_max_value") + ms("pack_samples_be16/640/480");
            std::printf("%-44s %9.2fx\n", "scale_sums_to_be16 / (scale+max + pack)",
                        ms("scale_sums_to_be16/640/480") / before);
        }
        bandwidth_table();
        ratio("save_image_png/noisy", "save_image_png/noisy/bare-libpng", 1.05);
        ratio("save_image_png/flat", "save_image_png/flat/bare-libpng", 1.05);
        // A 12 MP image on every core against libpng's own writer: how many times faster, and
        // its file's size over libpng's.
        for (const std::string level : {"", "/level 1"}) {
            // Timed in real time: the runs' names end in /real_time.
            const std::string blocks = "save_image_png/12MP" + level + "/real_time";
            const std::string libpng =
                "save_image_png/12MP" + level + "/single-threaded libpng/real_time";
            speedup(blocks, libpng, 8.0);
            if (file_bytes_.count(blocks) && file_bytes_.count(libpng)) {
                const double r = file_bytes_[blocks] / file_bytes_[libpng];
                std::printf("%-44s %9.4fx %7.2fx %s\n",
                            ("save_image_png/12MP" + level + ", file size").c_str(), r, 1.02,
                            r <= 1.02 ? "met" : "MISSED");
            }
        }
        ratio("load frame file, 256 frames",
              "load frame file, 256 frames/bare read into huge pages", 1.5);
        // Mapping the file is no target: a run must not meet a read error, or a file cut short
        // by someone else, as a signal halfway; its row shows what the copy costs.
        ratio("write_measurement/tiff", "write_measurement/bare-write", 1.5);
        ratio("write_measurement/fits", "write_measurement/bare-write", 1.5);
        for (const auto& [name, r] : vs_true_) {
            std::printf("%-44s %9.2fx %7.2fx %s\n",
                        (name.substr(0, name.find(", in turns")) + " / /bin/true").c_str(), r, 2.0,
                        r <= 2.0 ? "met" : "MISSED");
        }
        absolute("sim camera default-scene frame", 2.0, "ms per frame");
        absolute("whole run, flat scenario, per frame/1000/iterations:3/manual_time", 0.5,
                 "ms per frame");
        ratio("whole run with --noise, per frame/1000/iterations:3/manual_time",
              "whole run, flat scenario, per frame/1000/iterations:3/manual_time", 1.6);
        // Combining 101 frames of 640 x 480, in one run with the peer's time on the same data.
        for (const char* method : {"median", "sigma-clip"}) {
            const std::string ours = std::string("combine/") + method + "/real_time";
            ratio(ours, std::string("combine/") + method + "/ccdproc/iterations:1/manual_time",
                  0.1);
            ratio(std::string("combine/") + method + "/spilled/real_time", ours, 2.0);
        }
        ratio("FrameStore::take", "FrameStore::take/memcpy", 1.3);
        for (const auto& [memory_mib, kib] : combine_peak_rss_kib) {
            const double mib = kib / 1024.0;
            const double bound = memory_mib + 12.0;
            std::printf(
                "%-44s %7.2f MiB (target <= %.1f) %s\n",
                ("combine run peak RSS, --memory " + std::to_string(memory_mib) + "M").c_str(), mib,
                bound, mib <= bound ? "met" : "MISSED");
        }
        for (const auto& [frames, kib] : peak_rss_kib) {
            const double mib = kib / 1024.0;
            std::printf("%-44s %7.2f MiB (target <= 12.0) %s\n",
                        ("whole run peak RSS, N = " + std::to_string(frames)).c_str(), mib,
                        mib <= 12.0 ? "met" : "MISSED");
        }
        // A 12-megapixel run's planes: the sum (8 bytes a pixel), the camera's frame and the
        // packed image (2 each); the rest must stay what a small run takes.
        const Size big = SIZES[2];
        const double planes_mib = 12.0 * static_cast<double>(big.pixels()) / (1024.0 * 1024.0);
        const double above = big_run_peak_rss_kib / 1024.0 - planes_mib;
        std::printf("%-44s %7.2f MiB above its %.1f MiB of planes (target <= 12.0) %s\n",
                    "whole run peak RSS, 12 MP, N = 10", above, planes_mib,
                    above <= 12.0 ? "met" : "MISSED");
    }

  private:
    double ms(const std::string& name) {
        const double t = times_.at(name);
        switch (units_.at(name)) {
            case benchmark::kNanosecond:
                return t / 1e6;
            case benchmark::kMicrosecond:
                return t / 1e3;
            case benchmark::kMillisecond:
                return t;
            default:
                return t * 1e3;
        }
    }

    void ratio(const std::string& op, const std::string& limit, double target) {
        if (!times_.count(op) || !times_.count(limit)) return;
        const double r = ms(op) / ms(limit);
        std::printf("%-44s %9.3fx %7.2fx %s\n", op.c_str(), r, target,
                    r <= target ? "met" : "MISSED");
    }

    // How many times faster op is than reference; met at target or more.
    void speedup(const std::string& op, const std::string& reference, double target) {
        if (!times_.count(op) || !times_.count(reference)) return;
        const double r = ms(reference) / ms(op);
        const std::string shown = op.ends_with("/real_time") ? op.substr(0, op.size() - 10) : op;
        std::printf("%-44s %9.2fx %6.2fx+ %s\n", (shown + ", speed-up").c_str(), r, target,
                    r >= target ? "met" : "MISSED");
    }

    // The machine's read and write bandwidth at each size, and the time the exact scale would
    // take if it only moved its bytes at those rates (8 read and 2 written per pixel).
    void bandwidth_table() {
        const char* read = "memory bandwidth/read 8 bytes per pixel/";
        const char* write = "memory bandwidth/write 2 bytes per pixel/";
        std::printf("\n%-12s %12s %12s %14s %14s\n", "pixels", "read GB/s", "write GB/s",
                    "bound ms", "kernel/bound");
        for (const auto& [size, pixels] :
             {std::pair{"640/480", 307200.0}, std::pair{"2592/1944", 5038848.0},
              std::pair{"4000/3000", 12000000.0}}) {
            const std::string r = read + std::string(size), w = write + std::string(size);
            const std::string k = std::string("scale_sums_to_be16/") + size;
            if (!times_.count(r) || !times_.count(w) || !times_.count(k)) continue;
            const double read_gbs = 8 * pixels / ms(r) / 1e6;
            const double write_gbs = 2 * pixels / ms(w) / 1e6;
            const double bound = ms(r) + ms(w);
            std::printf("%-12.0f %12.1f %12.1f %14.3f %13.2fx\n", pixels, read_gbs, write_gbs,
                        bound, ms(k) / bound);
        }
    }
    void absolute(const std::string& op, double target, const char* unit) {
        if (!times_.count(op)) return;
        const double t = ms(op);
        std::printf("%-44s %7.3f %s (target <= %.1f) %s\n", op.substr(0, 44).c_str(), t, unit,
                    target, t <= target ? "met" : "MISSED");
    }

    std::map<std::string, double> times_;
    std::map<std::string, benchmark::TimeUnit> units_;
    std::set<std::string> medians_;
    std::map<std::string, double> in_turns_;    // scale_sums_to_be16 over its reference, in turns
    std::map<std::string, double> file_bytes_;  // the PNG rows' file sizes
    std::map<std::string, double> vs_true_;     // camavg's start-up over /bin/true's, in turns

  public:
    // Measured before any benchmark runs: a child's peak RSS also counts the pages it
    // shared with its parent at fork, so the parent must still be small then.
    std::map<int, long> peak_rss_kib;
    long big_run_peak_rss_kib = 0;
    // A median of 101 frames of 640 x 480 (59 MiB) spilled (--memory 16M) and in memory.
    std::map<int, long> combine_peak_rss_kib;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    for (const int frames : {10, 1000})
        reporter.peak_rss_kib[frames] = run_camavg(frames).peak_rss_kib;
    reporter.big_run_peak_rss_kib = run_camavg(10, SIZES[2]).peak_rss_kib;
    for (const int memory_mib : {16, 80}) {
        reporter.combine_peak_rss_kib[memory_mib] =
            run_camavg(101, {IMAGE_WIDTH, IMAGE_HEIGHT},
                       {"--combine", "median", "--memory", std::to_string(memory_mib) + "M"})
                .peak_rss_kib;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::path(temp_png_path()).parent_path());
    return 0;
}
