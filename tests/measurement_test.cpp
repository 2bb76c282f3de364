// Measurement files end to end: camavg runs on frames from a file, and readers it does not
// use check what it stored (tifffile, astropy and numpy through tools/check_measurement.py;
// fitsverify for the FITS structure).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "classic_frame.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

class Measurement : public ::testing::Test {
  protected:
    ProcessResult camavg(std::vector<std::string> args, ProcessOptions options = {}) {
        options.working_dir = dir.path();
        options.kill_after_ms = 60000;  // a run that waits for ever fails
        args.insert(args.begin(), {"--camera", "sim", "--scenario", "run.scenario"});
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }

    // A mean as tifffile or astropy write it (tools/make_mean.py).
    void make_mean(const std::string& name, const std::vector<std::string>& options = {}) {
        std::vector<std::string> args = {CAMAVG_MAKE_MEAN, name};
        args.insert(args.end(), options.begin(), options.end());
        const auto r = run_process(CAMAVG_PYTHON, args, in_dir());
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    }

    // Frames whose samples differ from pixel to pixel and frame to frame, some at full scale.
    void write_frames(const std::string& name, int frames, int offset, int bits = 12) {
        std::string data;
        const int full = (1 << bits) - 1;
        for (int f = 0; f < frames; ++f) {
            for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
                const auto v = static_cast<std::uint16_t>(
                    std::min<std::size_t>(offset + (k * 7919 + f * 104729) % (full + 200), full));
                data.push_back(static_cast<char>(v >> 8));
                data.push_back(static_cast<char>(v & 0xFF));
            }
        }
        write_file(dir / name, data);
        write_file(dir / "run.scenario",
                   "frame.file = " + name + "\nframe.bits = " + std::to_string(bits) + "\n");
    }

    ProcessOptions in_dir() const {
        ProcessOptions options;
        options.working_dir = dir.path();
        return options;
    }

    ProcessResult check(const std::vector<std::string>& args) {
        return run_process(
            CAMAVG_PYTHON,
            [&] {
                std::vector<std::string> all = {CAMAVG_CHECK_MEASUREMENT};
                all.insert(all.end(), args.begin(), args.end());
                return all;
            }(),
            in_dir());
    }

    ProcessResult fitsverify(const std::string& file) {
        return run_process(CAMAVG_FITSVERIFY, {"-q", "-e", file}, in_dir());
    }

    TempDir dir;
};

// The mean, the noise and the saturation counts of one run, each in the format its name
// asks for, against numpy's arithmetic on the same frames.
TEST_F(Measurement, MeanNoiseAndSaturationAgreeWithNumpyOnTheSameFrames) {
    for (const int bits : {12, 16}) {
        write_frames("frames.raw", 5, 0, bits);
        const auto r = camavg({"-n", "5", "-o", "mean.tif", "--noise", "noise.fits", "--saturation",
                               "saturation.tif"});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_NE(r.err.find("pixels reached full scale in at least one frame"), std::string::npos)
            << r.err;
        const auto c = check({"frames.raw", std::to_string(bits), "--mean", "mean.tif", "--noise",
                              "noise.fits", "--saturation", "saturation.tif"});
        EXPECT_EQ(c.exit_status, 0) << bits << ": " << c.out << c.err;
        const auto v = fitsverify("noise.fits");
        EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
    }
}

// FITS mean, and the saturation counts as a 16-bit PNG: the same counts as the TIFF.
TEST_F(Measurement, FitsMeanAndSaturationPng) {
    write_frames("frames.raw", 3, 0);
    auto r = camavg({"-n", "3", "-o", "mean.fits", "--saturation", "saturation.png"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(fitsverify("mean.fits").exit_status, 0);
    r = camavg({"-n", "3", "-o", "other.png", "--saturation", "saturation.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c =
        check({"frames.raw", "12", "--mean", "mean.fits", "--saturation", "saturation.tif"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    const DecodedPng png = read_png(dir / "saturation.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    int saturated = 0;
    for (const auto s : png.samples) saturated += s > 0;
    EXPECT_GT(saturated, 0);
    // The PNG of the same run as before, unchanged by the extra files.
    const DecodedPng plain = read_png(dir / "other.png");
    EXPECT_EQ(plain.samples.size(), IMAGE_PIXELS);
}

// A dark subtracted and a flat divided out, on every stored output: the PNG holds 16 x the
// corrected mean, clamped; numpy agrees with the float files.
TEST_F(Measurement, DarkAndFlatCorrectEveryOutput) {
    write_frames("dark.raw", 2, 10);
    ASSERT_EQ(camavg({"-n", "2", "-o", "dark.fits"}).exit_status, 0);
    write_frames("flat.raw", 2, 400);
    ASSERT_EQ(camavg({"-n", "2", "-o", "flat.tif", "--dark", "dark.fits"}).exit_status, 0);
    write_frames("light.raw", 4, 200);
    const auto r = camavg({"-n", "4", "-o", "corrected.tif", "--noise", "noise.tif", "--dark",
                           "dark.fits", "--flat", "flat.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c = check({"light.raw", "12", "--mean", "corrected.tif", "--noise", "noise.tif",
                          "--dark", "dark.fits", "--flat", "flat.tif"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
    ASSERT_EQ(
        camavg({"-n", "4", "-o", "corrected.png", "--dark", "dark.fits", "--flat", "flat.tif"})
            .exit_status,
        0);
    const DecodedPng png = read_png(dir / "corrected.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    int changed = 0;
    for (const auto s : png.samples) changed += s != 0 && s != 65535 && s % 16 != 0;
    EXPECT_GT(changed, 0) << "the corrected PNG holds fractional means times 16";
}

// Everything that cannot work is refused before the camera is touched.
TEST_F(Measurement, UnusableFilesAndOptionsAreRefusedBeforeTheCamera) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "-o", "noise-source.tif", "--noise", "a-noise.tif"}).exit_status,
              0);
    write_file(dir / "short.fits", "SIMPLE  =                    T");
    // Darks and flats that are no plain file, or no mean camavg could have stored.
    make_mean("gzipped.fits", {"--gzip"});
    make_mean("only.fits.gz", {"--gzip"});  // and no only.fits
    ASSERT_EQ(mkfifo((dir / "fifo.fits").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.tif");
    write_file(dir / "huge.fits", "");
    std::filesystem::resize_file(dir / "huge.fits", (std::size_t{256} << 20) + 1);
    make_mean("tiled.tif", {"--tiled"});
    make_mean("pages.tif", {"--pages", "3"});
    make_mean("not-finite.tif", {"--not-finite", "4"});
    make_mean("infinite.fits", {"--not-finite", "2"});
    make_mean("shutter.tif", {"--shutter", "4294967297"});
    make_mean("shutter.fits", {"--shutter", "4294967297"});
    make_mean("cut-short.fits");
    std::filesystem::resize_file(dir / "cut-short.fits", 100000);
    // Two outputs that are one file through a dangling link.
    std::filesystem::create_symlink("n.tif", dir / "dangling.tif");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : {
             Case{{"-n", "1", "--noise", "n.tif"}, "--noise needs at least two frames"},
             Case{{"-n", "2", "--noise", "n.png"}, "--noise 'n.png': png cannot hold it"},
             Case{{"--saturation", "s.fits"}, "--saturation 's.fits': fits cannot hold it"},
             Case{{"-o", "x.tif", "--noise", "x.tif", "-n", "2"}, "is given for two"},
             Case{{"--dark", "frames.raw"}, "is not a TIFF (.tif, .tiff) or FITS"},
             Case{{"--dark", "a-noise.tif"}, "is not a mean stored by camavg"},
             Case{{"--flat", "short.fits"}, "cannot be read as FITS"},
             Case{{"--dark", "missing.tif"},
                  "--dark 'missing.tif' cannot be opened: No such file or directory"},
             Case{{"--dark", "only.fits"},
                  "--dark 'only.fits' cannot be opened: No such file or directory"},
             Case{{"--dark", "gzipped.fits"}, "--dark 'gzipped.fits' cannot be read as FITS"},
             Case{{"--dark", "fifo.fits"}, "--dark 'fifo.fits' is not a regular file"},
             Case{{"--flat", "folder.tif"}, "--flat 'folder.tif' is not a regular file"},
             Case{{"--dark", "huge.fits"}, "--dark 'huge.fits' is larger than 256 MiB"},
             Case{{"--dark", "tiled.tif"}, "is a tiled TIFF, which is not supported"},
             Case{{"--dark", "pages.tif"}, "--dark 'pages.tif' has 3 pages"},
             Case{{"--dark", "not-finite.tif"},
                  "--dark 'not-finite.tif' has 4 pixels that are not a finite number"},
             Case{{"--flat", "infinite.fits"},
                  "--flat 'infinite.fits' has 2 pixels that are not a finite number"},
             // not read as 1, which would match -s 1
             Case{{"-s", "1", "--dark", "shutter.tif"},
                  "has shutter_register = 4294967297, which is no register value"},
             Case{{"-s", "1", "--dark", "shutter.fits"},
                  "has SHUTTER = 4294967297, which is no register value"},
             Case{{"--dark", "cut-short.fits"}, "its samples are missing or cut short"},
             Case{{"-n", "2", "-o", "dangling.tif", "--noise", "n.tif"},
                  "'n.tif' is given for two of the run's files"},
             Case{{"--format", "jpeg"}, "expected png, tiff or fits"},
         }) {
        const auto r = camavg(c.args);
        EXPECT_EQ(r.exit_status, 2) << c.args[1] << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << "the camera was touched: " << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "n.tif"));
}

// No output and no trace may be a file the run reads, whatever name leads to it: the input
// stays as it was and the camera is not touched.
TEST_F(Measurement, InputsAreNeverOutputs) {
    write_frames("dark.raw", 2, 10);
    ASSERT_EQ(camavg({"-n", "2", "-o", "dark.tif"}).exit_status, 0);
    write_frames("flat.raw", 2, 400);
    ASSERT_EQ(camavg({"-n", "2", "-o", "flat.fits", "--dark", "dark.tif"}).exit_status, 0);
    write_frames("frames.raw", 2, 200);
    // Laid out anew for each case: a run that overwrote one would spoil the next.
    const std::map<std::string, std::string> inputs = {
        {"dark.tif", read_file(dir / "dark.tif")},
        {"flat.fits", read_file(dir / "flat.fits")},
        {"frames.raw", read_file(dir / "frames.raw")},
        {"run.scenario", read_file(dir / "run.scenario")},
    };
    const auto lay_out = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            std::filesystem::remove_all(entry.path());
        }
        for (const auto& [name, bytes] : inputs) write_file(dir / name, bytes);
        std::filesystem::create_symlink("dark.tif", dir / "link.tif");
        std::filesystem::create_symlink("link.tif", dir / "link-to-link.tif");
        std::filesystem::create_hard_link(dir / "dark.tif", dir / "hard.tif");
        std::filesystem::create_directory(dir / "sub");
        std::filesystem::create_directory_symlink("..", dir / "sub" / "up");
    };
    const std::vector<std::string> with_both = {"--dark", "dark.tif", "--flat", "flat.fits"};
    struct Case {
        std::vector<std::string> args;  // after --dark and --flat
        const char* trace;              // CAMAVG_TRACE, or nullptr
        const char* input;
        const char* message;
    };
    for (const Case& c : {
             Case{{"-o", "dark.tif"}, nullptr, "dark.tif", "-o 'dark.tif' is the --dark file"},
             Case{{"-o", "flat.fits"}, nullptr, "flat.fits", "-o 'flat.fits' is the --flat file"},
             Case{{"-n", "2", "--noise", "dark.tif"}, nullptr, "dark.tif", "--noise 'dark.tif'"},
             Case{{"--saturation", "link.tif"},
                  nullptr,
                  "dark.tif",
                  "--saturation 'link.tif' is the --dark file 'dark.tif'"},
             Case{{"-o", "link-to-link.tif"}, nullptr, "dark.tif", "is the --dark file"},
             Case{{"-o", "hard.tif"}, nullptr, "dark.tif", "is the --dark file"},
             Case{{"-o", "sub/up/dark.tif"}, nullptr, "dark.tif", "is the --dark file"},
             Case{{"-o", "run.scenario"},
                  nullptr,
                  "run.scenario",
                  "-o 'run.scenario' is the --scenario file 'run.scenario'"},
             Case{{"-o", "frames.raw"}, nullptr, "frames.raw", "is the scenario's frame file"},
             Case{{},
                  "dark.tif",
                  "dark.tif",
                  "the trace file 'dark.tif' (CAMAVG_TRACE) is the --dark file"},
             Case{{}, "link.tif", "dark.tif", "is the --dark file"},
             Case{{}, "frames.raw", "frames.raw", "is the scenario's frame file"},
         }) {
        lay_out();
        std::vector<std::string> args = with_both;
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessOptions options;
        if (c.trace != nullptr) options.environment.emplace_back("CAMAVG_TRACE", c.trace);
        const auto r = camavg(args, options);
        const std::string where = c.args.empty() ? c.trace : c.args.back();
        EXPECT_EQ(r.exit_status, 2) << where << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << where << "\n" << r.err;
        EXPECT_EQ(r.out, "") << where << ": the camera was touched";
        EXPECT_TRUE(read_file(dir / c.input) == inputs.at(c.input))
            << where << ": the input changed";
    }
}

// Seen from the system calls: the dark that cfitsio reads is the file named, no sibling
// (.gz, .bz2, .Z, .zip) is tried, and each stored file's folder is flushed once the file
// has its name, whether it took a new name or replaced a file.
TEST_F(Measurement, OnlyTheNamedDarkIsOpenedAndStoredFilesAreDurable) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "-o", "dark.fits"}).exit_status, 0);
    make_mean("dark.fits.gz", {"--gzip"});
    make_mean("only.fits.gz", {"--gzip"});  // and no only.fits
    struct Case {
        const char* run;
        const char* dark;
        int exit_status;  // 0: out.tif stored
    };
    for (const Case& c : {
             Case{"to a new file", "dark.fits", 0},
             Case{"replacing a file", "dark.fits", 0},
             Case{"with a missing dark beside its .gz", "only.fits", 2},
         }) {
        ProcessOptions options = in_dir();
        // LeakSanitizer cannot work under ptrace; the other tests check for leaks.
        options.environment.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
        const auto r = run_process(CAMAVG_STRACE,
                                   {"-f", "-o", "calls", "-e",
                                    "trace=open,openat,stat,newfstatat,access,fsync,rename,"
                                    "renameat,renameat2,linkat",
                                    std::getenv("CAMAVG_EXE"), "--camera", "sim", "--scenario",
                                    "run.scenario", "--dark", c.dark, "-o", "out.tif"},
                                   options);
        ASSERT_EQ(r.exit_status, c.exit_status) << c.run << "\n" << r.err;
        const std::string dark = std::string("\"") + c.dark;
        bool named = false;
        std::string folder_fd;
        bool folder_flushed = false;
        for (const std::string& line : read_lines(dir / "calls")) {
            if (const auto at = line.find(dark); at != std::string::npos) {
                EXPECT_EQ(line.compare(at, dark.size() + 1, dark + "\""), 0)
                    << c.run << ": " << line;
            }
            if (line.find(", \"out.tif\"") != std::string::npos &&
                (line.find(" rename") != std::string::npos ||
                 line.find(" linkat(") != std::string::npos)) {
                named = line.ends_with("= 0");
            } else if (named &&
                       line.find("openat(AT_FDCWD, \".\", O_RDONLY") != std::string::npos &&
                       line.find("O_DIRECTORY") != std::string::npos) {
                folder_fd = line.substr(line.rfind(' ') + 1);
            } else if (!folder_fd.empty() &&
                       line.find(" fsync(" + folder_fd + ")") != std::string::npos) {
                folder_flushed = line.ends_with("= 0");
            }
        }
        if (c.exit_status != 0) continue;
        EXPECT_TRUE(named) << c.run << ": out.tif never got its name";
        EXPECT_TRUE(folder_flushed) << c.run << ": the folder was not flushed after the move\n"
                                    << read_file(dir / "calls");
    }
}

// A big-endian float TIFF is a valid ImageJ file (ImageJ itself saves so): read as such.
TEST_F(Measurement, BigEndianImageJDarkIsReadAsItsValues) {
    write_frames("frames.raw", 2, 200);
    make_mean("big-endian.tif", {"--big-endian", "--value", "12.5"});
    const auto r = camavg({"-n", "2", "-o", "corrected.tif", "--dark", "big-endian.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto c =
        check({"frames.raw", "12", "--mean", "corrected.tif", "--dark", "big-endian.tif"});
    EXPECT_EQ(c.exit_status, 0) << c.out << c.err;
}

// Regions of a sensor of its own size, binned or not: each file holds the region numpy cuts
// from the same frames, and records where on the sensor it lies.
TEST_F(Measurement, RegionsAndBinningAgreeWithNumpyAndAreRecorded) {
    constexpr int W = 64, H = 48;
    std::string data;
    for (int f = 0; f < 3; ++f) {
        for (int k = 0; k < W * H; ++k) {
            const auto v = static_cast<std::uint16_t>((k * 37 + f * 1013) % 4096);
            data.push_back(static_cast<char>(v >> 8));
            data.push_back(static_cast<char>(v & 0xFF));
        }
    }
    write_file(dir / "sensor.raw", data);
    write_file(dir / "run.scenario",
               "frame.file = sensor.raw\nsensor.width = 64\nsensor.height = 48\n"
               "sensor.binning = 2\n");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> check;
    };
    for (const Case& c : {
             Case{{"--roi", "16x8+4+6", "-o", "roi.tif"}, {"--region", "16x8+4+6"}},
             Case{{"--roi", "full", "-o", "full.fits"}, {}},
             Case{{"--roi", "12x6+1+2", "--binning", "2", "-o", "binned.fits"},
                  {"--region", "12x6+1+2", "--binning", "2"}},
             Case{{"--roi", "10x4", "-o", "centred.tif"}, {"--region", "10x4+27+22"}},
         }) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "3", "--noise", "noise-" + c.args.back()});
        const auto r = camavg(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        std::vector<std::string> check_args = {
            "sensor.raw", "12",          "--sensor", "64x48",
            "--mean",     c.args.back(), "--noise",  "noise-" + c.args.back()};
        check_args.insert(check_args.end(), c.check.begin(), c.check.end());
        const auto checked = check(check_args);
        EXPECT_EQ(checked.exit_status, 0) << c.args.back() << ": " << checked.out << checked.err;
    }
    EXPECT_EQ(fitsverify("binned.fits").exit_status, 0);
}

// A dark or flat is refused where it was taken elsewhere on the sensor: another size or
// binning before the camera is touched, other offsets once the camera has placed the region.
TEST_F(Measurement, DarkOfAnotherRegionIsRefused) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "--roi", "320x240+0+0", "-o", "dark.tif"}).exit_status, 0);
    struct Case {
        std::vector<std::string> args;
        bool camera_touched;
        const char* message;
    };
    for (const Case& c : {
             Case{{}, false, "--dark 'dark.tif' is 320 x 240, this run takes 640 x 480 frames"},
             Case{{"--roi", "320x240"},
                  true,
                  "--dark 'dark.tif' was taken at 320 x 240 + 0 + 0, the camera takes this run's "
                  "frames at 320 x 240 + 160 + 120"},
             Case{{"--roi", "320x240+0+0", "--binning", "2"},
                  false,
                  "was taken with binning 1 x 1, this run bins 2 x 2"},
         }) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--dark", "dark.tif", "-o", "x.tif"});
        const auto r = camavg(args);
        EXPECT_EQ(r.exit_status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("maximum value"), std::string::npos);
        EXPECT_EQ(r.out.empty(), !c.camera_touched) << r.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "x.tif"));
    }
    ASSERT_EQ(camavg({"-n", "2", "--roi", "320x240+0+0", "--dark", "dark.tif", "-o", "ok.tif"})
                  .exit_status,
              0);
}

// An exposure as a time and a gain in dB: the files record what the camera took, and no
// register that the run did not use.
TEST_F(Measurement, ExposureTimeAndGainAreRecordedAsTheCameraTookThem) {
    write_frames("frames.raw", 2, 0);
    for (const char* file : {"timed.tif", "timed.fits"}) {
        const auto r = camavg({"-n", "2", "--exposure", "250us", "--gain", "3", "-o", file});
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    const auto checked = run_process(
        CAMAVG_PYTHON,
        {"-c",
         "import sys, tifffile\n"
         "from astropy.io import fits\n"
         "info = dict(l.split(' = ', 1) for l in\n"
         "            tifffile.TiffFile('timed.tif').imagej_metadata['Info'].splitlines())\n"
         "assert float(info['exposure_s']) == 0.00025 and float(info['gain_db']) == 3, info\n"
         "assert 'shutter_register' not in info and 'gain_register' not in info, info\n"
         "h = fits.getheader('timed.fits')\n"
         "assert h['EXPTIME'] == 0.00025 and h['GAINDB'] == 3, h\n"
         "assert 'SHUTTER' not in h and 'GAINREG' not in h, h\n"},
        in_dir());
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// A dark taken at another exposure is used, with a warning.
TEST_F(Measurement, DarkOfAnotherExposureIsWarnedAbout) {
    write_frames("frames.raw", 2, 0);
    ASSERT_EQ(camavg({"-n", "2", "-s", "300", "-o", "dark.tif"}).exit_status, 0);
    const auto r = camavg({"-n", "2", "-o", "x.tif", "--dark", "dark.tif"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: the dark 'dark.tif' was taken with shutter 300 and gain 0, "
                         "this run uses shutter 20 and gain 0"),
              std::string::npos)
        << r.err;
}

// A signal between two files: the first stays stored, the second is dropped, and the
// message says which was stored.
TEST_F(Measurement, SignalBetweenTwoFilesKeepsTheFirstAndSaysSo) {
    write_frames("frames.raw", 2, 0);
    ProcessOptions options;
    options.working_dir = dir.path();
    options.environment.emplace_back("CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS", "1500");
    options.signal_in_pause = 2;  // during the second file's pause
    options.signal = SIGTERM;
    const auto r = run_process(CAMAVG_WITH_TEST_HOOKS,
                               {"--camera", "sim", "--scenario", "run.scenario", "-n", "2", "-o",
                                "mean.tif", "--noise", "noise.tif"},
                               options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("camavg: interrupted; only 'mean.tif' stored"), std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "mean.tif"));
    EXPECT_FALSE(std::filesystem::exists(dir / "noise.tif"));
}

// The spatial sigma of a bright image with a small spread: half its pixels at 65535 and half
// at 65535 - 1/7, so sigma = (1/7) / 2 * sqrt(n / (n - 1)) = 0.0714. The sum of squares less
// n times the squared mean gives 0.0000 here.
TEST_F(Measurement, StatsSpatialSigmaOfABrightImage) {
    std::string data;
    for (int f = 0; f < 7; ++f) {
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            const bool lower = f == 0 && k % 2 == 0;
            data += lower ? "\xFF\xFE" : "\xFF\xFF";
        }
    }
    write_file(dir / "frames.raw", data);
    write_file(dir / "run.scenario", "frame.file = frames.raw\nframe.bits = 16\n");
    const auto r = camavg({"-n", "7", "--stats"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("camavg: mean 65534.9286 counts, spatial sigma 0.0714 counts"),
              std::string::npos)
        << r.err;
}

TEST_F(Measurement, StatsSummary) {
    write_frames("frames.raw", 3, 0);
    const auto r = camavg({"-n", "3", "--stats"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const char* line : {"camavg: mean ", "spatial sigma ", "mean temporal sigma ", "SNR ",
                             "pixels reached full scale"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    }
}

}  // namespace
