// Combined runs end to end: camavg combines frames with planted outliers from a frame file,
// and astropy's ccdproc combines the same frames (tools/check_combine.py); the frames kept
// beyond --memory in a temporary file give the same bytes and leave nothing, however the run
// ends; the mean run is what it always was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

class CombineRun : public ::testing::Test {
  protected:
    ProcessResult camavg(std::vector<std::string> args, ProcessOptions options = {},
                         const std::string& scenario = "outliers.scenario") {
        options.working_dir = dir.path();
        // The sensor's whole frame, as a region whose size is known before the camera is
        // touched (a later --roi overrides it).
        args.insert(args.begin(), {"--camera", "sim", "--scenario", scenario, "--roi", roi_});
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }

    ProcessResult python(std::vector<std::string> args) {
        ProcessOptions options;
        options.working_dir = dir.path();
        return run_process(CAMAVG_PYTHON, args, options);
    }

    // Frames with planted outliers, made by the checker: outliers.raw and outliers.scenario.
    void make(int width, int height, int frames) {
        roi_ = std::to_string(width) + "x" + std::to_string(height);
        const auto r =
            python({CAMAVG_CHECK_COMBINE, "make", ".", "--width", std::to_string(width), "--height",
                    std::to_string(height), "--frames", std::to_string(frames)});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    }

    ProcessResult check(const std::string& method, const std::string& image,
                        std::vector<std::string> more = {}) {
        std::vector<std::string> args = {CAMAVG_CHECK_COMBINE, "check", ".", method, image};
        args.insert(args.end(), more.begin(), more.end());
        return python(args);
    }

    TempDir dir;

  private:
    std::string roi_ = "640x480";
};

// The maximum line's value.
std::string maximum_of(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("in the image is ([0-9.]+),")) ? m[1].str() : "";
}

// 101 frames of 640 x 480 with hot pixels, a cosmic-ray streak and one bright frame, combined
// with the default sigma clip: what ccdproc computes, every planted outlier rejected, and the
// maximum line of the combined image.
TEST_F(CombineRun, SigmaClipOfPlantedOutliersIsWhatCcdprocComputes) {
    make(640, 480, 101);
    const auto r = camavg(
        {"-n", "101", "--combine", "sigma-clip", "-o", "clean.tif", "--rejected", "rej.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c = check("sigma-clip", "clean.tif",
                         {"--rejected", "rej.png", "--planted", "--maximum", maximum_of(r.out)});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    EXPECT_EQ(dir.listing(), "clean.tif outliers.json outliers.raw outliers.scenario rej.png");
}

// Every method, odd and even frame counts, each file format: the values, the rejection counts,
// the kept samples' noise and the metadata as ccdproc and numpy have them.
TEST_F(CombineRun, EveryMethodAgreesWithCcdproc) {
    make(48, 32, 25);
    struct Case {
        const char* method;
        const char* frames;
        std::vector<std::string> files;  // the image, then --rejected, --noise, --saturation
    };
    for (const Case& c : {
             Case{"median", "25", {"-o", "m.fits", "--noise", "n.tif", "--saturation", "s.tif"}},
             Case{"median", "24", {"-o", "m.tif"}},
             Case{"sigma-clip", "25", {"-o", "m.tif", "--rejected", "r.tif", "--noise", "n.fits"}},
             Case{"sigma-clip:3:3:1", "24", {"-o", "m.fits", "--rejected", "r.png"}},
             Case{"sigma-clip:2.5:2:4", "25", {"-o", "m.fits", "--rejected", "r.tif"}},
             Case{"sigma-clip-mad",
                  "24",
                  {"-o", "m.tif", "--rejected", "r.png", "--noise", "n.tif"}},
             Case{"sigma-clip-mad:3:3:1", "25", {"-o", "m.tif", "--rejected", "r.tif"}},
             Case{"minmax:2:3", "25", {"-o", "m.tif", "--rejected", "r.png", "--noise", "n.fits"}},
             Case{"minmax:0:1", "24", {"-o", "m.fits", "--rejected", "r.tif"}},
         }) {
        std::vector<std::string> args = {"-n", c.frames, "--combine", c.method};
        args.insert(args.end(), c.files.begin(), c.files.end());
        const auto r = camavg(args);
        ASSERT_EQ(r.exit_status, 0) << c.method << ": " << r.err;
        std::vector<std::string> more(c.files.begin() + 2, c.files.end());
        const auto checked = check(c.method, c.files[1], more);
        EXPECT_EQ(checked.exit_status, 0)
            << c.method << " -n " << c.frames << ": " << checked.out << checked.err;
        for (const auto& file : c.files) {
            if (file.ends_with(".fits")) {
                const auto v = run_process(CAMAVG_FITSVERIFY, {"-q", "-e", file}, [&] {
                    ProcessOptions o;
                    o.working_dir = dir.path();
                    return o;
                }());
                EXPECT_EQ(v.exit_status, 0) << file << ": " << v.out << v.err;
            }
        }
    }
}

// A dark is subtracted from and a flat divides the combined image, as the mean; the PNG holds 16 x
// the median, exactly.
TEST_F(CombineRun, DarkAppliesAfterTheCombineAndThePngHoldsTheMedian) {
    make(48, 32, 7);
    ASSERT_EQ(camavg({"-n", "2", "-o", "dark.fits"}).exit_status, 0);
    auto r = camavg({"-n", "7", "--combine", "median", "--dark", "dark.fits", "-o", "m.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    auto c = check("median", "m.tif", {"--dark", "dark.fits"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    // The flat too divides the combined image, not the frames.
    ASSERT_EQ(camavg({"-n", "3", "-o", "flat.fits"}).exit_status, 0);
    r = camavg({"-n", "7", "--combine", "sigma-clip", "--dark", "dark.fits", "--flat", "flat.fits",
                "-o", "f.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    c = check("sigma-clip", "f.tif", {"--dark", "dark.fits", "--flat", "flat.fits"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;

    r = camavg({"-n", "7", "--combine", "median", "-o", "median.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = camavg({"-n", "7", "--combine", "median", "-o", "median.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    c = python({"-c",
                "import numpy, tifffile\n"
                "from PIL import Image\n"
                "png = numpy.array(Image.open('median.png'), dtype=numpy.float64)\n"
                "assert numpy.array_equal(png, 16 * tifffile.imread('median.tif')), 'PNG'\n"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
}

// --stats adds the samples rejected, and their share, as the --rejected file counts them.
TEST_F(CombineRun, StatsCountTheRejectedSamples) {
    make(48, 32, 25);
    const auto r =
        camavg({"-n", "25", "--combine", "minmax:1:2", "--stats", "--rejected", "r.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("camavg: 4608 of 38400 samples rejected (12 %)\n"), std::string::npos)
        << r.err;
    const DecodedPng counts = read_png(dir / "r.png");
    for (const auto c : counts.samples) ASSERT_EQ(c, 3);
    EXPECT_NE(r.err.find("mean temporal sigma"), std::string::npos) << r.err;
}

// --combine mean is the plain run: the same standard output and error, trace and image bytes,
// and no combine keys in a TIFF's metadata.
TEST_F(CombineRun, MeanRunIsUnchanged) {
    make(48, 32, 3);
    ProcessOptions plain, mean;
    plain.environment.emplace_back("CAMAVG_TRACE", (dir / "plain.trace").string());
    mean.environment.emplace_back("CAMAVG_TRACE", (dir / "mean.trace").string());
    const auto a = camavg({"-n", "3", "-o", "plain.png"}, plain);
    const auto b =
        camavg({"-n", "3", "--combine", "mean", "--memory", "1M", "-o", "mean.png"}, mean);
    ASSERT_EQ(a.exit_status, 0) << a.err;
    ASSERT_EQ(b.exit_status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(read_trace(dir / "plain.trace"), read_trace(dir / "mean.trace"));
    EXPECT_EQ(read_file(dir / "plain.png"), read_file(dir / "mean.png"));
    ASSERT_EQ(camavg({"-n", "3", "--combine", "mean", "-o", "mean.tif"}).exit_status, 0);
    const auto c = python({"-c",
                           "import tifffile\n"
                           "info = tifffile.TiffFile('mean.tif').imagej_metadata['Info']\n"
                           "keys = [l.split(' = ')[0] for l in info.splitlines()]\n"
                           "assert keys[-1] == 'software' and 'combine' not in keys, keys\n"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
}

// More frames than --memory allows go to an unnamed temporary file beside the output: the
// same bytes as in memory, and nothing left once the run is done.
TEST_F(CombineRun, SpilledFramesGiveTheSameBytesAndLeaveNothing) {
    make(640, 480, 9);
    const auto in_memory = camavg(
        {"-n", "9", "--combine", "sigma-clip", "-o", "memory.png", "--rejected", "memory-r.png"});
    ASSERT_EQ(in_memory.exit_status, 0) << in_memory.err;
    EXPECT_EQ(in_memory.err.find("temporary file"), std::string::npos) << in_memory.err;
    const auto spilled = camavg({"-n", "9", "--combine", "sigma-clip", "--memory", "1M", "-o",
                                 "spilled.png", "--rejected", "spilled-r.png"});
    ASSERT_EQ(spilled.exit_status, 0) << spilled.err;
    EXPECT_NE(spilled.err.find("camavg: the 9 frames (5.3 MiB) are more than --memory 1.0 MiB "
                               "holds: they are kept in an unnamed temporary file in '.'"),
              std::string::npos)
        << spilled.err;
    EXPECT_EQ(read_file(dir / "memory.png"), read_file(dir / "spilled.png"));
    EXPECT_EQ(read_file(dir / "memory-r.png"), read_file(dir / "spilled-r.png"));
    EXPECT_EQ(in_memory.out, spilled.out);
    EXPECT_EQ(dir.listing(),
              "memory-r.png memory.png outliers.json outliers.raw outliers.scenario spilled-r.png "
              "spilled.png");
}

// The temporary file never outlives the process: not after a failed frame, a signal, or
// SIGKILL while the frames are being written to it.
TEST_F(CombineRun, TemporaryFileNeverOutlivesTheProcess) {
    make(640, 480, 9);
    const std::string inputs = "outliers.json outliers.raw outliers.scenario slow.scenario";
    write_file(dir / "slow.scenario", read_file(dir / "outliers.scenario") +
                                          "delay.camera.acquire_image = 100\n"
                                          "status.camera.acquire_image.6 = -1\n");
    const std::vector<std::string> args = {"-n",       "9",  "--combine", "median",
                                           "--memory", "1M", "-o",        "x.png"};
    // A frame that fails: exit 1, nothing stored.
    auto r = camavg(args, {}, "slow.scenario");
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("unnamed temporary file"), std::string::npos) << r.err;
    EXPECT_EQ(dir.listing(), inputs);
    // A signal during the acquisition.
    ProcessOptions interrupted;
    interrupted.signal_after_ms = 300;
    interrupted.signal = SIGTERM;
    r = camavg(args, interrupted, "slow.scenario");
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_EQ(dir.listing(), inputs);

    // SIGKILL once the unnamed file is open in the folder ("/folder/#inode (deleted)").
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        const char* exe = std::getenv("CAMAVG_EXE");
        execl(exe, exe, "--camera", "sim", "--scenario", "slow.scenario", "-n", "9", "--combine",
              "median", "--memory", "1M", "-o", "x.png", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string folder = std::filesystem::canonical(dir.path()).string() + "/#";
    bool seen = false;
    for (int tries = 0; tries < 200 && !seen; ++tries) {
        std::error_code ec;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            seen = seen || (target.rfind(folder, 0) == 0 && target.ends_with(" (deleted)"));
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(seen) << "the frames were not in an unnamed file in the output's folder";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(dir.listing(), inputs);
}

// No room for the frames is found before the camera is touched; for the whole sensor, whose
// size only the camera knows, right after setup, before anything is started.
TEST_F(CombineRun, NoRoomForTheFramesIsRefusedBeforeTheRun) {
    make(640, 480, 9);
    ProcessOptions small_disk;
    small_disk.file_size_limit = 4 << 20;
    small_disk.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
    auto r = camavg({"-n", "9", "--combine", "median", "--memory", "1M"}, small_disk);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("camavg: cannot keep the 9 frames (5.3 MiB) that --memory 1.0 MiB does "
                         "not hold: no room for 5.3 MiB in a temporary file in '.'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_trace(dir / "trace").size(), 1u) << "the camera was touched";

    r = camavg({"-n", "9", "--combine", "median", "--memory", "1M", "--roi", "full"}, small_disk);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.out.find("Camera SetVideoFrameRate status = 0"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("maximum value"), std::string::npos) << r.out;
    for (const auto& line : read_trace(dir / "trace")) {
        EXPECT_EQ(line.find("start_acquisition"), std::string::npos) << line;
    }
    EXPECT_EQ(dir.listing(), "outliers.json outliers.raw outliers.scenario trace");
}

}  // namespace
