// The live view's parts that decide on their own: the listen address and command line, who
// may use the page, the newest-frame slot between the camera thread and the server, and what
// the server makes of a frame. The page itself is tested in a browser (tests/live/).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "live_access.h"
#include "live_frames.h"
#include "live_options.h"

namespace {

// Allocations on this thread while counting.
thread_local bool counting = false;
thread_local int allocations = 0;

}  // namespace

// The replacements pair malloc with free; GCC takes operator delete's free for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

TEST(LiveListenAddress, TakesNumericAddressesAndLocalhost) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        bool loopback, wildcard, ipv6;
    };
    const Case cases[] = {
        {"127.0.0.1:8765", true, "127.0.0.1", 8765, true, false, false},
        {"127.20.30.40:1", true, "127.20.30.40", 1, true, false, false},
        {"localhost:0", true, "127.0.0.1", 0, true, false, false},
        {"0.0.0.0:80", true, "0.0.0.0", 80, false, true, false},
        {"192.168.1.5:65535", true, "192.168.1.5", 65535, false, false, false},
        {"[::1]:8765", true, "::1", 8765, true, false, true},
        {"[::]:9000", true, "::", 9000, false, true, true},
        {"[fe80::1]:9000", true, "fe80::1", 9000, false, false, true},
        // Refused: names, short or octal-looking forms, ports out of range or missing.
        {"lab-pc:8765", false, "", 0, false, false, false},
        {"127.1:8765", false, "", 0, false, false, false},
        {"01.2.3.4:80", false, "", 0, false, false, false},
        {"1.2.3.4", false, "", 0, false, false, false},
        {"1.2.3.4:", false, "", 0, false, false, false},
        {"1.2.3.4:65536", false, "", 0, false, false, false},
        {"1.2.3.4:-1", false, "", 0, false, false, false},
        {"1.2.3.4:80x", false, "", 0, false, false, false},
        {":8765", false, "", 0, false, false, false},
        {"::1:8765", false, "", 0, false, false, false},
        {"[::1]8765", false, "", 0, false, false, false},
        {"[::1:8765", false, "", 0, false, false, false},
        {"[127.0.0.1]:80", false, "", 0, false, false, false},
    };
    for (const Case& c : cases) {
        ListenAddress a;
        std::string error;
        ASSERT_EQ(parse_listen_address(c.text, a, error), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.loopback, c.loopback) << c.text;
        EXPECT_EQ(a.wildcard, c.wildcard) << c.text;
        EXPECT_EQ(a.ipv6, c.ipv6) << c.text;
    }
}

ParsedLiveCommandLine parse(std::vector<const char*> args) {
    args.insert(args.begin(), "live");
    return parse_live_options(static_cast<int>(args.size()), args.data());
}

TEST(LiveCommandLine, TakesThePlainRunsCameraOptionsAsThePlainRunDoes) {
    const ParsedLiveCommandLine p =
        parse({"--camera=sim", "--roi", "320x240+8+16", "--binning", "2", "--exposure", "1.5ms",
               "--gain", "6dB", "--listen", "0.0.0.0:9000", "--output-dir", "out", "--allow-host",
               "Lab-PC.Example", "--allow-host", "proxy"});
    ASSERT_EQ(p.command, LiveCommand::run) << p.error;
    const LiveOptions& o = p.options;
    EXPECT_EQ(o.run.camera, "sim");
    EXPECT_EQ(o.run.frame_format.region, (RegionRequest{RegionRequest::Kind::at, 320, 240, 8, 16}));
    EXPECT_EQ(o.run.frame_format.binning, 2);
    EXPECT_EQ(o.run.exposure_us, 1500.0);
    EXPECT_EQ(o.run.gain_db, 6.0);
    EXPECT_FALSE(o.listen.loopback);
    EXPECT_EQ(o.listen.port, 9000);
    EXPECT_EQ(o.output_dir, "out");
    EXPECT_EQ(o.allowed_hosts, (std::vector<std::string>{"lab-pc.example", "proxy"}));

    const ParsedLiveCommandLine defaults = parse({});
    ASSERT_EQ(defaults.command, LiveCommand::run);
    EXPECT_TRUE(defaults.options.listen.loopback);
    EXPECT_EQ(defaults.options.listen.host, "127.0.0.1");
    EXPECT_EQ(defaults.options.listen.port, LIVE_DEFAULT_PORT);
    EXPECT_TRUE(defaults.options.output_dir.empty());
    EXPECT_EQ(parse({"--help"}).command, LiveCommand::help);
}

TEST(LiveCommandLine, RefusesWhatThePlainRunRefusesAndWhatIsNotTheLiveViews) {
    const struct {
        std::vector<const char*> args;
        const char* says;
    } cases[] = {
        {{"-s", "20", "--exposure", "1ms"}, "not both"},
        {{"--exposure", "20"}, "--exposure"},
        {{"--binning", "0"}, "--binning"},
        {{"--gain"}, "needs a value"},
        {{"-n", "16"}, "unknown option '-n' for live"},
        {{"-o", "x.png"}, "unknown option '-o' for live"},
        {{"--listen", "lab-pc:80"}, "--listen"},
        {{"--listen"}, "needs a value"},
        {{"--output-dir="}, "non-empty"},
        {{"--allow-host", "a/b"}, "--allow-host"},
        {{"stray"}, "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        const ParsedLiveCommandLine p = parse(c.args);
        EXPECT_EQ(p.command, LiveCommand::error) << c.says;
        EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
    }
}

TEST(LiveAccess, HostOfAHostHeader) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1:8765", "127.0.0.1"},
        {"LocalHost", "localhost"},
        {"[::1]:80", "[::1]"},
        {"Lab-PC.example:8765", "lab-pc.example"},
        {"[::1]", "[::1]"},
        // Malformed: empty, a bare IPv6 address, ports that are no port, other characters.
        {"", ""},
        {"::1", ""},
        {"a:b:c", ""},
        {"host:", ""},
        {"host:80x", ""},
        {"host:1234567", ""},
        {"[::1]x", ""},
        {"evil.example/x", ""},
        {"evil example", ""},
        {"ev%69l", ""},
    };
    for (const auto& [header, host] : cases) EXPECT_EQ(host_of(header), host) << header;
}

TEST(LiveAccess, JudgesHostOriginFetchSiteAndToken) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    AccessPolicy loopback{true, token, {"lab-pc"}};
    AccessPolicy network{false, token, {"lab-pc"}};
    using R = LiveResource;
    using A = Access;
    struct Case {
        const AccessPolicy* policy;
        R resource;
        const char* method;
        const char* host;
        const char* origin;
        const char* site;
        const char* mode;
        const char* token;
        A expected;
    };
    const char* t = token.c_str();
    const Case cases[] = {
        // Loopback: the page, frames and figures without a token, controls with it.
        {&loopback, R::page, "GET", "127.0.0.1:8765", "", "", "", "", A::allowed},
        {&loopback, R::view, "GET", "localhost:9000", "", "", "", "", A::allowed},
        {&loopback, R::view, "GET", "[::1]:8765", "http://[::1]:8765", "same-origin", "cors", "",
         A::allowed},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "http://127.0.0.1:8765", "same-origin",
         "cors", t, A::allowed},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "", "", "", t, A::allowed},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "http://127.0.0.1:8765", "", "", "",
         A::needs_token},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "", "", "",
         "0123456789abcdef0123456789abcdee", A::needs_token},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "", "", "", "0123456789abcdef",
         A::needs_token},
        // Names: loopback's and those given; another site's name or an address beyond loopback not.
        {&loopback, R::page, "GET", "lab-pc:8765", "", "", "", "", A::allowed},
        {&loopback, R::page, "GET", "evil.example:8765", "", "", "", "", A::unknown_host},
        {&loopback, R::page, "GET", "192.0.2.1:8765", "", "", "", "", A::unknown_host},
        {&loopback, R::asset, "GET", "", "", "", "", "", A::unknown_host},
        // Origins: only the page's own, whatever the port and case.
        {&loopback, R::view, "GET", "127.0.0.1:8765", "http://127.0.0.1:8766", "", "", "",
         A::cross_origin},
        {&loopback, R::view, "GET", "127.0.0.1:8765", "http://evil.example", "", "", "",
         A::cross_origin},
        {&loopback, R::view, "GET", "127.0.0.1:8765", "https://127.0.0.1:8765", "", "", "",
         A::cross_origin},
        {&loopback, R::view, "GET", "127.0.0.1:8765", "null", "", "", "", A::cross_origin},
        {&loopback, R::view, "GET", "LOCALHOST:8765", "http://localhost:8765", "", "", "",
         A::allowed},
        {&loopback, R::control, "POST", "127.0.0.1:8765", "http://evil.example", "cross-site",
         "cors", t, A::cross_origin},
        // Requests without an Origin from other sites' pages; a link to the page itself may be.
        {&loopback, R::view, "GET", "127.0.0.1:8765", "", "cross-site", "no-cors", "",
         A::cross_origin},
        {&loopback, R::view, "GET", "127.0.0.1:8765", "", "same-site", "no-cors", "",
         A::cross_origin},
        {&loopback, R::asset, "GET", "127.0.0.1:8765", "", "cross-site", "no-cors", "",
         A::cross_origin},
        {&loopback, R::page, "GET", "127.0.0.1:8765", "", "cross-site", "navigate", "", A::allowed},
        {&loopback, R::view, "GET", "127.0.0.1:8765", "", "cross-site", "navigate", "",
         A::cross_origin},
        {&loopback, R::page, "GET", "127.0.0.1:8765", "", "none", "navigate", "", A::allowed},
        // Beyond loopback: the token for everything but the script and style.
        {&network, R::page, "GET", "198.51.100.7:8765", "", "", "", "", A::needs_token},
        {&network, R::view, "GET", "198.51.100.7:8765", "", "", "", "", A::needs_token},
        {&network, R::asset, "GET", "198.51.100.7:8765", "", "", "", "", A::allowed},
        {&network, R::page, "GET", "198.51.100.7:8765", "", "", "", t, A::allowed},
        {&network, R::view, "GET", "[2001:db8::5]:8765", "", "", "", t, A::allowed},
        {&network, R::view, "GET", "lab-pc:8765", "http://lab-pc:8765", "", "", t, A::allowed},
        {&network, R::view, "GET", "evil.example:8765", "", "", "", t, A::unknown_host},
        {&network, R::control, "POST", "198.51.100.7:8765", "http://198.51.100.7:8765", "", "", t,
         A::allowed},
    };
    for (const Case& c : cases) {
        const RequestHeaders headers{c.method, c.host, c.origin, c.site, c.mode, c.token};
        EXPECT_EQ(judge_request(*c.policy, c.resource, headers), c.expected)
            << c.method << " host '" << c.host << "' origin '" << c.origin << "' site '" << c.site
            << "' token '" << c.token << "' resource " << static_cast<int>(c.resource)
            << (c.policy == &loopback ? " on loopback" : " beyond loopback");
    }
}

TEST(LiveAccess, TokensAreRandomHexadecimal) {
    std::string a, b;
    ASSERT_TRUE(make_access_token(a));
    ASSERT_TRUE(make_access_token(b));
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_token(a, a));
    EXPECT_FALSE(same_token(a, b));
    EXPECT_FALSE(same_token("", ""));
}

// --- the newest-frame slot --------------------------------------------------------------

std::vector<std::uint8_t> frame_of(std::uint8_t value, const FrameShape& shape) {
    return std::vector<std::uint8_t>(shape.bytes(), value);
}

// Big-endian words, as the simulated camera sends them.
FrameView view_of(const std::vector<std::uint8_t>& bytes, const FrameShape& shape) {
    return FrameView{bytes.data(), shape.width, shape.height, nullptr};
}

TEST(NewestFrame, AReaderGetsTheNewestFrameNeverAQueue) {
    NewestFrame slot;
    const FrameShape shape{4, 3, 12};
    slot.reshape(shape);
    EXPECT_FALSE(slot.take(0, std::chrono::milliseconds(1)));
    for (std::uint8_t k = 1; k <= 5; ++k)
        slot.put(view_of(frame_of(k, shape), shape), FrameStamp{k, 0, 0, 0, 1});
    ASSERT_TRUE(slot.take(0, std::chrono::milliseconds(0)));
    EXPECT_EQ(slot.stamp().sequence, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(slot.data(), slot.data() + shape.bytes()),
              frame_of(5, shape));
    EXPECT_EQ(slot.shape().width, 4);
    // Held by the reader, its frame stays while the camera goes on putting.
    slot.put(view_of(frame_of(6, shape), shape), FrameStamp{6, 0, 0, 0, 1});
    slot.put(view_of(frame_of(7, shape), shape), FrameStamp{7, 0, 0, 0, 1});
    EXPECT_EQ(std::vector<std::uint8_t>(slot.data(), slot.data() + shape.bytes()),
              frame_of(5, shape));
    ASSERT_TRUE(slot.take(5, std::chrono::milliseconds(0)));
    EXPECT_EQ(slot.stamp().sequence, 7u);
    EXPECT_EQ(std::vector<std::uint8_t>(slot.data(), slot.data() + shape.bytes()),
              frame_of(7, shape));
    // Nothing newer than what was seen.
    EXPECT_FALSE(slot.take(7, std::chrono::milliseconds(1)));
    slot.release();
}

TEST(NewestFrame, HoldsFramesOfACamerasOwnLayoutAsBigEndianWords) {
    NewestFrame slot;
    const FrameShape shape{3, 1, 16};
    slot.reshape(shape);
    // GenICam's Mono16, little-endian: 0x1234, 0xABCD, 0x0001.
    const std::vector<std::uint8_t> mono16 = {0x34, 0x12, 0xCD, 0xAB, 0x01, 0x00};
    const PixelFormat* format = find_pixel_format("Mono16");
    ASSERT_NE(format, nullptr);
    slot.put(FrameView{mono16.data(), 3, 1, format}, FrameStamp{1, 0, 0, 0, 1});
    ASSERT_TRUE(slot.take(0, std::chrono::milliseconds(0)));
    EXPECT_EQ(std::vector<std::uint8_t>(slot.data(), slot.data() + 6),
              (std::vector<std::uint8_t>{0x12, 0x34, 0xAB, 0xCD, 0x00, 0x01}));
    slot.release();
}

TEST(NewestFrame, PuttingAFrameAllocatesNothingAndNeverWaitsForTheReadersWork) {
    NewestFrame slot;
    const FrameShape shape{640, 480, 12};
    slot.reshape(shape);
    const std::vector<std::uint8_t> frame = frame_of(9, shape);
    slot.put(view_of(frame, shape), FrameStamp{1, 0, 0, 0, 1});
    ASSERT_TRUE(slot.take(0, std::chrono::milliseconds(0)));
    // The reader holds its frame (as while it analyses one) for all the puts below.
    counting = true;
    for (std::uint64_t k = 2; k < 1000; ++k)
        slot.put(view_of(frame, shape), FrameStamp{k, 0, 0, 0, 1});
    counting = false;
    EXPECT_EQ(allocations, 0);
    slot.release();
}

TEST(NewestFrame, AReaderThatWaitsForFramesLetsTheCameraReshapeTheSlot) {
    NewestFrame slot;
    slot.reshape(FrameShape{2, 2, 12});
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            if (slot.take(0, std::chrono::milliseconds(50))) slot.release();
        }
    });
    // A reader in a tight loop of waits once kept this from ever getting in.
    for (int k = 0; k < 20; ++k) slot.reshape(FrameShape{2 + k, 2, 12});
    stop = true;
    slot.wake();
    reader.join();
    const FrameShape shape{21, 2, 12};
    slot.put(view_of(frame_of(3, shape), shape), FrameStamp{1, 0, 0, 0, 1});
    ASSERT_TRUE(slot.take(0, std::chrono::milliseconds(0)));
    EXPECT_EQ(slot.shape().width, 21);
    slot.release();
}

// --- a frame's histogram, figures and crops ---------------------------------------------

std::vector<std::uint8_t> big_endian(const std::vector<unsigned>& samples) {
    std::vector<std::uint8_t> out;
    for (const unsigned v : samples) {
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

TEST(LiveAnalysis, HistogramAndFiguresAtEachDepth) {
    struct Case {
        int bits;
        std::vector<unsigned> samples;
        int bins, bin_width;
        std::vector<std::pair<int, unsigned>> counts;  // bin, count (the others are 0)
        double mean;
        unsigned maximum;
        std::uint64_t saturated;
    };
    const Case cases[] = {
        // 8 bits: a bin per value; full scale 255.
        {8, {0, 1, 1, 254, 255}, 256, 1, {{0, 1}, {1, 2}, {254, 1}, {255, 1}}, 511.0 / 5, 255, 1},
        // 12 bits: 1024 bins of 4; samples above 4095 (a camera that says 12 bits and sends
        // more) in the last bin, and saturated.
        {12,
         {0, 3, 4, 4094, 4095, 5000},
         1024,
         4,
         {{0, 2}, {1, 1}, {1023, 3}},
         13196.0 / 6,
         5000,
         2},
        // 16 bits: 1024 bins of 64.
        {16, {63, 64, 65535, 65535}, 1024, 64, {{0, 1}, {1, 1}, {1023, 2}}, 131197.0 / 4, 65535, 2},
        // 10 bits: a bin per value, 1024 of them.
        {10, {1023, 512}, 1024, 1, {{512, 1}, {1023, 1}}, 767.5, 1023, 1},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> frame = big_endian(c.samples);
        std::vector<std::uint16_t> host(c.samples.size());
        Histogram h;
        FrameFigures f;
        analyse_frame(frame.data(), c.samples.size(), c.bits, host.data(), h, f);
        EXPECT_EQ(static_cast<int>(h.counts.size()), c.bins) << c.bits;
        EXPECT_EQ(h.bin_width, c.bin_width) << c.bits;
        std::vector<std::uint32_t> expected(c.bins, 0);
        for (const auto& [bin, n] : c.counts) expected[bin] = n;
        EXPECT_EQ(h.counts, expected) << c.bits;
        EXPECT_DOUBLE_EQ(f.mean, c.mean) << c.bits;
        EXPECT_EQ(f.maximum, c.maximum) << c.bits;
        EXPECT_EQ(f.saturated, c.saturated) << c.bits;
        for (std::size_t k = 0; k < c.samples.size(); ++k) EXPECT_EQ(host[k], c.samples[k]);
    }
}

TEST(LiveAnalysis, CropsAreCutToTheFrameOnTheStepsGridAndBounded) {
    struct Case {
        int x, y, w, h, step;
        std::size_t max;
        FrameCrop expected;
    };
    // A 100 x 50 frame.
    const Case cases[] = {
        {0, 0, 0, 0, 1, 1u << 21, {0, 0, 100, 50, 1}},        // none asked: all of it
        {10, 5, 20, 10, 1, 1u << 21, {10, 5, 20, 10, 1}},     // as asked
        {-20, -20, 50, 40, 1, 1u << 21, {0, 0, 30, 20, 1}},   // cut at the top left
        {90, 45, 50, 50, 1, 1u << 21, {90, 45, 10, 5, 1}},    // and at the bottom right
        {11, 7, 20, 10, 4, 1u << 21, {8, 4, 23, 13, 4}},      // the start on the step's grid
        {0, 0, 100, 50, 1, 1250, {0, 0, 100, 50, 2}},         // the step raised: 50 x 25
        {0, 0, 100, 50, 0, 1u << 21, {0, 0, 100, 50, 1}},     // a step below 1
        {200, 300, 10, 10, 1, 1u << 21, {100, 50, 0, 0, 1}},  // beyond the frame: nothing
        {INT32_MAX / 2, 0, INT32_MAX / 2, 10, 1, 10, {100, 0, 0, 10, 1}},
    };
    for (const Case& c : cases) {
        const FrameCrop got = fit_crop(100, 50, c.x, c.y, c.w, c.h, c.step, c.max);
        EXPECT_EQ(got.x, c.expected.x) << c.x << "," << c.y;
        EXPECT_EQ(got.y, c.expected.y) << c.x << "," << c.y;
        EXPECT_EQ(got.width, c.expected.width) << c.x << "," << c.y;
        EXPECT_EQ(got.height, c.expected.height) << c.x << "," << c.y;
        EXPECT_EQ(got.step, c.expected.step) << c.x << "," << c.y;
        EXPECT_LE(got.out_pixels(), std::max<std::size_t>(c.max, 1));
    }
    // The samples sent: every step-th one from the crop's start, little-endian.
    std::vector<std::uint16_t> samples(100 * 50);
    for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::uint16_t>(k * 7);
    const FrameCrop crop = fit_crop(100, 50, 9, 3, 10, 5, 3, 1000);  // x 9, y 3, 4 x 2 samples
    ASSERT_EQ(crop.out_width(), 4);
    ASSERT_EQ(crop.out_height(), 2);
    std::vector<std::uint8_t> out(2 * crop.out_pixels());
    copy_crop(samples.data(), 100, crop, out.data());
    for (int j = 0; j < 2; ++j) {
        for (int i = 0; i < 4; ++i) {
            const std::uint16_t want =
                samples[static_cast<std::size_t>(3 + 3 * j) * 100 + 9 + 3 * i];
            const std::size_t at = 2 * static_cast<std::size_t>(j * 4 + i);
            EXPECT_EQ(out[at] | (out[at + 1] << 8), want) << i << "," << j;
        }
    }
}

}  // namespace
