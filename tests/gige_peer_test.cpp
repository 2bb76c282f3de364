// camavg against an independent GigE Vision camera simulator, arv-fake-gv-camera-0.8 (Debian's
// aravis-tools), over a real network stack: UDP on loopback inside a private network
// namespace that this test program makes for itself (unshare), so nothing is ever sent on the
// machine's own networks.
#include <arv.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fake_camera_pattern.h"
#include "image_plane.h"
#include "png_reader.h"
#include "temp_dir.h"

namespace {

// A network namespace of this process's own with loopback up; "" or what failed.
std::string enter_private_network() {
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("cannot make a private network namespace (unshare, needs root): ") +
               std::strerror(errno);
    }
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &request) != 0) return "cannot read loopback's flags";
    request.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &request) != 0) return "cannot bring loopback up";
    close(s);
    return "";
}

// The simulator's own GenICam description (built into libaravis), without its Mono16 entry.
std::string genicam_xml_without_mono16() {
    (void)arv_get_major_version();  // libaravis loaded: its resources registered
    GBytes* bytes = g_resources_lookup_data("/org/aravis/arv-fake-camera.xml",
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return "";
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string xml(data, size);
    g_bytes_unref(bytes);
    const auto entry = xml.find("<EnumEntry Name=\"Mono16\"");
    const auto end = xml.find("</EnumEntry>", entry);
    if (entry == std::string::npos || end == std::string::npos) return "";
    return xml.erase(entry, end + std::strlen("</EnumEntry>") - entry);
}

// The ids of the frames a run took, from its trace: each taken frame's "# frame ID" note.
std::vector<std::uint64_t> frames_taken(const std::vector<std::string>& trace) {
    std::vector<std::uint64_t> ids;
    for (std::size_t k = 1; k < trace.size(); ++k) {
        if (trace[k - 1] == "camera.acquire_image() = 0" && trace[k].rfind("# frame ", 0) == 0) {
            ids.push_back(std::stoull(trace[k].substr(8)));
        }
    }
    return ids;
}

class GigePeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { network_problem = new std::string(enter_private_network()); }

    void SetUp() override {
        ASSERT_EQ(*network_problem, "") << "these tests must run in a private network namespace";
    }

    // Starts arv-fake-gv-camera-0.8 on loopback, with these further arguments.
    void start_simulator(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"arv-fake-gv-camera-0.8", "-i", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        simulator = fork();
        ASSERT_GE(simulator, 0);
        if (simulator == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        usleep(500 * 1000);  // the simulator listens
        int status = 0;
        ASSERT_EQ(waitpid(simulator, &status, WNOHANG), 0)
            << "arv-fake-gv-camera-0.8 (Debian's aravis-tools) did not start";
    }

    void TearDown() override {
        if (simulator > 0) {
            kill(simulator, SIGTERM);
            waitpid(simulator, nullptr, 0);
        }
    }

    ProcessResult run(const std::vector<std::string>& args) {
        ProcessOptions options;
        options.working_dir = dir.path();
        options.environment.emplace_back("CAMAVG_TRACE", (dir / "trace").string());
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }

    // The stored image is the average of the simulator's frames with these ids at 10 ms,
    // where its ramp's scale is 1: 16-bit samples, so the image is the average itself.
    void expect_exact_average(const std::vector<std::uint64_t>& ids) {
        ASSERT_FALSE(ids.empty());
        const DecodedPng png = read_png(dir / "test.png");
        ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                double sum = 0;
                for (const auto id : ids) sum += fake_ramp(x, y, id, 10000.0);
                const auto expected =
                    static_cast<int>((sum * 1.0) / static_cast<double>(ids.size()));
                ASSERT_EQ(png.samples[y * IMAGE_WIDTH + x], expected) << x << "," << y;
            }
        }
    }

    static std::string* network_problem;
    pid_t simulator = -1;
    TempDir dir;
};

std::string* GigePeer::network_problem = nullptr;

// The camera streams to the address camavg opened it from: frames arrive, the stored image
// is the average of the frames taken, pixel for pixel, and the trace holds what the camera
// reported back.
TEST_F(GigePeer, ExactAverageOfTheSimulatorsFramesOverUdp) {
    start_simulator();
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "4"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("if it >= 1*65535=65535 image is saturated\n"), std::string::npos);

    const auto trace = read_trace(dir / "trace");
    for (const char* note :
         {"# camera Aravis Fake, serial GV01", "# pixel format Mono16: 16-bit samples",
          "# gain 0 asked, the camera reports 0", "# exposure 10000 us"}) {
        EXPECT_NE(std::find(trace.begin(), trace.end(), note), trace.end()) << note;
    }
    const auto ids = frames_taken(trace);
    ASSERT_EQ(ids.size(), 4u);
    expect_exact_average(ids);
}

// A camera that goes away mid-run is a failure, found at the frame's deadline: nothing is
// stored and the earlier image stays.
TEST_F(GigePeer, CameraKilledMidRunEndsTheRunWithNothingStored) {
    start_simulator();
    write_file(dir / "test.png", "earlier image");
    std::thread killer([pid = simulator] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        kill(pid, SIGKILL);
    });
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "300"});
    killer.join();
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("problem with taking pictures_2, error= -1 \n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("camavg: genicam: the camera was lost"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
    // Found at the first frame's deadline (about 1 s), not after one time-out per frame.
    const std::string raw = read_file(dir / "trace");
    const auto call = raw.find("camera.acquire_image() = -1  (");
    ASSERT_NE(call, std::string::npos) << raw;
    EXPECT_LT(std::stod(raw.substr(call + 30)), 3000.0);
}

// Stream packets dropped on the way (nftables, in this namespace only): damaged frames are
// left out with the reason, and the image is the exact average of the frames taken.
TEST_F(GigePeer, DroppedStreamPacketsLeaveDamagedFramesOut) {
    start_simulator();
    const std::string nft = CAMAVG_NFT;
    ASSERT_EQ(std::system((nft + " add table inet camavg_test").c_str()), 0);
    ASSERT_EQ(std::system((nft + " 'add chain inet camavg_test out { type filter hook output "
                                 "priority 0; }'")
                              .c_str()),
              0);
    // Stream packets are the long ones; one in 500 of them is dropped.
    ASSERT_EQ(std::system((nft + " add rule inet camavg_test out meta length '>' 1000 numgen "
                                 "random mod 500 '<' 1 drop")
                              .c_str()),
              0);
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "20"});
    std::system((nft + " delete table inet camavg_test").c_str());
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("dropped: "), std::string::npos) << r.err;
    const auto ids = frames_taken(read_trace(dir / "trace"));
    const auto timed_out = static_cast<std::size_t>(
        std::count(r.out.begin(), r.out.end(), '!'));  // "camera frame timed out! 2, "
    EXPECT_EQ(ids.size() + timed_out, 20u) << r.out;
    expect_exact_average(ids);
}

// A camera without Mono16 (its own description, -g): the deepest format it has is Mono8,
// so the samples are 8-bit and the image holds 256 x the average.
TEST_F(GigePeer, CameraWithoutMono16DeliversEightBitSamples) {
    const std::string xml = genicam_xml_without_mono16();
    ASSERT_NE(xml, "") << "cannot read the simulator's GenICam description from libaravis";
    write_file(dir / "mono8.xml", xml);
    start_simulator({"-g", (dir / "mono8.xml").string()});
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("if it >= 256*255=65280 image is saturated\n"), std::string::npos)
        << r.out;
    const auto trace = read_trace(dir / "trace");
    EXPECT_NE(std::find(trace.begin(), trace.end(), "# pixel format Mono8: 8-bit samples"),
              trace.end());
    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    for (const auto sample : png.samples) {
        ASSERT_EQ(sample % 256, 0);
        ASSERT_LE(sample, 65280);
    }
}

}  // namespace

namespace {

// The EMVA 1288 sweep through the GigE Vision stack: every stored frame is the frame the
// camera sent, sample for sample, and the descriptor holds the exposures it reported back.
TEST_F(GigePeer, Emva1288CaptureStoresTheCamerasFramesAsTheyAre) {
    start_simulator();
    const auto r = run({"emva1288", "capture", "data", "--camera", "genicam:127.0.0.1", "--shutter",
                        "1045:1105", "--steps", "3", "--stack", "3"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    const auto ids = frames_taken(read_trace(dir / "trace"));
    ASSERT_EQ(ids.size(), 7u);  // three pairs, then one more frame for the stack

    // The descriptor's series: their exposures and frames, in the order they were taken.
    std::vector<std::pair<double, std::string>> frames;  // (exposure us, file)
    double exposure_us = 0;
    std::vector<double> exposures;
    for (const std::string& line : read_lines(dir / "data/EMVA1288_Data.txt")) {
        if (line.starts_with("b ")) {
            exposure_us = std::stod(line.substr(2)) / 1000.0;
            exposures.push_back(exposure_us);
        }
        // The stack is a series of its own that begins with its step's pair: each file once.
        if (line.starts_with("i ") &&
            std::none_of(frames.begin(), frames.end(),
                         [&](const auto& f) { return f.second == line.substr(2); }))
            frames.emplace_back(exposure_us, line.substr(2));
    }
    EXPECT_EQ(exposures, (std::vector<double>{10000, 13000, 16000, 13000}));
    ASSERT_EQ(frames.size(), 7u);
    // The stack's extra frame was taken last: move it to the end.
    const auto extra = std::find_if(frames.begin(), frames.end(),
                                    [](const auto& f) { return f.second.ends_with("_002.png"); });
    ASSERT_NE(extra, frames.end());
    std::rotate(extra, extra + 1, frames.end());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const DecodedPng png = read_png(dir / "data" / frames[k].second);
        ASSERT_EQ(png.samples.size(), IMAGE_PIXELS) << frames[k].second;
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                ASSERT_EQ(png.samples[y * IMAGE_WIDTH + x],
                          fake_ramp(x, y, ids[k], frames[k].first))
                    << frames[k].second << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
