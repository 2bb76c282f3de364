// camavg against an independent GigE Vision camera simulator, arv-fake-gv-camera-0.8 (Debian's
// aravis-tools), over a real network stack: UDP on loopback inside a private network
// namespace that this test program makes for itself (unshare), so nothing is ever sent on the
// machine's own networks.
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
#include <cstdlib>
#include <cstring>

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

class GigePeer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { network_problem = new std::string(enter_private_network()); }

    void SetUp() override {
        ASSERT_EQ(*network_problem, "") << "these tests must run in a private network namespace";
        simulator = fork();
        ASSERT_GE(simulator, 0);
        if (simulator == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp("arv-fake-gv-camera-0.8", "arv-fake-gv-camera-0.8", "-i", "127.0.0.1",
                   static_cast<char*>(nullptr));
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
        return run_process(std::getenv("CAMAVG_EXE"), args, options);
    }

    static std::string* network_problem;
    pid_t simulator = -1;
    TempDir dir;
};

std::string* GigePeer::network_problem = nullptr;

// The camera streams to the address camavg opened it from: frames arrive, and the stored
// image is the simulator's frame times 16, pixel for pixel.
TEST_F(GigePeer, ExactImageFromTheSimulatorOverUdp) {
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("timed out"), std::string::npos) << r.out;

    const DecodedPng png = read_png(dir / "test.png");
    ASSERT_EQ(png.samples.size(), IMAGE_PIXELS);
    constexpr double EXPOSURE_US = 10000.0;
    std::uint64_t id = 0;
    for (std::uint64_t candidate = 0; candidate < 65536 && id == 0; ++candidate) {
        bool row_matches = true;
        for (int x = 0; x < IMAGE_WIDTH && row_matches; ++x) {
            const int expected = std::min(16 * fake_ramp(x, 1, candidate, EXPOSURE_US), 65535);
            row_matches = expected == png.samples[IMAGE_WIDTH + x];
        }
        if (row_matches) id = candidate + 1;
    }
    ASSERT_NE(id, 0u) << "no frame of the simulator's pattern matches the image";
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            const int expected = std::min(16 * fake_ramp(x, y, id - 1, EXPOSURE_US), 65535);
            ASSERT_EQ(png.samples[y * IMAGE_WIDTH + x], expected) << x << "," << y;
        }
    }
}

}  // namespace
