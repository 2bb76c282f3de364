// Speed of the per-frame path and the end of the run, each beside a memory-only kernel that
// moves the same bytes, so every figure reads as a ratio to this machine's own limit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "frame_accumulator.h"
#include "frame_moments.h"
#include "measurement_file.h"
#include "png_export.h"
#include "sim_camera.h"

namespace {

// --- inputs ---------------------------------------------------------------------------

const raw_frame& noisy_frame() {
    static const auto frame = [] {
        auto f = std::make_unique<raw_frame>();
        std::mt19937 rng(1);
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            const auto v = static_cast<std::uint16_t>(rng() & 0x0FFF);
            (*f)[2 * k] = static_cast<std::uint8_t>(v >> 8);
            (*f)[2 * k + 1] = static_cast<std::uint8_t>(v);
        }
        return f;
    }();
    return *frame;
}

// An averaged image as a run leaves it: a smooth scene with a little noise, times 16.
const image_plane& averaged_image() {
    static const auto image = [] {
        auto p = std::make_unique<image_plane>();
        std::mt19937 rng(2);
        std::normal_distribution<double> noise(0.0, 4.0);
        for (int r = 0; r < IMAGE_HEIGHT; ++r) {
            for (int c = 0; c < IMAGE_WIDTH; ++c) {
                const double d = (r - 240.0) * (r - 240.0) + (c - 320.0) * (c - 320.0);
                (*p)[r * IMAGE_WIDTH + c] = 16.0 * (100 + 1800 * std::exp(-d / 288.0) + noise(rng));
            }
        }
        return p;
    }();
    return *image;
}

const image_plane& flat_image() {
    static const auto image = [] {
        auto p = std::make_unique<image_plane>();
        p->fill(1600.0);
        return p;
    }();
    return *image;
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

constexpr std::size_t PLANE_BYTES = IMAGE_PIXELS * sizeof(double);

// --- accumulate_frame -----------------------------------------------------------------

void accumulate(benchmark::State& state) {
    frame_sum.fill(0.0);
    for (auto _ : state) {
        accumulate_frame(noisy_frame().data());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, FRAME_BYTES + 2 * PLANE_BYTES);
}
BENCHMARK(accumulate)->Name("accumulate_frame");

// Reads 614400 bytes and read-modify-writes the plane, with no decoding.
void accumulate_memory_kernel(benchmark::State& state) {
    frame_sum.fill(0.0);
    const std::uint8_t* raw = noisy_frame().data();
    for (auto _ : state) {
        std::uint64_t seen = 0;
        for (std::size_t k = 0; k < IMAGE_PIXELS; k += 4) {
            std::uint64_t word;
            std::memcpy(&word, raw + 2 * k, sizeof word);
            seen ^= word;
            frame_sum[k] += 1.0;
            frame_sum[k + 1] += 1.0;
            frame_sum[k + 2] += 1.0;
            frame_sum[k + 3] += 1.0;
        }
        benchmark::DoNotOptimize(seen);
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, FRAME_BYTES + 2 * PLANE_BYTES);
}
BENCHMARK(accumulate_memory_kernel)->Name("accumulate_frame/memory-only");

// --- scale_image + find_max_value -----------------------------------------------------

void scale_and_max(benchmark::State& state) {
    auto plane = std::make_unique<image_plane>(averaged_image());
    for (auto _ : state) {
        scale_image(*plane, *plane, 16.0, 1.0000001);
        benchmark::DoNotOptimize(find_max_value(*plane));
    }
    bytes_per_frame(state, 2 * PLANE_BYTES);
}
BENCHMARK(scale_and_max)->Name("scale_image+find_max_value");

void scale_and_max_memory_kernel(benchmark::State& state) {
    auto plane = std::make_unique<image_plane>(averaged_image());
    for (auto _ : state) {
        for (auto& v : *plane) v += 1.0;
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, 2 * PLANE_BYTES);
}
BENCHMARK(scale_and_max_memory_kernel)->Name("scale_image+find_max_value/memory-only");

// --- pack_samples_be16 ----------------------------------------------------------------

void pack(benchmark::State& state) {
    static std::uint8_t out[FRAME_BYTES];
    for (auto _ : state) {
        pack_samples_be16(averaged_image(), out);
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, PLANE_BYTES + FRAME_BYTES);
}
BENCHMARK(pack)->Name("pack_samples_be16");

// Reads the plane and writes 614400 bytes: the low 16 bits of each double's bit pattern.
void pack_memory_kernel(benchmark::State& state) {
    static std::uint16_t out[IMAGE_PIXELS];
    const image_plane& plane = averaged_image();
    benchmark::DoNotOptimize(out);
    for (auto _ : state) {
        benchmark::DoNotOptimize(plane.data());
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            std::uint64_t bits;
            std::memcpy(&bits, &plane[k], sizeof bits);
            out[k] = static_cast<std::uint16_t>(bits);
        }
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, PLANE_BYTES + FRAME_BYTES);
}
BENCHMARK(pack_memory_kernel)->Name("pack_samples_be16/memory-only");

// --- save_image_png against bare libpng ------------------------------------------------

void save_png(benchmark::State& state, const image_plane& image) {
    const std::string path = temp_png_path();
    for (auto _ : state) save_image_png(image, path.c_str());
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK_CAPTURE(save_png, noisy, averaged_image())
    ->Name("save_image_png/noisy")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(save_png, flat, flat_image())
    ->Name("save_image_png/flat")
    ->Unit(benchmark::kMillisecond);

// The same image through the shortest libpng sequence with its defaults.
void bare_libpng(benchmark::State& state, const image_plane& image) {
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

// --- per-pixel moments ---------------------------------------------------------------

constexpr std::size_t MOMENT_BYTES =
    FRAME_BYTES + 2 * (2 * IMAGE_PIXELS * 8) + 2 * IMAGE_PIXELS * 4;

void moments_add(benchmark::State& state) {
    static FrameMoments moments;
    moments.start(4095);
    for (auto _ : state) {
        moments.add(noisy_frame().data());
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, MOMENT_BYTES);
}
BENCHMARK(moments_add)->Name("FrameMoments::add");

// Reads the frame and read-modify-writes the two 64-bit sums and the 32-bit counts, with no
// decoding or arithmetic worth the name.
void moments_memory_kernel(benchmark::State& state) {
    static std::vector<std::uint64_t> a(IMAGE_PIXELS), b(IMAGE_PIXELS);
    static std::vector<std::uint32_t> c(IMAGE_PIXELS);
    const std::uint8_t* raw = noisy_frame().data();
    for (auto _ : state) {
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            const std::uint8_t x = raw[2 * k];
            a[k] += x;
            b[k] += 1;
            c[k] += 1;
        }
        benchmark::ClobberMemory();
    }
    bytes_per_frame(state, MOMENT_BYTES);
}
BENCHMARK(moments_memory_kernel)->Name("FrameMoments::add/memory-only");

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
    static float samples[IMAGE_PIXELS];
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
    cam.check_link();
    cam.select_camera(0);
    cam.init_camera(1);
    cam.set_value(Feature::shutter, 20, 0);
    cam.start_acquisition();
    cam.acquire_image();  // prepares the scene for this exposure
    for (auto _ : state) {
        cam.acquire_image();
        benchmark::DoNotOptimize(cam.raw_data()[0]);
    }
    bytes_per_frame(state, FRAME_BYTES);
}
BENCHMARK(sim_default_scene)->Name("sim camera default-scene frame")->Unit(benchmark::kMillisecond);

// --- loading a frame file ---------------------------------------------------------------

// A scenario with a 64-frame file (39 MB) in a temporary folder, written once.
const std::filesystem::path& frame_file_scenario() {
    static const std::filesystem::path path = [] {
        const auto folder = std::filesystem::temp_directory_path() / "camavg-bench-frames";
        std::filesystem::create_directories(folder);
        std::vector<char> frames(64 * FRAME_BYTES);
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
    for (auto _ : state) {
        sim::Scenario scenario;
        std::string error;
        if (!sim::load_scenario(frame_file_scenario(), scenario, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(scenario.frame_file_data.data());
    }
}
BENCHMARK(load_frame_file)->Name("load frame file, 64 frames")->Unit(benchmark::kMillisecond);

// The limit: one read of the same bytes into newly allocated memory, as a load needs.
void bare_read_frame_file(benchmark::State& state) {
    const auto path = frame_file_scenario().parent_path() / "frames.raw";
    const std::size_t bytes = 64 * FRAME_BYTES;
    for (auto _ : state) {
        std::unique_ptr<char[]> buffer(new char[bytes]);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        benchmark::DoNotOptimize(std::fread(buffer.get(), 1, bytes, f));
        std::fclose(f);
        benchmark::DoNotOptimize(buffer.get());
    }
}
BENCHMARK(bare_read_frame_file)
    ->Name("load frame file, 64 frames/bare-read")
    ->Unit(benchmark::kMillisecond);

// --- the whole run ----------------------------------------------------------------------

struct WholeRun {
    double seconds;
    long peak_rss_kib;
};

// Runs camavg on a flat scenario with the given frame count, in a temporary folder.
WholeRun run_camavg(int frames) {
    const std::filesystem::path dir = std::filesystem::path(temp_png_path()).parent_path();
    {
        FILE* scenario = std::fopen((dir / "flat.scenario").c_str(), "w");
        std::fputs("frame.value = 1000\n", scenario);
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
        execl(CAMAVG_EXE, CAMAVG_EXE, "--camera", "sim", "--scenario", "flat.scenario", "-n",
              n.c_str(), "-o", "run.png", static_cast<char*>(nullptr));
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

// --- the ratio table ------------------------------------------------------------------

// Prints, after the usual table, each operation's time over its same-run limit.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.error_occurred == false) {
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
                units_[run.benchmark_name()] = run.time_unit;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %10s %8s\n", "operation", "ratio", "target");
        ratio("accumulate_frame", "accumulate_frame/memory-only", 1.3);
        ratio("scale_image+find_max_value", "scale_image+find_max_value/memory-only", 1.5);
        ratio("pack_samples_be16", "pack_samples_be16/memory-only", 1.3);
        ratio("save_image_png/noisy", "save_image_png/noisy/bare-libpng", 1.05);
        ratio("save_image_png/flat", "save_image_png/flat/bare-libpng", 1.05);
        ratio("load frame file, 64 frames", "load frame file, 64 frames/bare-read", 1.5);
        ratio("FrameMoments::add", "FrameMoments::add/memory-only", 1.3);
        ratio("write_measurement/tiff", "write_measurement/bare-write", 1.5);
        ratio("write_measurement/fits", "write_measurement/bare-write", 1.5);
        absolute("sim camera default-scene frame", 2.0, "ms per frame");
        absolute("whole run, flat scenario, per frame/1000/iterations:3/manual_time", 0.5,
                 "ms per frame");
        for (const auto& [frames, kib] : peak_rss_kib) {
            const double mib = kib / 1024.0;
            std::printf("%-44s %7.2f MiB (target <= 12.0) %s\n",
                        ("whole run peak RSS, N = " + std::to_string(frames)).c_str(), mib,
                        mib <= 12.0 ? "met" : "MISSED");
        }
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
        std::printf("%-44s %9.2fx %7.2fx %s\n", op.c_str(), r, target,
                    r <= target ? "met" : "MISSED");
    }

    void absolute(const std::string& op, double target, const char* unit) {
        if (!times_.count(op)) return;
        const double t = ms(op);
        std::printf("%-44s %7.3f %s (target <= %.1f) %s\n", op.substr(0, 44).c_str(), t, unit,
                    target, t <= target ? "met" : "MISSED");
    }

    std::map<std::string, double> times_;
    std::map<std::string, benchmark::TimeUnit> units_;

  public:
    // Measured before any benchmark runs: a child's peak RSS also counts the pages it
    // shared with its parent at fork, so the parent must still be small then.
    std::map<int, long> peak_rss_kib;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    for (const int frames : {10, 1000})
        reporter.peak_rss_kib[frames] = run_camavg(frames).peak_rss_kib;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::filesystem::remove_all(std::filesystem::path(temp_png_path()).parent_path());
    return 0;
}
