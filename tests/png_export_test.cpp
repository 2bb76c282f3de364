#include "png_export.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "classic_frame.h"
#include "output_file.h"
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

// A reference for the writer's files: libpng's shortest sequence with its defaults (or the
// given zlib level), whole into memory, independent of the writer's own code. The frame of
// the setjmp holds plain data only.
void append_to_string(png_structp png, png_bytep data, png_size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))
        ->append(reinterpret_cast<const char*>(data), size);
}
void flush_nothing(png_structp) {}

void write_libpng_reference(const std::uint8_t* packed, int width, int height, int compression,
                            std::string* file) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) std::abort();
    png_set_write_fn(png, file, append_to_string, flush_nothing);
    if (compression >= 0) png_set_compression_level(png, compression);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int r = 0; r < height; ++r) {
        png_write_row(png, packed + 2 * static_cast<std::size_t>(width) * r);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
}

std::string libpng_reference(const std::vector<std::uint8_t>& packed, int width, int height,
                             int compression) {
    std::string file;
    write_libpng_reference(packed.data(), width, height, compression, &file);
    return file;
}

// A smooth scene with noise in every sample, so that every filter wins somewhere; made from
// mt19937's own output, the same on every platform.
std::vector<std::uint8_t> noisy_scene(int width, int height, unsigned noise_bits,
                                      unsigned seed = 1) {
    std::vector<std::uint8_t> packed(2 * static_cast<std::size_t>(width) * height);
    std::mt19937 rng(seed);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const std::size_t k = static_cast<std::size_t>(r) * width + c;
            const auto v = static_cast<std::uint16_t>(
                (1000 + 37 * r + 11 * c + (rng() & ((1u << noise_bits) - 1))) & 0xFFFF);
            packed[2 * k] = static_cast<std::uint8_t>(v >> 8);
            packed[2 * k + 1] = static_cast<std::uint8_t>(v);
        }
    }
    return packed;
}

// The classic frame's file is libpng's own, byte for byte, at the default level and at the
// EMVA 1288 capture's level 1: the same bytes as libpng's defaults give here, and as the
// writer gave before frames of every size were written on all cores (its CRC-32 and size,
// recorded with Debian 12's libpng 1.6.39 and zlib 1.2.13, against which they are compared).
TEST_F(PngExport, ClassicFrameFileIsLibpngsOwnBytes) {
    struct Case {
        int compression;
        unsigned long crc;
        std::size_t size;
    };
    const std::vector<std::uint8_t> packed = noisy_scene(IMAGE_WIDTH, IMAGE_HEIGHT, 6);
    for (const Case& c : {Case{-1, 0xdcf2341ful, 351372}, Case{1, 0x19fdc3aeul, 362538}}) {
        SCOPED_TRACE(c.compression);
        const auto path = dir / "classic.png";
        ASSERT_TRUE(
            write_png_file(path.c_str(), packed.data(), IMAGE_WIDTH, IMAGE_HEIGHT, c.compression)
                .stored());
        const std::string file = read_file(path);
        EXPECT_TRUE(file == libpng_reference(packed, IMAGE_WIDTH, IMAGE_HEIGHT, c.compression));
        const unsigned long crc =
            crc32(0, reinterpret_cast<const Bytef*>(file.data()), static_cast<uInt>(file.size()));
        if (std::strcmp(zlibVersion(), "1.2.13") == 0 &&
            std::strcmp(png_get_libpng_ver(nullptr), "1.6.39") == 0) {
            EXPECT_EQ(crc, c.crc);
            EXPECT_EQ(file.size(), c.size);
        }
    }
}

// --- images larger than the classic frame: in blocks, on every thread ------------------

// The image data as a decoder sees it before it undoes the filters: every IDAT chunk's bytes
// joined and inflated by zlib, which checks the stream's Adler-32 too. Empty when zlib
// refuses the stream, or it holds other than `expected` bytes or has bytes after its end.
std::string filtered_data(const std::string& file, std::size_t expected) {
    std::string stream;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(file[i]));
        };
        const std::uint32_t length =
            byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        if (file.compare(at + 4, 4, "IDAT") == 0) stream.append(file, at + 8, length);
        at += 12 + length;
    }
    std::string data(expected + 1, '\0');
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return "";
    z.next_in = reinterpret_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    const int status = inflate(&z, Z_FINISH);
    const bool whole = status == Z_STREAM_END && z.total_out == expected && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? data.substr(0, expected) : "";
}

enum class Scene { noisy, smooth, flat };

// A camera's raw frame (12-bit noise everywhere), an averaged image (a smooth spot with a
// little noise) or a flat plane; the same on every run.
std::vector<std::uint8_t> scene(Scene kind, int width, int height) {
    std::vector<std::uint8_t> packed(2 * static_cast<std::size_t>(width) * height);
    std::mt19937 rng(static_cast<unsigned>(width) * 31u + static_cast<unsigned>(height));
    const double spread = 0.1 * (static_cast<double>(width) * width + double{1} * height * height);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const double dr = r - height / 2.0, dc = c - width / 2.0;
            unsigned v = 24000;
            if (kind == Scene::noisy) v = 200 + rng() % 3800;
            if (kind == Scene::smooth) {
                v = static_cast<unsigned>(1600 + 28800 * std::exp(-(dr * dr + dc * dc) / spread)) +
                    rng() % 8;
            }
            const std::size_t k = static_cast<std::size_t>(r) * width + c;
            packed[2 * k] = static_cast<std::uint8_t>(v >> 8);
            packed[2 * k + 1] = static_cast<std::uint8_t>(v);
        }
    }
    return packed;
}

// Whether Pillow decodes each file to exactly these samples (tools/check_png_samples.py).
::testing::AssertionResult pillow_reads(const TempDir& dir, const std::vector<std::uint8_t>& packed,
                                        int width, int height,
                                        const std::vector<std::filesystem::path>& files) {
    write_file(dir / "expected.raw",
               std::string(reinterpret_cast<const char*>(packed.data()), packed.size()));
    std::vector<std::string> args = {CAMAVG_CHECK_PNG_SAMPLES, (dir / "expected.raw").string(),
                                     std::to_string(width), std::to_string(height)};
    for (const auto& f : files) args.push_back(f.string());
    const ProcessResult r = run_process(CAMAVG_PYTHON, args);
    std::filesystem::remove(dir / "expected.raw");
    if (r.exit_status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Pillow: " << r.out << r.err;
}

::testing::AssertionResult pngcheck_passes(const std::filesystem::path& file) {
    const ProcessResult r = run_process(CAMAVG_PNGCHECK, {"-q", file.string()});
    if (r.exit_status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pngcheck: " << r.out << r.err;
}

// Frames of every size beyond the classic one, written in blocks on several threads: each
// decodes to its samples in three independent decoders (libspng, Pillow, pngcheck's zlib),
// its image data before unfiltering is libpng's byte for byte (every row gets libpng's
// filter) in one zlib stream with a right checksum, its size is within 2 % of libpng's at the
// same level, and the bytes are the same whatever the number of threads. One encoder takes
// every case in turn, larger and smaller, at either level: what it keeps from file to file
// never leaks into the next.
TEST_F(PngExport, LargerImagesDecodeExactlyWithLibpngsFilters) {
    struct Case {
        int width, height;
        Scene kind;
        int compression;
        bool within_two_percent;  // a flat plane's file is tiny: each block's few bytes show
    };
    PngEncoder encoder(8);
    PngEncoder three_threads(3);
    for (const Case& c : {
             Case{641, 480, Scene::noisy, -1, true},     // just above the classic frame
             Case{640, 481, Scene::smooth, 1, true},     // one row more
             Case{1001, 999, Scene::noisy, 1, true},     // odd sizes
             Case{1, 400000, Scene::noisy, -1, true},    // one column: no left neighbour
             Case{400000, 1, Scene::smooth, -1, true},   // one row, one block: nothing above
             Case{1920, 1080, Scene::flat, -1, false},   // compresses a thousandfold
             Case{4000, 3000, Scene::smooth, -1, true},  // 12 MP, an averaged image
             Case{4000, 3000, Scene::noisy, 1, true},    // 12 MP, a raw frame at the
                                                         // EMVA 1288 capture's level
         }) {
        const std::string where = std::to_string(c.width) + " x " + std::to_string(c.height) +
                                  " scene " + std::to_string(static_cast<int>(c.kind)) + " level " +
                                  std::to_string(c.compression);
        SCOPED_TRACE(where);
        const std::vector<std::uint8_t> packed = scene(c.kind, c.width, c.height);
        const auto path = dir / "large.png";
        const auto again = dir / "again.png";
        ASSERT_TRUE(
            encoder.write(path.c_str(), packed.data(), c.width, c.height, c.compression).stored());
        ASSERT_TRUE(
            three_threads.write(again.c_str(), packed.data(), c.width, c.height, c.compression)
                .stored());
        const std::string file = read_file(path);
        EXPECT_TRUE(file == read_file(again)) << "the bytes depend on the number of threads";

        const DecodedPng png = read_png(path);
        EXPECT_EQ(png.width, static_cast<unsigned>(c.width));
        EXPECT_EQ(png.height, static_cast<unsigned>(c.height));
        EXPECT_EQ(png.bit_depth, 16);
        EXPECT_EQ(png.color_type, 0);
        EXPECT_EQ(png.interlace_method, 0);
        EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
        ASSERT_EQ(png.samples.size(), packed.size() / 2);
        for (std::size_t k = 0; k < png.samples.size(); ++k) {
            ASSERT_EQ(png.samples[k], packed[2 * k] << 8 | packed[2 * k + 1]) << "sample " << k;
        }
        EXPECT_TRUE(pillow_reads(dir, packed, c.width, c.height, {path}));
        EXPECT_TRUE(pngcheck_passes(path));

        const std::string reference = libpng_reference(packed, c.width, c.height, c.compression);
        const std::size_t row_length = 2 * static_cast<std::size_t>(c.width) + 1;
        const std::size_t data_size = row_length * static_cast<std::size_t>(c.height);
        const std::string ours = filtered_data(file, data_size);
        const std::string libpngs = filtered_data(reference, data_size);
        ASSERT_EQ(libpngs.size(), data_size);
        ASSERT_EQ(ours.size(), data_size) << "zlib refuses the image data";
        if (ours != libpngs) {
            std::size_t at = 0;
            while (ours[at] == libpngs[at]) ++at;
            const std::size_t row = at / row_length;
            ADD_FAILURE() << "row " << row << " differs from libpng's: filter "
                          << int{ours[row * row_length]} << ", libpng's "
                          << int{libpngs[row * row_length]};
        }
        std::printf("%s: %zu bytes, libpng's %zu (%.4f)\n", where.c_str(), file.size(),
                    reference.size(),
                    static_cast<double>(file.size()) / static_cast<double>(reference.size()));
        if (c.within_two_percent) {
            EXPECT_LE(static_cast<double>(file.size()),
                      1.02 * static_cast<double>(reference.size()));
        }
    }
}

// A file written in blocks fails, or is abandoned, as one written row by row does: the
// stage and the system's reason, nothing left, however few of its bytes are missing; the
// threads stop without the rest of the image, and the encoder writes its next file as if
// nothing had happened.
TEST_F(PngExport, BlockWrittenFilesFailAndAreAbandonedCleanly) {
    const int width = 1600, height = 1200;
    const std::vector<std::uint8_t> packed = scene(Scene::noisy, width, height);
    PngEncoder encoder(4);
    ASSERT_TRUE(encoder.write((dir / "whole.png").c_str(), packed.data(), width, height).stored());
    const std::string complete = read_file(dir / "whole.png");
    const auto whole = static_cast<rlim_t>(complete.size());
    std::filesystem::remove(dir / "whole.png");

    // The file outgrows the limit (SIGXFSZ ignored: the write fails EFBIG) a few blocks in,
    // in the last IDAT chunk's Adler-32 trailer, or in IEND's CRC. stdio holds the last bytes
    // until the file is flushed: those fail there.
    const auto path = dir / "too-large.png";
    const std::string closing = "[write_png_file] Error during closing of " + path.string();
    for (const rlim_t cut : {rlim_t{300000}, whole - 16, whole - 1}) {
        SCOPED_TRACE(cut);
        const auto earlier = signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = cut;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        const Stored stored = encoder.write(path.c_str(), packed.data(), width, height);
        limit.rlim_cur = unlimited;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        signal(SIGXFSZ, earlier);
        EXPECT_TRUE(stored.failed());
        EXPECT_TRUE(stored.message == "[write_png_file] Error during writing bytes" ||
                    stored.message == "[write_png_file] Error during end of write" ||
                    stored.message == closing)
            << stored.message;
        if (cut == 300000) {
            EXPECT_EQ(stored.message, "[write_png_file] Error during writing bytes");
        }
        EXPECT_EQ(stored.system_error, EFBIG);
        EXPECT_EQ(dir.listing(), "");
    }

    // Written in place to a device that takes nothing: the disk is full.
    Stored stored = encoder.write("/dev/full", packed.data(), width, height);
    EXPECT_TRUE(stored.failed());
    EXPECT_EQ(stored.system_error, ENOSPC);

    set_output_commit_guard([] { return true; });
    stored = encoder.write((dir / "abandoned.png").c_str(), packed.data(), width, height);
    set_output_commit_guard(nullptr);
    EXPECT_TRUE(stored.abandoned());
    EXPECT_EQ(dir.listing(), "");

    ASSERT_TRUE(encoder.write((dir / "after.png").c_str(), packed.data(), width, height).stored());
    EXPECT_TRUE(read_file(dir / "after.png") == complete);
    EXPECT_TRUE(pillow_reads(dir, packed, width, height, {dir / "after.png"}));
}

// The encoder's threads take no signal: a signal is for the thread that writes the file,
// whose wait in a write into a FIFO it must cut short; a thread that took it instead would
// leave that write waiting for ever.
TEST_F(PngExport, EncoderThreadsBlockTheSignalsARunHandles) {
    PngEncoder encoder(4);
    const std::vector<std::uint8_t> packed = scene(Scene::smooth, 1000, 1000);
    ASSERT_TRUE(encoder.write((dir / "threads.png").c_str(), packed.data(), 1000, 1000).stored());
    // Its threads now wait for the next image: the only threads but this one.
    int threads = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid())) continue;
        const std::string status = read_file(task.path() / "status");
        const std::size_t at = status.find("SigBlk:");
        ASSERT_NE(at, std::string::npos);
        const unsigned long long blocked = std::stoull(status.substr(at + 7), nullptr, 16);
        for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
            EXPECT_NE(blocked & (1ull << (number - 1)), 0u) << "signal " << number;
        }
        ++threads;
    }
    EXPECT_EQ(threads, 4);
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
    // Noise does not compress: the file outgrows the limit inside the image data (libpng's
    // rows, or the blocks of a larger image) or at the final flush.
    for (const auto& [width, height] : {std::pair{640, 480}, std::pair{1600, 1200}}) {
        std::vector<double> samples(static_cast<std::size_t>(width) * height);
        std::mt19937 noise(7);
        for (auto& v : samples) v = static_cast<double>(noise() & 0xFFFF);
        EXPECT_DEATH(
            {
                signal(SIGXFSZ, SIG_IGN);
                rlimit limit{};
                limit.rlim_cur = limit.rlim_max = 100000;
                setrlimit(RLIMIT_FSIZE, &limit);
                save_image_png(samples, width, height, path.c_str());
            },
            "\\[write_png_file\\] Error during (writing bytes|end of write|closing of .*test.png)\n"
            "camavg: File too large\n$")
            << width << " x " << height;
        EXPECT_TRUE(read_file(path) == "an earlier image");
        EXPECT_EQ(dir.listing(), "test.png");
    }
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
