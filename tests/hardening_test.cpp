// Fault injection and long runs, end to end through the camavg executable: every failure
// gives its documented exit status and message, and nothing is lost or left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "child_process.h"
#include "scenario.h"
#include "simulated_camera_args.h"
#include "temp_dir.h"

namespace {

class Hardening : public ::testing::Test {
  protected:
    ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {},
                      bool trace = true) {
        options.working_dir = dir.path();
        if (trace) options.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
        return run_process(std::getenv("CAMAVG_EXE"), on_the_simulated_camera(args), options);
    }

    std::string trace_tail() const {
        const auto lines = read_lines(dir / "trace");
        return lines.empty() ? std::string() : lines.back();
    }

    TempDir dir;
};

// Which injected failures end the run: the link check and the initialisation (setup then
// leaves the camera unable to start), the start and any frame. Every other status is
// reported or ignored, as the run sequence says.
bool ends_the_run(const std::string& op, int call, int frames) {
    if (op == "CheckLink" || op == "InitCamera" || op == "StartImageAcquisition") return call == 1;
    if (op == "AcquireImage") return call <= frames;
    return false;
}

TEST_F(Hardening, CameraFailingAtEachOperationInTurn) {
    constexpr int FRAMES = 3;
    for (const std::string_view op : sim::injectable_operations()) {
        for (const int call : {1, 2, 3, 5}) {
            const std::string where = std::string(op) + "." + std::to_string(call);
            write_file(dir / "test.png", "earlier image");
            write_file(dir / "run.scenario", "frame.value = 100\nstatus." + where + " = -7\n");
            const auto r = run({"-n", std::to_string(FRAMES), "--scenario", "run.scenario"});
            ASSERT_EQ(r.signal, 0) << where;
            if (ends_the_run(std::string(op), call, FRAMES)) {
                EXPECT_EQ(r.exit_status, 1) << where;
                EXPECT_NE(r.out.find("problem with taking pictures_"), std::string::npos) << where;
                EXPECT_EQ(read_file(dir / "test.png"), "earlier image") << where;
            } else {
                EXPECT_EQ(r.exit_status, 0) << where << "\n" << r.out << r.err;
                EXPECT_NE(r.out.find("maximum value of pixels in the image is 1600.000000,"),
                          std::string::npos)
                    << where;
                EXPECT_NE(read_file(dir / "test.png"), "earlier image") << where;
            }
            if (r.exit_status == 1 && op != "StartImageAcquisition" && op != "CheckLink" &&
                op != "InitCamera") {
                EXPECT_EQ(trace_tail().rfind("C1394Camera::StopImageAcquisition()", 0), 0u)
                    << where;
            }
            EXPECT_EQ(dir.listing(), "run.scenario test.png trace") << where;
        }
    }
}

TEST_F(Hardening, DiskFillingUpWhileTheImageIsWritten) {
    write_file(dir / "test.png", "earlier image");
    ProcessOptions options;
    options.file_size_limit = 100000;  // the default scene's image is several times larger
    const auto r = run({"-n", "2"}, options);
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("[write_png_file] Error during"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("maximum value of pixels"), std::string::npos);
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    EXPECT_EQ(dir.listing(), "test.png trace");
}

TEST_F(Hardening, OutputPathThatIsAFolder) {
    std::filesystem::create_directory(dir / "images");
    const auto r = run({"-o", "images"});
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_NE(r.err.find("[write_png_file] File images could not be opened for writing\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "images"));
    EXPECT_EQ(dir.listing(), "images trace");
}

TEST_F(Hardening, InterruptStopsTheCameraAndStoresNothing) {
    write_file(dir / "test.png", "earlier image");
    write_file(dir / "run.scenario", "frame.value = 100\n");
    ProcessOptions options;
    options.signal_after_ms = 300;
    options.signal = SIGINT;
    const auto r = run({"-n", "2000000000", "--scenario", "run.scenario"}, options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("camavg: interrupted; nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(trace_tail(), "C1394Camera::StopImageAcquisition() = 0");
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    EXPECT_EQ(dir.listing(), "run.scenario test.png trace");
}

TEST_F(Hardening, LongRunsDoNotGrow) {
    write_file(dir / "run.scenario", "frame.value = 4095\n");
    const auto short_run = run({"-n", "100", "--scenario", "run.scenario"}, {}, false);
    const auto soak = run({"-n", "20000", "--scenario", "run.scenario"}, {}, false);
    ASSERT_EQ(short_run.exit_status, 0) << short_run.err;
    ASSERT_EQ(soak.exit_status, 0) << soak.err;
    EXPECT_NE(soak.out.find("maximum value of pixels in the image is 65520.000000,"),
              std::string::npos);
    std::printf("peak RSS: %ld KiB at N = 100, %ld KiB at N = 20000\n", short_run.peak_rss_kib,
                soak.peak_rss_kib);
    // A leak of even 50 bytes a frame would show as 1 MB here. The sanitizers' own
    // bookkeeping grows by a few hundred KiB over a long run, so they get more room.
#ifdef CAMAVG_SANITIZED_BUILD
    constexpr long TOLERANCE_KIB = 1024;
#else
    constexpr long TOLERANCE_KIB = 512;
#endif
    EXPECT_LE(std::labs(soak.peak_rss_kib - short_run.peak_rss_kib), TOLERANCE_KIB);
}

}  // namespace
