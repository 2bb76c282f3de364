#include "sim_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "backends.h"
#include "classic_frame.h"
#include "conversions.h"
#include "driver.h"
#include "temp_dir.h"

namespace {

using sim::SimCamera;

std::uint16_t sample(const std::uint8_t* frame, std::size_t k) {
    return static_cast<std::uint16_t>(frame[2 * k] << 8 | frame[2 * k + 1]);
}

sim::Scenario scenario_from(const std::string& text, const std::filesystem::path& dir = ".") {
    sim::Scenario scenario;
    std::string error;
    EXPECT_TRUE(sim::parse_scenario(text, "test.scenario", dir, scenario, error)) << error;
    return scenario;
}

// A camera front on a simulated camera, its frame format configured, as the setup leaves it.
std::unique_ptr<Camera> configured_camera(sim::Scenario scenario = {},
                                          const FormatRequest& request = {}) {
    auto cam = std::make_unique<Camera>();
    cam->use_backend(std::make_unique<SimCamera>(std::move(scenario)));
    cam->request_format(request);
    EXPECT_EQ(cam->check_link(), 0);
    EXPECT_EQ(cam->select_camera(0), 0);
    EXPECT_EQ(cam->init_camera(1), 0);
    EXPECT_EQ(cam->set_video_format(0), 0);
    cam->set_video_mode(6);
    return cam;
}

// The same, acquiring with the given shutter and gain registers.
std::unique_ptr<Camera> acquiring_camera(sim::Scenario scenario = {}, std::uint16_t shutter = 20,
                                         std::uint16_t gain = 0) {
    auto cam = configured_camera(std::move(scenario));
    cam->control(Feature::shutter).set_value(shutter, 0);
    cam->control(Feature::gain).set_value(gain, 0);
    EXPECT_EQ(cam->start_acquisition(), 0);
    return cam;
}

const std::uint8_t* raw(Camera& cam) {
    return cam.raw_data(nullptr);
}

const SimCamera& sim_of(const Camera& cam) {
    return *static_cast<const SimCamera*>(cam.backend());
}

TEST(ScenarioText, ErrorsNameTheFileAndTheLine) {
    TempDir dir;
    write_file(dir / "short.raw", std::string(100, '\0'));
    struct Case {
        std::string_view text;
        const char* error;
    };
    using namespace std::string_view_literals;
    for (const Case c : {
             Case{"frame.value 5", "test.scenario:1: expected 'key = value'"},
             Case{"# comment\n\nframe.colour = 5", "test.scenario:3: unknown key 'frame.colour'"},
             Case{"frame.value = 65536", "test.scenario:1: frame.value must be"},
             // '#' starts a comment only as a line's first character
             Case{"frame.value = 1 # one", "test.scenario:1: frame.value must be"},
             Case{"status.camera.check_link = +-5", "test.scenario:1: a status must be"},
             Case{"frame.value = 12x", "test.scenario:1: frame.value must be"},
             Case{"frame.value = -1", "test.scenario:1: frame.value must be"},
             Case{"scene.seed = ", "test.scenario:1: scene.seed must be"},
             Case{"status.camera.explode = 1",
                  "test.scenario:1: 'camera' has no operation 'explode'"},
             Case{"status.camera.set_value = 1", "test.scenario:1: 'camera' has no operation"},
             Case{"status.gain.set_mode = 1",
                  "test.scenario:1: 'gain' has no operation 'set_mode'"},
             Case{"status.lens.set_value = 1", "test.scenario:1: unknown object 'lens'"},
             Case{"delay.camera = 5", "test.scenario:1: expected delay.OBJECT.OP"},
             Case{"delay.gain.set_mode = 5", "test.scenario:1: 'gain' has no operation 'set_mode'"},
             Case{"delay.camera.acquire_image = -1", "test.scenario:1: a delay must be"},
             Case{"status.Explode = 1", "test.scenario:1: unknown status key 'status.Explode'"},
             Case{"status.camera.acquire_image.0 = 1", "test.scenario:1: the call number"},
             Case{"status.camera.acquire_image.x = 1", "test.scenario:1: the call number"},
             Case{"status.camera.acquire_image = 1.5", "test.scenario:1: a status must be"},
             Case{"status.camera.acquire_image = 99999999999", "test.scenario:1: a status must be"},
             Case{"frame.file = missing.raw", "test.scenario:1: cannot read frame file"},
             Case{"frame.file = short.raw", "holds 100 bytes, not a positive multiple of 614400"},
             Case{"frame.file = short.raw\nsensor.width = 10\nsensor.height = 10",
                  "test.scenario:1: frame file"},
             Case{"sensor.width = 0", "test.scenario:1: sensor.width must be a whole number"},
             Case{"sensor.binning = 17", "sensor.binning must be a whole number from 1 to 16"},
             Case{"exposure.min_us = -1", "exposure.min_us must be a number of microseconds"},
             Case{"exposure.min_us = 20\nexposure.max_us = 10", "exposure.min_us is above"},
             Case{"frame.value = 1\nframe.file = short.raw", "test.scenario:2:"},
             // the system would read short.raw
             Case{"frame.file = short.raw\0.gz"sv,
                  "test.scenario:1: frame.file's path holds a NUL"},
             Case{"scene = sunny", "test.scenario:1: scene must be 'uniform'"},
             Case{"scene = uniform\nscene.qe = 1.5", "test.scenario:2: scene.qe must be a number"},
             Case{"scene = uniform\nscene.k = nan", "test.scenario:2: scene.k must be a number"},
             Case{"scene = uniform\nscene.light = dim", "scene.light must be on or off"},
             Case{"scene.prnu = 2", "test.scenario: the scene.* numbers and scene.light are for"},
             Case{"scene = uniform\nframe.value = 5", "cannot be used together"},
         }) {
        sim::Scenario scenario;
        std::string error;
        EXPECT_FALSE(sim::parse_scenario(c.text, "test.scenario", dir.path(), scenario, error))
            << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(ScenarioText, ValuesCommentsAndPrecedence) {
    const sim::Scenario s = scenario_from(
        "  # saturated\n"
        "  frame.value = 4095   \n"
        "scene.seed=42\n"
        "status.camera.acquire_image = -16\n"
        "status.camera.acquire_image.3 = 0\n");
    EXPECT_EQ(s.frame_value, 4095);
    EXPECT_EQ(s.seed, 42u);
    const int acquire = call_site(CAMERA_OBJECT, Operation::acquire_image);
    EXPECT_EQ(s.injected_status(acquire, 1), -16);
    EXPECT_EQ(s.injected_status(acquire, 3), 0);
    EXPECT_EQ(s.injected_status(call_site(CAMERA_OBJECT, Operation::start_acquisition), 1),
              std::nullopt);
}

// Keys that named an operation alone, in mixed case, are refused with the key that now means
// the same call. Each old key is the mixed-case form of an operation's name.
TEST(ScenarioText, OldStyleKeysNameTheirReplacement) {
    auto mixed_case = [](std::string_view snake) {
        std::string out;
        bool upper = true;
        for (const char c : snake) {
            if (c == '_') {
                upper = true;
                continue;
            }
            out += upper ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        return out;
    };
    struct Case {
        std::string old_op;
        const char* suffix;
        const char* replacement;
    };
    for (const Case& c : {
             Case{mixed_case("check_link"), "", "write 'status.camera.check_link'"},
             Case{mixed_case("acquire_image"), ".2", "write 'status.camera.acquire_image.2'"},
             Case{mixed_case("start_image_acquisition"), "",
                  "write 'status.camera.start_acquisition'"},
             Case{mixed_case("stop_image_acquisition"), ".1",
                  "write 'status.camera.stop_acquisition.1'"},
             Case{mixed_case("set_value"), "", "write 'status.FEATURE.set_value', FEATURE being"},
             Case{mixed_case("set_mode"), ".3", "write 'status.trigger.set_mode.3'"},
         }) {
        sim::Scenario scenario;
        std::string error;
        const std::string text = "status." + c.old_op + c.suffix + " = -3";
        EXPECT_FALSE(sim::parse_scenario(text, "old.scenario", ".", scenario, error));
        EXPECT_NE(
            error.find("old.scenario:1: 'status." + c.old_op + c.suffix + "' is no longer a key"),
            std::string::npos)
            << error;
        EXPECT_NE(error.find(c.replacement), std::string::npos) << error;
    }
}

// The uniform scene's frames have the statistics its parameters give: the mean, the temporal
// variance K^2 (electrons + read noise^2) + 1/12, the fixed pattern, the dark level and the
// full well. Tolerances are several standard errors for 307200 pixels.
TEST(UniformScene, FramesHaveTheStatisticsOfTheirParameters) {
    const double k = 0.1, qe = 0.6, photons_per_us = 20.0, read = 6.0, offset = 64.0;
    const double exposure_us = 1000.0;  // shutter 550
    auto cam =
        acquiring_camera(scenario_from("scene = uniform\nscene.prnu = 0\nscene.dsnu = 0\n"), 550);
    std::vector<double> a(IMAGE_PIXELS), b(IMAGE_PIXELS);
    for (auto* frame : {&a, &b}) {
        ASSERT_EQ(cam->acquire_image(), 0);
        for (std::size_t i = 0; i < IMAGE_PIXELS; ++i) (*frame)[i] = sample(raw(*cam), i);
    }
    double mean = 0, difference = 0;
    for (std::size_t i = 0; i < IMAGE_PIXELS; ++i) {
        mean += (a[i] + b[i]) / 2;
        difference += (a[i] - b[i]) * (a[i] - b[i]);
    }
    mean /= IMAGE_PIXELS;
    const double variance = difference / IMAGE_PIXELS / 2;
    const double electrons = qe * photons_per_us * exposure_us + 50.0 * exposure_us * 1e-6;
    EXPECT_NEAR(mean, offset + k * electrons, 0.1);
    const double expected_variance = k * k * (electrons + read * read) + 1.0 / 12;
    EXPECT_NEAR(variance, expected_variance, 0.01 * expected_variance);

    // The fixed pattern: each pixel's gain and offset stay from frame to frame.
    auto patterned =
        acquiring_camera(scenario_from("scene = uniform\nscene.prnu = 5\nscene.read_noise = 0\n"
                                       "scene.dsnu = 0\n"),
                         550);
    ASSERT_EQ(patterned->acquire_image(), 0);
    double spread = 0;
    for (std::size_t i = 0; i < IMAGE_PIXELS; ++i) {
        const double d = sample(raw(*patterned), i) - (offset + k * electrons);
        spread += d * d;
    }
    // 5 % of 1200 DN, and the shot noise's 11 DN.
    EXPECT_NEAR(std::sqrt(spread / IMAGE_PIXELS), std::sqrt(60.0 * 60.0 + k * k * electrons), 1.0);

    // Dark: the offset alone; a bright exposure: clipped at the full well.
    auto dark = acquiring_camera(scenario_from("scene = uniform\nscene.light = off\n"), 550);
    auto bright = acquiring_camera(scenario_from("scene = uniform\nscene.full_well = 10000\n"
                                                 "scene.read_noise = 0\nscene.dsnu = 0\n"),
                                   1045);
    ASSERT_EQ(dark->acquire_image(), 0);
    ASSERT_EQ(bright->acquire_image(), 0);
    double dark_mean = 0, bright_max = 0;
    for (std::size_t i = 0; i < IMAGE_PIXELS; ++i) {
        dark_mean += sample(raw(*dark), i);
        bright_max = std::max<double>(bright_max, sample(raw(*bright), i));
    }
    EXPECT_NEAR(dark_mean / IMAGE_PIXELS, offset, 0.01);
    EXPECT_EQ(bright_max, offset + k * 10000);
}

// Statuses are counted per object: the K-th call of one feature's operation is not the K-th
// call of that operation on any feature.
TEST(SimCamera, CallsAreCountedPerObjectAndOperation) {
    auto cam = configured_camera(
        scenario_from("status.gain.set_value.2 = -3\nstatus.trigger.set_on_off = -1"));
    EXPECT_EQ(cam->control(Feature::shutter).set_value(1, 0), 0);
    EXPECT_EQ(cam->control(Feature::gain).set_value(1, 0), 0);
    EXPECT_EQ(cam->control(Feature::shutter).set_value(1, 0), 0);
    EXPECT_EQ(cam->control(Feature::gain).set_value(1, 0), -3);
    EXPECT_EQ(cam->control(Feature::gain).set_on_off(0), 0);
    EXPECT_EQ(cam->trigger().set_on_off(0), -1);
}

TEST(ScenarioFile, AHashBelongsToTheFileName) {
    TempDir dir;
    write_file(dir / "take#2.raw", std::string(FRAME_BYTES, '\x01'));
    const sim::Scenario s = [&] {
        sim::Scenario parsed;
        std::string error;
        EXPECT_TRUE(sim::parse_scenario("# frames\nframe.file = take#2.raw\n", "t", dir.path(),
                                        parsed, error))
            << error;
        return parsed;
    }();
    EXPECT_EQ(s.frame_file_data.size(), FRAME_BYTES);
}

TEST(ScenarioFile, FramesFromAFileAreTakenInTurnBySuccessfulCalls) {
    TempDir dir;
    std::string frames(3 * FRAME_BYTES, '\0');
    for (std::size_t f = 0; f < 3; ++f) frames[f * FRAME_BYTES + 1] = static_cast<char>(10 + f);
    write_file(dir / "frames.raw", frames);
    write_file(dir / "run.scenario",
               "frame.file = frames.raw\nstatus.camera.acquire_image.2 = -16\n");

    std::string error;
    auto backend = make_backend("sim", dir / "run.scenario", error);
    ASSERT_NE(backend, nullptr) << error;
    Camera cam;
    cam.use_backend(std::move(backend));
    ASSERT_EQ(cam.check_link(), 0);
    cam.select_camera(0);
    cam.init_camera(1);
    cam.set_video_mode(6);
    ASSERT_EQ(cam.start_acquisition(), 0);
    std::vector<int> seen;
    for (int call = 0; call < 5; ++call) {
        const int status = cam.acquire_image();
        seen.push_back(status == 0 ? sample(raw(cam), 0) : status);
    }
    EXPECT_EQ(seen, (std::vector<int>{10, -16, 11, 12, 10}));
}

TEST(ScenarioFile, UnreadableScenarioIsAnError) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(make_backend("sim", dir / "none.scenario", error), nullptr);
    EXPECT_NE(error.find("none.scenario"), std::string::npos);
    EXPECT_EQ(make_backend("sim", dir.path(), error), nullptr);
}

// The simulated camera in physical units: its exposures and gains within its ranges, and
// the frame format it was configured to.
TEST(SimCamera, TakesExposuresAndGainsWithinItsRanges) {
    auto cam = configured_camera(scenario_from("exposure.min_us = 10\nexposure.max_us = 5000"));
    FeatureControl& shutter = cam->control(Feature::shutter);
    EXPECT_EQ(shutter.set_exposure_us(250.0), 0);
    EXPECT_EQ(sim_of(*cam).exposure_us(), 250.0);
    EXPECT_EQ(shutter.set_exposure_us(5.0), status::invalid_value);  // below its shortest
    EXPECT_EQ(shutter.set_value(1, 0), status::invalid_value);       // 1 us, the same
    EXPECT_EQ(shutter.set_value(4000, 0), status::invalid_value);    // a register without a time
    EXPECT_EQ(shutter.set_value(550, 0), 0);                         // 1 ms
    EXPECT_EQ(sim_of(*cam).exposure_us(), 1000.0);
    EXPECT_EQ(cam->describe().exposure_us, 1000.0);
    EXPECT_EQ(cam->control(Feature::gain).set_gain_db(6.0), 0);
    EXPECT_EQ(cam->describe().gain_db, 6.0);
    EXPECT_EQ(cam->control(Feature::gain).set_value(5000, 0), status::invalid_value);
    EXPECT_EQ(cam->control(Feature::gain).set_gain_db(-1.0), status::invalid_value);
    EXPECT_EQ(cam->control(Feature::brightness).set_gain_db(1.0), status::unsupported);
    EXPECT_EQ(cam->exposure_range_us()->min, 10.0);
    EXPECT_EQ(cam->exposure_range_us()->max, 5000.0);
}

// A sensor of its own size: the region is cut from it and binned pixels average the sensor
// pixels they cover, truncated, checked against the frame file's samples.
TEST(SimCamera, RegionsAndBinningComeFromTheSensorsFrame) {
    TempDir dir;
    constexpr int W = 12, H = 8;
    std::string frame(2 * W * H, '\0');
    const auto value = [](int x, int y) { return 100 * y + x; };
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            frame[2 * (y * W + x)] = static_cast<char>(value(x, y) >> 8);
            frame[2 * (y * W + x) + 1] = static_cast<char>(value(x, y) & 0xFF);
        }
    }
    write_file(dir / "sensor.raw", frame);
    const std::string text =
        "frame.file = sensor.raw\nsensor.width = 12\nsensor.height = 8\n"
        "sensor.binning = 2\n";
    struct Case {
        const char* region;
        int binning;
        Region expected;
    };
    for (const Case c : {Case{"full", 1, {12, 8, 0, 0}}, Case{"4x2", 1, {4, 2, 4, 3}},
                         Case{"3x2+5+1", 1, {3, 2, 5, 1}}, Case{"full", 2, {6, 4, 0, 0}},
                         Case{"2x2+1+1", 2, {2, 2, 1, 1}}}) {
        FormatRequest request;
        std::string error;
        ASSERT_TRUE(parse_region(c.region, request.region, error)) << error;
        request.binning = c.binning;
        auto cam = configured_camera(scenario_from(text, dir.path()), request);
        ASSERT_TRUE(cam->format()) << c.region;
        EXPECT_EQ(cam->format()->geometry.region, c.expected) << c.region;
        ASSERT_EQ(cam->start_acquisition(), 0);
        ASSERT_EQ(cam->acquire_image(), 0);
        const FrameView view = cam->frame();
        ASSERT_EQ(view.width, c.expected.width);
        ASSERT_EQ(view.height, c.expected.height);
        const int b = c.binning;
        for (int y = 0; y < view.height; ++y) {
            for (int x = 0; x < view.width; ++x) {
                int sum = 0;
                for (int i = 0; i < b; ++i) {
                    for (int j = 0; j < b; ++j) {
                        sum += value((c.expected.offset_x + x) * b + j,
                                     (c.expected.offset_y + y) * b + i);
                    }
                }
                ASSERT_EQ(sample(view.data, static_cast<std::size_t>(y * view.width + x)),
                          sum / (b * b))
                    << c.region << " at " << x << "," << y;
            }
        }
    }
}

TEST(SimCamera, RefusesRegionsAndBinningItCannotTake) {
    struct Case {
        const char* scenario;
        const char* region;
        int binning;
        const char* problem;
    };
    for (const Case c : {
             Case{"sensor.width = 320\nsensor.height = 240", "640x480", 1,
                  "the camera's frames are at most 320 x 240 (the whole sensor)"},
             Case{"", "600x400+50+100", 1, "reaches past the sensor's 640 x 480"},
             Case{"", "full", 2, "the simulated camera has no binning"},
             Case{"sensor.binning = 2", "full", 4, "bins at most 2 x 2"},
         }) {
        FormatRequest request;
        std::string error;
        ASSERT_TRUE(parse_region(c.region, request.region, error));
        request.binning = c.binning;
        ::testing::internal::CaptureStderr();
        auto cam = configured_camera(scenario_from(c.scenario), request);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(cam->format()) << c.region;
        EXPECT_NE(said.find(c.problem), std::string::npos) << said;
        EXPECT_EQ(cam->start_acquisition(), status::not_initialised);
    }
}

TEST(SimCamera, InjectedStatusesChangeOnlyWhatTheRulesSay) {
    {
        Camera cam;
        cam.use_backend(std::make_unique<SimCamera>(scenario_from("status.camera.check_link = 3")));
        EXPECT_EQ(cam.check_link(), 3);
        EXPECT_NE(cam.select_camera(0), 0);  // the failed check found no camera
        EXPECT_EQ(cam.state(), Camera::State::closed);
    }
    {
        Camera cam;
        cam.use_backend(
            std::make_unique<SimCamera>(scenario_from("status.camera.init_camera = 5")));
        cam.check_link();
        cam.select_camera(0);
        EXPECT_EQ(cam.init_camera(1), 5);
        EXPECT_FALSE(sim_of(cam).opened());
        EXPECT_NE(cam.start_acquisition(), 0);
    }
    {
        auto cam = acquiring_camera(scenario_from("status.camera.start_acquisition.2 = -16"));
        cam->stop_acquisition();
        EXPECT_EQ(cam->start_acquisition(), FRAME_TIMEOUT);
        EXPECT_TRUE(sim_of(*cam).acquiring());  // a timed-out start still starts
    }
    {
        auto cam = acquiring_camera(scenario_from("status.camera.start_acquisition.2 = -9"));
        cam->stop_acquisition();
        EXPECT_EQ(cam->start_acquisition(), -9);
        EXPECT_FALSE(sim_of(*cam).acquiring());
    }
    {
        auto cam = acquiring_camera(
            scenario_from("frame.value = 7\nstatus.camera.acquire_image.1 = -16\n"
                          "status.camera.set_video_mode = 0\nstatus.shutter.set_value.1 = 2"));
        EXPECT_EQ(cam->acquire_image(), FRAME_TIMEOUT);
        EXPECT_EQ(sim_of(*cam).frames_delivered(), 0u);  // no new frame after a failed call
        EXPECT_EQ(sample(raw(*cam), 0), 0);
        EXPECT_EQ(cam->acquire_image(), 0);
        EXPECT_EQ(sample(raw(*cam), IMAGE_PIXELS - 1), 7);
        EXPECT_EQ(cam->set_video_mode(3), 0);         // injected success replaces the refusal
        EXPECT_EQ(sim_of(*cam).exposure_us(), 20.0);  // the failing set_value still set it
    }
}

TEST(SimScene, SameStructureForEverySeedNoiseOnlyBetweenFrames) {
    auto a = acquiring_camera(scenario_from("scene.seed = 5"));
    auto b = acquiring_camera(scenario_from("scene.seed = 5"));
    auto c = acquiring_camera(scenario_from("scene.seed = 6"));
    a->acquire_image();
    b->acquire_image();
    c->acquire_image();
    const std::vector<std::uint8_t> a1(raw(*a), raw(*a) + FRAME_BYTES);
    EXPECT_TRUE(std::equal(a1.begin(), a1.end(), raw(*b)));
    EXPECT_FALSE(std::equal(a1.begin(), a1.end(), raw(*c)));
    a->acquire_image();
    EXPECT_FALSE(std::equal(a1.begin(), a1.end(), raw(*a)));

    // Averaged over a block of pixels, the two seeds see the same scene.
    double sum_a = 0, sum_c = 0;
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        sum_a += a1[2 * k] << 8 | a1[2 * k + 1];
        sum_c += sample(raw(*c), k);
    }
    EXPECT_NEAR(sum_a / IMAGE_PIXELS, sum_c / IMAGE_PIXELS, 0.05);
}

TEST(SimScene, NoiseIsPhotonPlusReadNoiseAroundTheExpectedSignal) {
    struct Case {
        std::uint16_t shutter, gain;
    };
    for (const Case setting : {Case{20, 0}, Case{300, 0}, Case{20, 200}}) {
        const double t = shutter_register_to_ms(setting.shutter);
        const double g = std::pow(10.0, gain_to_db(setting.gain) / 20.0);
        auto cam = acquiring_camera({}, setting.shutter, setting.gain);
        double sum = 0, sum_sq = 0;
        long n = 0;
        for (int frame = 0; frame < 4; ++frame) {
            cam->acquire_image();
            for (int r = 0; r < IMAGE_HEIGHT; r += 2) {
                for (int c = 0; c < IMAGE_WIDTH; c += 2) {
                    const double mean = sim::expected_counts(r, c, t, g);
                    if (mean > 4000) continue;  // clipped at full scale
                    const double signal = mean - sim::DARK_OFFSET_COUNTS;
                    const double sigma = std::sqrt(signal * g + 9.0);
                    const double z = (sample(raw(*cam), r * IMAGE_WIDTH + c) - mean) / sigma;
                    sum += z;
                    sum_sq += z * z;
                    ++n;
                }
            }
        }
        ASSERT_GT(n, 100000);
        EXPECT_NEAR(sum / n, 0.0, 0.01) << setting.shutter << "/" << setting.gain;
        EXPECT_NEAR(sum_sq / n, 1.0, 0.03) << setting.shutter << "/" << setting.gain;
    }
}

TEST(SimScene, BrightestSpotNearHalfScaleAtTheDefaultShutterAndSaturatedWhenLong) {
    double brightest = 0;
    for (int r = 0; r < IMAGE_HEIGHT; ++r) {
        for (int c = 0; c < IMAGE_WIDTH; ++c) {
            brightest = std::max(brightest, sim::expected_counts(r, c, 0.02, 1.0));
        }
    }
    EXPECT_GT(brightest, 0.4 * 4095);
    EXPECT_LT(brightest, 0.6 * 4095);
    EXPECT_NEAR(sim::expected_counts(0, 0, 0.02, 1.0), sim::DARK_OFFSET_COUNTS, 1.0);

    auto cam = acquiring_camera({}, 600);
    cam->acquire_image();
    std::uint16_t max = 0;
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) max = std::max(max, sample(raw(*cam), k));
    EXPECT_EQ(max, 4095);
}

}  // namespace
