// Fault injection and long runs, end to end through the camavg executable: every failure
// gives its documented exit status and message, and nothing is lost or left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>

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
        const auto lines = read_trace(dir / "trace");
        return lines.empty() ? std::string() : lines.back();
    }

    TempDir dir;
};

// Which injected failures end the run: the link check and the initialisation (setup then
// leaves the camera unable to start), the start and any frame. Every other status is
// reported or ignored, as the run sequence says.
bool ends_the_run(const std::string& op, int call, int frames) {
    if (op == "camera.check_link" || op == "camera.init_camera" ||
        op == "camera.start_acquisition") {
        return call == 1;
    }
    if (op == "camera.acquire_image") return call <= frames;
    // The run's own exposure is the second shutter.set_value, after setup's.
    if (op == "shutter.set_value") return call == 2;
    return false;
}

TEST_F(Hardening, CameraFailingAtEachOperationInTurn) {
    constexpr int FRAMES = 3;
    write_file(dir / "run.scenario", "frame.value = 100\n");
    ASSERT_EQ(run({"-n", std::to_string(FRAMES), "--scenario", "run.scenario"}).exit_status, 0);
    // Every call a run makes, "OBJECT.OP", in the order of its first call.
    std::vector<std::string> calls;
    std::map<std::string, int> times_called;
    for (const auto& line : read_trace(dir / "trace")) {
        if (line.starts_with("#")) continue;
        const std::string call = line.substr(0, line.find('('));
        if (times_called[call]++ == 0) calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), 29u);  // 26 in setup, the exposure, start, frames and stop

    for (const std::string& op : calls) {
        for (const int call : {1, 2, 3, 5}) {
            const std::string where = op + "." + std::to_string(call);
            write_file(dir / "test.png", "earlier image");
            write_file(dir / "run.scenario", "frame.value = 100\nstatus." + where + " = -7\n");
            const auto r = run({"-n", std::to_string(FRAMES), "--scenario", "run.scenario"});
            ASSERT_EQ(r.signal, 0) << where;
            if (ends_the_run(op, call, FRAMES)) {
                EXPECT_EQ(r.exit_status, 1) << where;
                EXPECT_EQ(read_file(dir / "test.png"), "earlier image") << where;
            } else {
                EXPECT_EQ(r.exit_status, 0) << where << "\n" << r.out << r.err;
                EXPECT_NE(r.out.find("maximum value of pixels in the image is 1600.000000,"),
                          std::string::npos)
                    << where;
                EXPECT_NE(read_file(dir / "test.png"), "earlier image") << where;
            }
            // Every injected failure that a call met is named on standard error.
            if (call <= times_called[op]) {
                EXPECT_NE(r.err.find(": -7 ("), std::string::npos) << where << "\n" << r.err;
            }
            if (r.exit_status == 1 && op == "camera.acquire_image") {
                EXPECT_NE(r.out.find("problem with taking pictures_2, error= -7 \n"),
                          std::string::npos)
                    << where;
                EXPECT_EQ(trace_tail().rfind("camera.stop_acquisition()", 0), 0u) << where;
            }
            if (r.exit_status == 1 && op == "shutter.set_value") {
                // The exposure was refused: nothing was started.
                EXPECT_EQ(r.out.find("problem with taking pictures_"), std::string::npos) << where;
                EXPECT_EQ(trace_tail().rfind("shutter.set_value(20, 0) = -7", 0), 0u) << where;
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

TEST_F(Hardening, InterruptStopsTheCameraAndStoresNothing) {
    write_file(dir / "test.png", "earlier image");
    write_file(dir / "run.scenario", "frame.value = 100\n");
    ProcessOptions options;
    options.signal_after_ms = 300;
    options.signal = SIGINT;
    const auto r = run({"-n", "2000000000", "--scenario", "run.scenario"}, options);
    EXPECT_EQ(r.exit_status, 130) << r.err;
    EXPECT_NE(r.err.find("camavg: interrupted; nothing was stored"), std::string::npos) << r.err;
    EXPECT_EQ(trace_tail(), "camera.stop_acquisition() = 0");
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
