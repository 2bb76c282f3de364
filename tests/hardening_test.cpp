// Fault injection and long runs, end to end through the camavg executable: every failure
// gives its documented exit status and message, and nothing is lost or left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "child_process.h"
#include "scenario.h"
#include "simulated_camera_args.h"
#include "temp_dir.h"

namespace {

class Hardening : public ::testing::Test {
  protected:
    // program: camavg, or the tests' build of it with its pauses (CAMAVG_WITH_TEST_HOOKS).
    ProcessResult run(const std::vector<std::string>& args, ProcessOptions options = {},
                      bool trace = true, const char* program = std::getenv("CAMAVG_EXE")) {
        options.working_dir = dir.path();
        if (trace) options.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
        return run_process(program, on_the_simulated_camera(args), options);
    }

    std::string trace_tail() const {
        const auto lines = read_trace(dir / "trace");
        return lines.empty() ? std::string() : lines.back();
    }

    TempDir dir;
};

// Which injected failures end the run: the link check and the initialisation (setup then
// leaves the camera unable to start), the video mode (the camera has no frame format for the
// run), the start and any frame. Every other status is reported or ignored, as the run
// sequence says.
bool ends_the_run(const std::string& op, int call, int frames) {
    if (op == "camera.check_link" || op == "camera.init_camera" || op == "camera.set_video_mode" ||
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

// A run of several files where one cannot be written (its folder removed while the frames
// came in): none of the run's files replaces anything, so no new mean stands beside an old
// noise file, and standard error says so.
TEST_F(Hardening, AFileThatCannotBeWrittenLeavesEveryFileOfTheRunAsItWas) {
    std::filesystem::create_directory(dir / "noise");
    for (const char* name : {"mean.tif", "noise/noise.tif", "saturation.png"}) {
        write_file(dir / name, std::string("old ") + name);
    }
    write_file(dir / "run.scenario", "frame.value = 100\ndelay.camera.acquire_image = 300\n");
    std::thread remover([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::filesystem::remove_all(dir / "noise");
    });
    const auto r = run({"-n", "3", "--scenario", "run.scenario", "-o", "mean.tif", "--noise",
                        "noise/noise.tif", "--saturation", "saturation.png"},
                       {}, false);
    remover.join();
    EXPECT_EQ(r.signal, SIGABRT) << r.err;
    EXPECT_NE(r.err.find("camavg: cannot open for writing noise/noise.tif\n"
                         "camavg: No such file or directory\n"
                         "camavg: none of the run's files was stored\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(dir / "mean.tif"), "old mean.tif");
    EXPECT_EQ(read_file(dir / "saturation.png"), "old saturation.png");
    EXPECT_EQ(dir.listing(), "mean.tif run.scenario saturation.png");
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

// --- destinations of every kind ---------------------------------------------------------

bool is_png(const std::string& bytes) {
    return bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0;
}

TEST_F(Hardening, EveryKindOfDestination) {
    write_file(dir / "run.scenario", "frame.value = 1\n");
    const std::vector<std::string> args = {"--scenario", "run.scenario", "-o"};
    auto run_to = [&](const std::string& output) {
        std::vector<std::string> a = args;
        a.push_back(output);
        return run(a, {}, false);
    };

    // A symbolic link stays; the file it leads to is replaced, beside itself.
    std::filesystem::create_directory(dir / "images");
    write_file(dir / "images" / "real.png", "earlier");
    std::filesystem::create_symlink("images/real.png", dir / "link.png");
    ASSERT_EQ(run_to("link.png").exit_status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.png"));
    EXPECT_TRUE(is_png(read_file(dir / "images" / "real.png")));
    EXPECT_EQ(std::filesystem::directory_iterator(dir / "images")->path().filename(), "real.png");

    // A dangling link creates its file.
    std::filesystem::create_symlink("images/new.png", dir / "dangling.png");
    ASSERT_EQ(run_to("dangling.png").exit_status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.png"));
    EXPECT_TRUE(is_png(read_file(dir / "images" / "new.png")));

    // An existing file keeps its mode (and, as root, its owner and group).
    write_file(dir / "private.png", "earlier");
    std::filesystem::permissions(dir / "private.png", std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "private.png").c_str(), 1234, 5678), 0);
    }
    ASSERT_EQ(run_to("private.png").exit_status, 0);
    struct stat info {};
    ASSERT_EQ(stat((dir / "private.png").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(info.st_uid, 1234u);
        EXPECT_EQ(info.st_gid, 5678u);
    }
    EXPECT_TRUE(is_png(read_file(dir / "private.png")));

    // A FIFO is written in place: a reader gets the whole image.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string streamed;
    std::thread reader([&] { streamed = read_file(dir / "fifo"); });
    const auto fifo_run = run_to("fifo");
    reader.join();
    EXPECT_EQ(fifo_run.exit_status, 0) << fifo_run.err;
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo"));
    EXPECT_TRUE(is_png(streamed));

    // A device too: never replaced by a file.
    if (!root) {
        GTEST_SKIP() << "device nodes need root (mknod): the device case is not tested";
    }
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(run_to("null").exit_status, 0);
    ASSERT_EQ(stat((dir / "null").c_str(), &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    EXPECT_EQ(dir.listing(), "dangling.png fifo images link.png null private.png run.scenario");
}

// --- every signal, in every phase ------------------------------------------------------------

TEST_F(Hardening, EverySignalInEveryPhaseStopsTheRunAndStoresNothing) {
    struct Signal {
        int number;
        int exit_status;
    };
    struct Phase {
        const char* name;
        const char* scenario;
        const char* pause_before_commit_ms;
    };
    for (const Phase& phase : {
             Phase{"setup", "frame.value = 1\ndelay.camera.init_camera = 3000\n", nullptr},
             Phase{"acquisition", "frame.value = 1\ndelay.camera.acquire_image = 3000\n", nullptr},
             Phase{"write", "frame.value = 1\n", "3000"},
         }) {
        for (const Signal sig :
             {Signal{SIGHUP, 129}, Signal{SIGINT, 130}, Signal{SIGQUIT, 131}, Signal{SIGPIPE, 141},
              Signal{SIGTERM, 130}, Signal{SIGXFSZ, 153}}) {
            const std::string where =
                std::string(phase.name) + ", signal " + std::to_string(sig.number);
            write_file(dir / "test.png", "earlier image");
            write_file(dir / "run.scenario", phase.scenario);
            ProcessOptions options;
            options.signal_after_ms = 300;
            options.signal = sig.number;
            const char* program = std::getenv("CAMAVG_EXE");
            if (phase.pause_before_commit_ms != nullptr) {
                options.environment.emplace_back("CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS",
                                                 phase.pause_before_commit_ms);
                options.signal_after_ms = -1;
                options.signal_in_pause = 1;
                program = CAMAVG_WITH_TEST_HOOKS;
            }
            const auto r = run({"--scenario", "run.scenario"}, options, true, program);
            EXPECT_EQ(r.signal, 0) << where;
            EXPECT_EQ(r.exit_status, sig.exit_status) << where << "\n" << r.err;
            EXPECT_NE(r.err.find("camavg: interrupted; nothing was stored"), std::string::npos)
                << where << "\n"
                << r.err;
            const bool written = std::string(phase.name) == "write";
            EXPECT_EQ(r.out.find("maximum value") != std::string::npos, written) << where;
            if (std::string(phase.name) == "acquisition") {
                EXPECT_EQ(trace_tail(), "camera.stop_acquisition() = 0") << where;
            }
            EXPECT_EQ(read_file(dir / "test.png"), "earlier image") << where;
            EXPECT_EQ(dir.listing(), "run.scenario test.png trace") << where;
        }
    }
}

// The new file has no name until it is complete, and a new destination gets it in one step:
// SIGKILL leaves nothing behind. Only in the moment between naming a finished file and
// moving it over an existing destination does a complete temporary file remain beside it.
TEST_F(Hardening, KilledDuringTheWriteLeavesNothingBehindButAFinishedTemporary) {
    struct Case {
        const char* pause;  // the test build's pause, in which SIGKILL arrives
        bool existing;      // an earlier test.png
        const char* left;   // what the folder holds then, a temporary file as "TEMP"
    };
    for (const Case& c : {
             Case{"CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS", true, "run.scenario test.png"},
             Case{"CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS", false, "run.scenario"},
             Case{"CAMAVG_TEST_PAUSE_AFTER_NAMING_MS", true, "TEMP run.scenario test.png"},
             // no such moment: the image takes its name in one step, and the run ends
             Case{"CAMAVG_TEST_PAUSE_AFTER_NAMING_MS", false, "run.scenario test.png"},
         }) {
        const std::string where = std::string(c.pause) + (c.existing ? ", over a file" : "");
        std::filesystem::remove(dir / "test.png");
        if (c.existing) write_file(dir / "test.png", "earlier image");
        write_file(dir / "run.scenario", "frame.value = 1\n");
        ProcessOptions options;
        options.environment.emplace_back(c.pause, "3000");
        options.signal_in_pause = 1;
        options.signal = SIGKILL;
        const auto r = run({"--scenario", "run.scenario"}, options, false, CAMAVG_WITH_TEST_HOOKS);
        std::string temporaries;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
            if (!entry.path().filename().string().starts_with("test.png.tmp-")) continue;
            EXPECT_TRUE(is_png(read_file(entry.path()))) << where << ": a finished image";
            std::filesystem::remove(entry.path());
            temporaries += "TEMP ";
        }
        EXPECT_EQ(temporaries + dir.listing(), c.left) << where;
        if (c.existing) {
            EXPECT_EQ(r.signal, SIGKILL) << where;
            EXPECT_EQ(read_file(dir / "test.png"), "earlier image") << where;
        } else if (std::string_view(c.left).ends_with("test.png")) {
            EXPECT_EQ(r.exit_status, 0) << where;
            EXPECT_TRUE(is_png(read_file(dir / "test.png"))) << where;
        }
    }
}

// A signal while the open of a FIFO waits for a reader, or a write into one waits for it to
// read, ends the run as a signal anywhere else does.
TEST_F(Hardening, SignalsWhileWaitingOnAFifo) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A frame larger than 640 x 480: its PNG is deflated in blocks on other threads, and the
    // signal is still the writer's.
    write_file(dir / "large.scenario", "sensor.width = 1280\nsensor.height = 960\n");
    struct Wait {
        const char* name;
        std::vector<std::string> args;
        bool trace;     // the trace is the FIFO
        bool reader;    // a reader that never reads: the write waits, once the pipe is full
        int signal_ms;  // well after the open or write has begun to wait, even under load
    };
    for (const Wait& w : {
             // An open with no reader waits for ever: the signal comes late enough that a
             // sanitized build on a loaded machine has reached it.
             Wait{"opening the image's FIFO", {"-o", "fifo"}, false, false, 1500},
             Wait{"opening the trace's FIFO", {}, true, false, 1500},
             // the default scene's noise: more than a pipe holds
             Wait{"writing the PNG", {"-o", "fifo"}, false, true, 1500},
             Wait{"writing a PNG in blocks",
                  {"--scenario", "large.scenario", "--roi", "full", "-o", "fifo"},
                  false,
                  true,
                  1500},
             Wait{"writing the TIFF", {"-o", "fifo", "--format", "tiff"}, false, true, 1500},
         }) {
        for (const auto& [number, status] :
             {std::pair{SIGHUP, 129}, std::pair{SIGINT, 130}, std::pair{SIGTERM, 130}}) {
            const std::string where = std::string(w.name) + ", signal " + std::to_string(number);
            const int reader = w.reader ? open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK) : -1;
            ProcessOptions options;
            options.signal_after_ms = w.signal_ms;
            options.signal = number;
            options.kill_after_ms = 30000;
            if (w.trace) options.environment.emplace_back("CAMAVG_TRACE", (dir / "fifo").string());
            const auto r = run(w.args, options, false);
            if (reader >= 0) close(reader);
            EXPECT_EQ(r.signal, 0) << where << "\n" << r.err;
            EXPECT_EQ(r.exit_status, status) << where << "\n" << r.err;
            EXPECT_NE(r.err.find("camavg: interrupted; nothing was stored"), std::string::npos)
                << where << "\n"
                << r.err;
            EXPECT_EQ(r.out.find("maximum value") != std::string::npos, !w.trace) << where;
            EXPECT_EQ(dir.listing(), "fifo large.scenario") << where;
        }
    }
}

// The pauses that tests use are in the tests' build only, and bounded there: camavg never
// waits for its environment.
TEST_F(Hardening, NoTestPauseInCamavg) {
    write_file(dir / "run.scenario", "frame.value = 1\n");
    for (const char* program :
         {static_cast<const char*>(std::getenv("CAMAVG_EXE")), CAMAVG_WITH_TEST_HOOKS}) {
        ProcessOptions options;
        options.environment.emplace_back("CAMAVG_TEST_PAUSE_BEFORE_COMMIT_MS",
                                         "99999999999999999999");
        options.kill_after_ms = 60000;
        const auto r = run({"--scenario", "run.scenario"}, options, false, program);
        EXPECT_EQ(r.exit_status, 0) << program << "\n" << r.err;
        EXPECT_TRUE(is_png(read_file(dir / "test.png"))) << program;
        const bool test_build = std::string_view(program) == CAMAVG_WITH_TEST_HOOKS;
        EXPECT_EQ(r.err.find("test hook") != std::string::npos, test_build) << r.err;
    }
}

TEST_F(Hardening, IgnoredSignalsStayIgnored) {
    // As nohup or a shell's background job would start it.
    write_file(dir / "run.scenario", "frame.value = 1\ndelay.camera.acquire_image = 600\n");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        ProcessOptions options;
        options.working_dir = dir.path();
        options.signal_after_ms = 200;
        options.signal = SIGINT;
        const auto r =
            run_process(std::getenv("CAMAVG_EXE"),
                        on_the_simulated_camera({"--scenario", "run.scenario"}), options);
        _exit(r.exit_status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // the SIGINT was ignored and the image stored
    EXPECT_TRUE(is_png(read_file(dir / "test.png")));
}

// --- standard output, the trace and the standard descriptors ------------------------------

TEST_F(Hardening, UnwritableStandardOutputIsAFailure) {
    write_file(dir / "run.scenario", "frame.value = 1\n");
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    for (const Case& c : {
             Case{{"--help"},
                  "camavg: standard output could not be written: No space left on device\n"},
             Case{{"--version"}, "camavg: standard output could not be written"},
             Case{{"--scenario", "run.scenario"},
                  "standard output could not be written: No space left on device; the image was "
                  "stored as 'test.png'\n"},
         }) {
        ProcessOptions options;
        options.stdout_path = "/dev/full";
        const auto r = run(c.args, options, false);
        EXPECT_EQ(r.exit_status, 1) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(Hardening, TraceProblemsAreNeverSilent) {
    write_file(dir / "run.scenario", "frame.value = 1\n");
    // The trace may not be the image: named so, or through a link that would create it
    // (the image, moved over the file the trace made, would leave no trace at all).
    std::filesystem::create_symlink("out.png", dir / "dangling");
    for (const char* trace : {"out.png", "dangling"}) {
        ProcessOptions same;
        same.environment.emplace_back("CAMAVG_TRACE", (dir / trace).string());
        const auto r = run({"--scenario", "run.scenario", "-o", "out.png"}, same, false);
        EXPECT_EQ(r.exit_status, 2) << trace;
        EXPECT_NE(r.err.find("is the image's file"), std::string::npos) << r.err;
        EXPECT_EQ(dir.listing(), "dangling run.scenario") << trace;
    }

    // A trace that cannot be written in full is reported when the run ends.
    ProcessOptions full;
    full.environment.emplace_back("CAMAVG_TRACE", "/dev/full");
    const auto r = run({"--scenario", "run.scenario"}, full, false);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("camavg: the trace file '/dev/full' could not be written in full"),
              std::string::npos)
        << r.err;
}

TEST_F(Hardening, ClosedStandardDescriptorsNeverReceiveTheTrace) {
    write_file(dir / "run.scenario", "frame.value = 1\n");
    ProcessOptions options;
    options.closed_descriptors = {1};
    const auto r = run({"--scenario", "run.scenario"}, options);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    for (const auto& line : read_trace(dir / "trace")) {
        EXPECT_EQ(line.find("Camera"), std::string::npos)
            << "standard output in the trace: " << line;
    }
    EXPECT_TRUE(is_png(read_file(dir / "test.png")));
}

// --- inputs are read completely or refused ---------------------------------------------------

TEST_F(Hardening, ReadErrorsRefuseTheInput) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers' runtime must come first: no preloaded library";
#else
    write_file(dir / "frames.raw", std::string(2 * 614400, '\x01'));
    write_file(dir / "run.scenario",
               "frame.file = frames.raw\n"
               "status.camera.acquire_image = -7\n");
    struct Case {
        const char* failing;
        const char* message;
    };
    for (const Case& c : {
             Case{"run.scenario:20",
                  "cannot read scenario file 'run.scenario': Input/output error"},
             Case{"frames.raw:700000", "cannot read frame file '"},
         }) {
        ProcessOptions options;
        options.environment.emplace_back("LD_PRELOAD", CAMAVG_FAILING_READ_LIBRARY);
        options.environment.emplace_back("CAMAVG_TEST_FAILING_READ", c.failing);
        const auto r = run({"--scenario", "run.scenario"}, options, false);
        EXPECT_EQ(r.exit_status, 2) << c.failing << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Not a regular file, though stat says so: nothing readable.
    write_file(dir / "mem.scenario", "frame.file = /proc/self/mem\n");
    const auto r = run({"--scenario", "mem.scenario"}, {}, false);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("cannot read frame file"), std::string::npos) << r.err;
#endif
}

TEST_F(Hardening, ControlBytesInMessagesAreEscaped) {
    write_file(dir / "run.scenario", "frame.colour\x1b[2J = 5\n");
    const auto r = run({"--scenario", "run.scenario"}, {}, false);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("frame.colour\\x1B[2J"), std::string::npos) << r.err;
}

TEST_F(Hardening, RunningOutOfMemoryIsAClearFailure) {
#ifdef CAMAVG_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#else
    // A sparse frame file larger than the process may hold.
    const auto frames = dir / "huge.raw";
    write_file(frames, "");
    std::filesystem::resize_file(frames, 3000ull * 614400);
    write_file(dir / "run.scenario", "frame.file = huge.raw\n");
    ProcessOptions options;
    options.address_space_limit = 1024L * 1024 * 1024;
    const auto r = run({"--scenario", "run.scenario"}, options, false);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("camavg: out of memory; nothing was stored"), std::string::npos) << r.err;
#endif
}

}  // namespace
