#include "png_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "png_reader.h"
#include "temp_dir.h"

namespace {

std::uint16_t packed_sample(double v) {
    auto plane = std::make_unique<image_plane>();
    plane->fill(0.0);
    (*plane)[1] = v;
    static std::uint8_t out[FRAME_BYTES];
    pack_samples_be16(*plane, out);
    return static_cast<std::uint16_t>(out[2] << 8 | out[3]);
}

TEST(PackSamples, TruncatesTowardZeroAndClampsToSixteenBits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::uint16_t stored;
    };
    for (const Case c : {
             Case{0.0, 0},
             Case{25.9, 25},
             Case{std::nextafter(16.0, 0.0), 15},
             Case{16.0, 16},
             Case{65520.0, 0xFFF0},
             Case{65535.0, 65535},
             Case{65535.9, 65535},
             Case{65536.0 + 100, 65535},  // saturated stays white, never wraps dark
             Case{1e300, 65535},
             Case{inf, 65535},
             Case{-0.5, 0},
             Case{-1.5, 0},  // negative stays black, never wraps white
             Case{-inf, 0},
             Case{nan, 0},
         }) {
        EXPECT_EQ(packed_sample(c.value), c.stored) << c.value;
    }
}

TEST(PackSamples, WritesMostSignificantByteFirstInIndexOrder) {
    auto plane = std::make_unique<image_plane>();
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) (*plane)[k] = static_cast<double>(k % 65536);
    static std::uint8_t out[FRAME_BYTES];
    pack_samples_be16(*plane, out);
    EXPECT_EQ(out[2 * 0x1234], 0x12);
    EXPECT_EQ(out[2 * 0x1234 + 1], 0x34);
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        ASSERT_EQ(out[2 * k] << 8 | out[2 * k + 1], static_cast<int>(k % 65536)) << k;
    }
}

class PngExport : public ::testing::Test {
  protected:
    TempDir dir;
    std::unique_ptr<image_plane> plane = std::make_unique<image_plane>();
};

TEST_F(PngExport, RoundTripsThroughAnIndependentDecoder) {
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        for (int c = 0; c < IMAGE_WIDTH; ++c) {
            (*plane)[r * IMAGE_WIDTH + c] = r * 131.0 + c + 0.75;
        }
    }
    const auto path = dir / "image.png";
    save_image_png(*plane, path.c_str());

    const DecodedPng png = read_png(path);
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    EXPECT_EQ(png.bit_depth, 16);
    EXPECT_EQ(png.color_type, 0);
    EXPECT_EQ(png.compression_method, 0);
    EXPECT_EQ(png.filter_method, 0);
    EXPECT_EQ(png.interlace_method, 0);
    EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        for (int c = 0; c < IMAGE_WIDTH; ++c) {
            ASSERT_EQ(png.samples[r * IMAGE_WIDTH + c], r * 131 + c) << r << "," << c;
        }
    }
}

TEST_F(PngExport, SaturatedPlaneReadsFFF0Everywhere) {
    plane->fill(65520.0);
    const auto path = dir / "white.png";
    save_image_png(*plane, path.c_str());
    for (const auto s : read_png(path).samples) ASSERT_EQ(s, 0xFFF0);
}

TEST_F(PngExport, ReplacesAnEarlierFileAndLeavesNothingElse) {
    const auto path = dir / "test.png";
    write_file(path, "an earlier image");
    plane->fill(1.0);
    save_image_png(*plane, path.c_str());
    plane->fill(2.0);
    save_image_png(*plane, path.c_str());
    EXPECT_EQ(read_png(path).samples[0], 2);
    EXPECT_EQ(dir.listing(), "test.png");
}

TEST_F(PngExport, NewFileGetsTheUsualModeLessTheUmask) {
    const mode_t old_mask = umask(022);
    save_image_png(*plane, (dir / "mode.png").c_str());
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat((dir / "mode.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

using PngExportDeathTest = PngExport;

TEST_F(PngExportDeathTest, UnopenablePathAbortsNamingThePath) {
    const auto path = dir / "missing-folder" / "test.png";
    EXPECT_DEATH(save_image_png(*plane, path.c_str()),
                 "^\\[write_png_file\\] File .*/missing-folder/test.png could not be opened for "
                 "writing\n$");
    EXPECT_EQ(dir.listing(), "");
}

TEST_F(PngExportDeathTest, FolderAsDestinationAbortsAndKeepsTheFolder) {
    std::filesystem::create_directory(dir / "out.png");
    EXPECT_DEATH(save_image_png(*plane, (dir / "out.png").c_str()),
                 "out.png could not be opened for writing");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "out.png"));
    EXPECT_EQ(dir.listing(), "out.png");
}

TEST_F(PngExportDeathTest, DiskFullAbortsWithAStageMessageAndKeepsTheEarlierFile) {
    const auto path = dir / "test.png";
    write_file(path, "an earlier image");
    // Noise does not compress: the file outgrows the limit inside libpng's row writing
    // or at the final flush.
    std::mt19937 noise(7);
    for (auto& v : *plane) v = static_cast<double>(noise() & 0xFFFF);
    EXPECT_DEATH(
        {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = 100000;
            setrlimit(RLIMIT_FSIZE, &limit);
            save_image_png(*plane, path.c_str());
        },
        "\\[write_png_file\\] Error during (writing bytes|end of write|closing of .*test.png)\n$");
    EXPECT_TRUE(read_file(path) == "an earlier image");
    EXPECT_EQ(dir.listing(), "test.png");
}

TEST(FatalError, KeepsWhatWasAlreadyPrintedOnStandardOutput) {
    TempDir dir;
    const auto out = dir / "stdout";
    const auto err = dir / "stderr";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A file makes standard output fully buffered, as a pipe would.
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) {
            _exit(100);
        }
        std::printf("maximum value of pixels in the image is 1.000000,\n");
        fatal_error("[write_png_file] %s", "Error during writing bytes");
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_EQ(read_file(out), "maximum value of pixels in the image is 1.000000,\n");
    EXPECT_EQ(read_file(err), "[write_png_file] Error during writing bytes\n");
}

}  // namespace
