#include "png_export.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "classic_frame.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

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
    save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());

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

// Any frame size: the decoder sees the size written and every sample in its place.
TEST_F(PngExport, AnySizeRoundTrips) {
    for (const auto& [width, height] : {std::pair{1, 1}, std::pair{7, 3}, std::pair{1001, 17}}) {
        std::vector<double> samples(static_cast<std::size_t>(width) * height);
        for (std::size_t k = 0; k < samples.size(); ++k) {
            samples[k] = static_cast<double>(k * 7 % 65536);
        }
        const auto path = dir / "sized.png";
        ASSERT_TRUE(save_image_png(samples, width, height, path.c_str()));
        const DecodedPng png = read_png(path);
        EXPECT_EQ(png.width, static_cast<unsigned>(width));
        EXPECT_EQ(png.height, static_cast<unsigned>(height));
        ASSERT_EQ(png.samples.size(), samples.size());
        for (std::size_t k = 0; k < samples.size(); ++k) {
            ASSERT_EQ(png.samples[k], k * 7 % 65536) << k;
        }
    }
}

// The writer itself reports a failure with its stage and reason; only the plain run's
// save_image_png ends the process on it.
TEST_F(PngExport, WriterReportsAFailureWithoutEndingTheProcess) {
    const std::vector<std::uint8_t> packed(2 * 4 * 2, 0);
    const Stored stored =
        write_png_file((dir / "missing-folder" / "x.png").c_str(), packed.data(), 4, 2);
    EXPECT_TRUE(stored.failed());
    EXPECT_NE(stored.message.find("[write_png_file] File "), std::string::npos) << stored.message;
    EXPECT_EQ(stored.system_error, ENOENT);
    EXPECT_EQ(dir.listing(), "");
}

TEST_F(PngExport, SaturatedPlaneReadsFFF0Everywhere) {
    plane->fill(65520.0);
    const auto path = dir / "white.png";
    save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());
    for (const auto s : read_png(path).samples) ASSERT_EQ(s, 0xFFF0);
}

TEST_F(PngExport, ReplacesAnEarlierFileAndLeavesNothingElse) {
    const auto path = dir / "test.png";
    write_file(path, "an earlier image");
    plane->fill(1.0);
    save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());
    plane->fill(2.0);
    save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());
    EXPECT_EQ(read_png(path).samples[0], 2);
    EXPECT_EQ(dir.listing(), "test.png");
}

TEST_F(PngExport, NewFileGetsTheUsualModeLessTheUmask) {
    const mode_t old_mask = umask(022);
    save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, (dir / "mode.png").c_str());
    umask(old_mask);
    struct stat info {};
    ASSERT_EQ(stat((dir / "mode.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

using PngExportDeathTest = PngExport;

TEST_F(PngExportDeathTest, UnopenablePathAbortsNamingThePath) {
    const auto path = dir / "missing-folder" / "test.png";
    EXPECT_DEATH(save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str()),
                 "^\\[write_png_file\\] File .*/missing-folder/test.png could not be opened for "
                 "writing\ncamavg: No such file or directory\n$");
    EXPECT_EQ(dir.listing(), "");
}

TEST_F(PngExportDeathTest, FolderAsDestinationAbortsAndKeepsTheFolder) {
    std::filesystem::create_directory(dir / "out.png");
    EXPECT_DEATH(save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, (dir / "out.png").c_str()),
                 "out.png could not be opened for writing\ncamavg: Is a directory\n$");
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
            save_image_png(*plane, IMAGE_WIDTH, IMAGE_HEIGHT, path.c_str());
        },
        "\\[write_png_file\\] Error during (writing bytes|end of write|closing of .*test.png)\n"
        "camavg: File too large\n$");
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
