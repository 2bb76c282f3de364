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
#include "classic_frame.h"
#include "fake_camera_pattern.h"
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

// The simulator's own GenICam description (built into libaravis).
std::string genicam_xml() {
    (void)arv_get_major_version();  // libaravis loaded: its resources registered
    GBytes* bytes = g_resources_lookup_data("/org/aravis/arv-fake-camera.xml",
                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bytes == nullptr) return "";
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string xml(data, size);
    g_bytes_unref(bytes);
    return xml;
}

// Replaces the one occurrence of `from` in xml; "" when it is not there once.
std::string replaced(std::string xml, const std::string& from, const std::string& to) {
    const auto at = xml.find(from);
    if (at == std::string::npos || xml.find(from, at + 1) != std::string::npos) return "";
    return xml.replace(at, from.size(), to);
}

// The description without its Mono16 entry.
std::string genicam_xml_without_mono16() {
    std::string xml = genicam_xml();
    const auto entry = xml.find("<EnumEntry Name=\"Mono16\"");
    const auto end = xml.find("</EnumEntry>", entry);
    if (entry == std::string::npos || end == std::string::npos) return "";
    return xml.erase(entry, end + std::strlen("</EnumEntry>") - entry);
}

// The description of a camera with a sensor of width x height: its SensorWidth and
// SensorHeight, which bound the region, become those numbers.
std::string genicam_xml_of_sensor(int width, int height) {
    std::string xml = replaced(genicam_xml(), "<pValue>SensorWidthRegister</pValue>",
                               "<Value>" + std::to_string(width) + "</Value>");
    return replaced(xml, "<pValue>SensorHeightRegister</pValue>",
                    "<Value>" + std::to_string(height) + "</Value>");
}

// A camera whose Width and Height clamp what is written to them at 320 x 240 while their
// range still says the sensor's 2048 x 2048, as some cameras quietly do.
std::string genicam_xml_clamping_at_320_by_240() {
    std::string xml =
        replaced(genicam_xml(), "<pValue>WidthRegister</pValue>", "<pValue>ClampedWidth</pValue>");
    xml = replaced(xml, "<pValue>HeightRegister</pValue>", "<pValue>ClampedHeight</pValue>");
    const std::string converters =
        "<Converter Name=\"ClampedWidth\"><FormulaTo>(FROM&gt;320)?320:FROM</FormulaTo>"
        "<FormulaFrom>TO</FormulaFrom><pValue>WidthRegister</pValue></Converter>"
        "<Converter Name=\"ClampedHeight\"><FormulaTo>(FROM&gt;240)?240:FROM</FormulaTo>"
        "<FormulaFrom>TO</FormulaFrom><pValue>HeightRegister</pValue></Converter>";
    return replaced(xml, "<IntReg Name=\"WidthRegister\"",
                    converters + "<IntReg Name=\"WidthRegister\"");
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
    // where its ramp's scale is 1: 16-bit samples, so the image is the average itself. The
    // ramp is of the frame's own pixels, wherever on the sensor the region lies.
    void expect_exact_average(const std::vector<std::uint64_t>& ids, const char* file = "test.png",
                              int width = IMAGE_WIDTH, int height = IMAGE_HEIGHT) {
        ASSERT_FALSE(ids.empty());
        const DecodedPng png = read_png(dir / file);
        ASSERT_EQ(png.width, static_cast<unsigned>(width));
        ASSERT_EQ(png.height, static_cast<unsigned>(height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                double sum = 0;
                for (const auto id : ids) sum += fake_ramp(x, y, id, 10000.0);
                const auto expected =
                    static_cast<int>((sum * 1.0) / static_cast<double>(ids.size()));
                ASSERT_EQ(png.samples[static_cast<std::size_t>(y) * width + x], expected)
                    << x << "," << y;
            }
        }
    }

    // Starts the simulator with this GenICam description.
    void start_simulator_with(const std::string& xml, const std::vector<std::string>& extra = {}) {
        ASSERT_NE(xml, "") << "cannot make the simulator's GenICam description";
        write_file(dir / "camera.xml", xml);
        std::vector<std::string> args = {"-g", (dir / "camera.xml").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        start_simulator(args);
    }

    // The notes the run's trace holds, those that start with `start`.
    std::vector<std::string> notes(const std::string& start) const {
        std::vector<std::string> found;
        for (const auto& line : read_trace(dir / "trace")) {
            if (line.rfind(start, 0) == 0) found.push_back(line);
        }
        return found;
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

// A camera with raw Bayer formats only: its samples are averaged raw, and the files say
// which colour filter lies over them (TIFF's CFA tags, FITS's BAYERPAT), as tifffile and
// astropy read them.
TEST_F(GigePeer, RawBayerSamplesAreAveragedWithTheirColourFilterRecorded) {
    std::string xml = genicam_xml();
    for (const char* mono : {"Mono8", "Mono16"}) {
        const auto entry = xml.find(std::string("<EnumEntry Name=\"") + mono + "\"");
        const auto end = xml.find("</EnumEntry>", entry);
        ASSERT_NE(entry, std::string::npos) << mono;
        xml.erase(entry, end + std::strlen("</EnumEntry>") - entry);
    }
    start_simulator_with(xml);
    for (const char* file : {"bayer.tif", "bayer.fits"}) {
        const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "2", "-o", file});
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("if it >= 256*255=65280 image is saturated\n"), std::string::npos);
    }
    EXPECT_EQ(notes("# pixel format "),
              std::vector<std::string>{"# pixel format BayerRG8: 8-bit samples"});
    const auto checked =
        run_process("/usr/bin/python3",
                    {"-c",
                     "import sys, tifffile\n"
                     "from astropy.io import fits\n"
                     "t = tifffile.TiffFile(sys.argv[1]); tags = t.pages[0].tags\n"
                     "assert tags[33421].value == (2, 2), tags[33421].value\n"
                     "assert bytes(tags[33422].value) == bytes([0, 1, 1, 2]), tags[33422].value\n"
                     "assert 'cfa = RGGB' in t.imagej_metadata['Info']\n"
                     "assert 'pixel_format = BayerRG8' in t.imagej_metadata['Info']\n"
                     "h = fits.getheader(sys.argv[2])\n"
                     "assert h['BAYERPAT'] == 'RGGB' and h['PIXFMT'] == 'BayerRG8', h\n"
                     "assert fits.getdata(sys.argv[2]).shape == t.asarray().shape == (480, 640)\n",
                     (dir / "bayer.tif").string(), (dir / "bayer.fits").string()});
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// The whole sensor of a 2448 x 2048 camera, stored as a float TIFF mean: exact, as tifffile
// and numpy read it, for the frames the trace names.
TEST_F(GigePeer, WholeSensorOfALargeCameraIsAveragedExactly) {
    start_simulator_with(genicam_xml_of_sensor(2448, 2048));
    const auto r = run({"--camera", "genicam:127.0.0.1", "--roi", "full", "-s", "1045", "-n", "16",
                        "-o", "full.tif"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(notes("# region "),
              std::vector<std::string>{
                  "# region 2448 x 2048 + 0 + 0 of the sensor's 2448 x 2048, binning 1 x 1"});
    const auto ids = frames_taken(read_trace(dir / "trace"));
    ASSERT_FALSE(ids.empty());
    std::vector<std::string> args = {CAMAVG_CHECK_FAKE_RAMP_MEAN, (dir / "full.tif").string(),
                                     "2448", "2048", "10000"};
    for (const auto id : ids) args.push_back(std::to_string(id));
    const auto checked = run_process("/usr/bin/python3", args);
    EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

// Regions of a large sensor, each exact against the simulator's ramp: the default 640 x 480
// at the sensor's centre, one at given offsets, and one binned; binning an earlier program
// left is reset first.
TEST_F(GigePeer, RegionsOfALargeSensorAreExactAndBinningIsReset) {
    start_simulator_with(genicam_xml_of_sensor(2448, 2048));
    {
        // An earlier program leaves the camera binning 2 x 2.
        ArvCamera* earlier = arv_camera_new("127.0.0.1", nullptr);
        ASSERT_NE(earlier, nullptr);
        arv_camera_set_binning(earlier, 2, 2, nullptr);
        g_object_unref(earlier);
    }
    struct Case {
        std::vector<std::string> args;
        int width, height;
        const char* note;
    };
    for (const Case& c : {
             Case{{},
                  640,
                  480,
                  "# region 640 x 480 + 904 + 784 of the sensor's 2448 x 2048, binning 1 x 1"},
             Case{{"--roi", "100x50+8+16"},
                  100,
                  50,
                  "# region 100 x 50 + 8 + 16 of the sensor's 2448 x 2048, binning 1 x 1"},
             Case{{"--roi", "64x32+0+0", "--binning", "2"},
                  64,
                  32,
                  "# region 64 x 32 + 0 + 0 of the sensor's 2448 x 2048, binning 2 x 2"},
         }) {
        std::vector<std::string> args = {"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "3"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = run(args);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        EXPECT_EQ(notes("# region "), std::vector<std::string>{c.note});
        expect_exact_average(frames_taken(read_trace(dir / "trace")), "test.png", c.width,
                             c.height);
    }
}

// A sensor smaller than the region, and a camera that quietly clamps what it is given: each
// refused at setup, at once, with what the camera has, and no frame waited for.
TEST_F(GigePeer, RegionsTheCameraCannotDeliverAreRefusedAtSetup) {
    struct Case {
        std::string xml;
        const char* problem;
    };
    for (const Case& c : {
             Case{genicam_xml_of_sensor(320, 240),
                  "the camera's frames are at most 320 x 240 (the whole sensor): 640 x 480 does "
                  "not fit"},
             Case{genicam_xml_clamping_at_320_by_240(),
                  "the camera took the region 320 x 240 + 704 + 784 for 640 x 480 + 704 + 784"},
         }) {
        start_simulator_with(c.xml);
        write_file(dir / "test.png", "earlier image");
        const auto started = std::chrono::steady_clock::now();
        const auto r = run({"--camera", "genicam:127.0.0.1", "-n", "3000"});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("Camera SetVideoMode status = -3\n"), std::string::npos) << r.out;
        EXPECT_LT(took, std::chrono::seconds(10));
        const auto trace = read_trace(dir / "trace");
        EXPECT_EQ(std::find(trace.begin(), trace.end(), "camera.start_acquisition() = 0"),
                  trace.end());
        EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
        TearDown();
        simulator = -1;
    }
}

// A stream that stops while the camera still answers its control: the run ends after a few
// frame deadlines with nothing stored, not after one deadline for each frame asked for.
TEST_F(GigePeer, StreamThatStopsWhileControlAnswersEndsTheRun) {
    start_simulator();
    write_file(dir / "test.png", "earlier image");
    const std::string nft = CAMAVG_NFT;
    ASSERT_EQ(std::system((nft + " add table inet camavg_stall").c_str()), 0);
    ASSERT_EQ(std::system((nft + " 'add chain inet camavg_stall out { type filter hook output "
                                 "priority 0; }'")
                              .c_str()),
              0);
    // Everything but the control channel (UDP port 3956) is dropped: no stream packet arrives.
    for (const char* rule :
         {"udp dport 3956 accept", "udp sport 3956 accept", "meta l4proto udp drop"}) {
        ASSERT_EQ(std::system((nft + " add rule inet camavg_stall out " + rule).c_str()), 0)
            << rule;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto r = run({"--camera", "genicam:127.0.0.1", "-s", "1045", "-n", "300"});
    const auto took = std::chrono::steady_clock::now() - started;
    std::system((nft + " delete table inet camavg_stall").c_str());
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("sent no frame for 5 frame deadlines in a row"), std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '!'), 5) << r.out;
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(read_trace(dir / "trace").back(), "camera.stop_acquisition() = 0");
    EXPECT_EQ(read_file(dir / "test.png"), "earlier image");
}

// A camera that names a description camavg must not read: a file of this machine, a download,
// or one too large. Each is refused before Aravis would fetch it, by address and by discovery.
TEST_F(GigePeer, HostileDescriptionAddressesAreRefused) {
    struct Case {
        const char* url;
        const char* problem;
    };
    for (const Case& c : {
             Case{"File:///dev/zero",
                  "names its description 'File:///dev/zero', not one in its own memory"},
             Case{"file:///etc/passwd", "'file:///etc/passwd', not one in its own memory"},
             Case{"http://192.0.2.1/camera.xml", "not one in its own memory (Local:): refused"},
             Case{"Local:huge.xml;10000;8000000", "is 134217728 bytes, more than the 64 MiB"},
         }) {
        start_simulator({"-s", "GV55"});
        {
            // The camera's first URL register (0x200), rewritten as a hostile device would have it.
            GInetAddress* local = g_inet_address_new_from_string("127.0.0.1");
            ArvDevice* device = arv_gv_device_new(local, local, nullptr);
            g_object_unref(local);
            ASSERT_NE(device, nullptr);
            char url[512] = {};
            std::snprintf(url, sizeof url, "%s", c.url);
            ASSERT_TRUE(arv_device_write_memory(device, 0x200, sizeof url, url, nullptr));
            g_object_unref(device);
        }
        for (const char* camera : {"genicam:127.0.0.1", "genicam:GV55"}) {
            const auto r = run({"--camera", camera});
            EXPECT_EQ(r.exit_status, 1) << camera << r.err;
            EXPECT_NE(r.err.find(c.problem), std::string::npos) << camera << ": " << r.err;
            EXPECT_NE(r.out.find("Camera Checklink failed! \n"), std::string::npos) << r.out;
        }
        TearDown();
        simulator = -1;
    }
}

// A camera chosen by discovery, which runs only in this private namespace: the bare name
// takes the first one and says which, a serial number takes that camera, and one no camera
// has is refused with the cameras found.
TEST_F(GigePeer, CamerasAreFoundByDiscoveryAndChosenBySerial) {
    start_simulator({"-s", "GV77"});
    auto r = run({"--camera", "genicam", "-s", "1045"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("camavg: genicam: 1 camera found; taking Aravis Fake, serial GV77 "
                         "(Aravis-Fake-GV77 at 127.0.0.1)"),
              std::string::npos)
        << r.err;
    r = run({"--camera", "genicam:GV77", "-s", "1045"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("taking Aravis Fake, serial GV77"), std::string::npos) << r.err;
    r = run({"--camera", "genicam:GV99", "-s", "1045"});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("no camera has the serial number or id 'GV99'; found:\n"
                         "camavg: genicam:   Aravis Fake, serial GV77"),
              std::string::npos)
        << r.err;
    // Nothing claims that a camera was set up.
    EXPECT_EQ(r.err.find("refused shutter"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("-bit samples"), std::string::npos) << r.err;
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
    // The stack's step is the one nearest half saturation, which for the fake's ramp (its
    // pattern moves with the frame id) depends on which frames arrived: any of the sweep's.
    ASSERT_EQ(exposures.size(), 4u);
    EXPECT_EQ((std::vector<double>(exposures.begin(), exposures.begin() + 3)),
              (std::vector<double>{10000, 13000, 16000}));
    EXPECT_NE(std::find(exposures.begin(), exposures.begin() + 3, exposures[3]),
              exposures.begin() + 3);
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
