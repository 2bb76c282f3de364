#include "sim_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "backends.h"
#include "conversions.h"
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

// Brings a simulated camera to acquiring with the given shutter and gain registers.
std::unique_ptr<SimCamera> acquiring_camera(sim::Scenario scenario = {}, std::uint16_t shutter = 20,
                                            std::uint16_t gain = 0) {
    auto cam = std::make_unique<SimCamera>(std::move(scenario));
    EXPECT_EQ(cam->check_link(), 0);
    EXPECT_EQ(cam->select_camera(0), 0);
    EXPECT_EQ(cam->init_camera(1), 0);
    cam->set_value(Feature::shutter, shutter, 0);
    cam->set_value(Feature::gain, gain, 0);
    EXPECT_EQ(cam->start_acquisition(), 0);
    return cam;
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
    const int acquire = sim::call_site(sim::CAMERA_OBJECT, sim::Operation::acquire_image);
    EXPECT_EQ(s.injected_status(acquire, 1), -16);
    EXPECT_EQ(s.injected_status(acquire, 3), 0);
    EXPECT_EQ(
        s.injected_status(sim::call_site(sim::CAMERA_OBJECT, sim::Operation::start_acquisition), 1),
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
        for (std::size_t i = 0; i < IMAGE_PIXELS; ++i) (*frame)[i] = sample(cam->raw_data(), i);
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
        const double d = sample(patterned->raw_data(), i) - (offset + k * electrons);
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
        dark_mean += sample(dark->raw_data(), i);
        bright_max = std::max<double>(bright_max, sample(bright->raw_data(), i));
    }
    EXPECT_NEAR(dark_mean / IMAGE_PIXELS, offset, 0.01);
    EXPECT_EQ(bright_max, offset + k * 10000);
}

// Statuses are counted per object: the K-th call of one feature's operation is not the K-th
// call of that operation on any feature.
TEST(SimCamera, CallsAreCountedPerObjectAndOperation) {
    SimCamera cam(scenario_from("status.gain.set_value.2 = -3\nstatus.trigger.set_on_off = -1"));
    EXPECT_EQ(cam.set_value(Feature::shutter, 1, 0), 0);
    EXPECT_EQ(cam.set_value(Feature::gain, 1, 0), 0);
    EXPECT_EQ(cam.set_value(Feature::shutter, 1, 0), 0);
    EXPECT_EQ(cam.set_value(Feature::gain, 1, 0), -3);
    EXPECT_EQ(cam.set_on_off(Feature::gain, 0), 0);
    EXPECT_EQ(cam.set_on_off(Feature::trigger, 0), -1);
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
    ASSERT_EQ(backend->check_link(), 0);
    backend->select_camera(0);
    backend->init_camera(1);
    ASSERT_EQ(backend->start_acquisition(), 0);
    std::vector<int> seen;
    for (int call = 0; call < 5; ++call) {
        const int status = backend->acquire_image();
        seen.push_back(status == 0 ? sample(backend->raw_data(), 0) : status);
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

TEST(SimCamera, BehavesLikeACameraThroughItsLifecycle) {
    SimCamera cam;
    EXPECT_NE(cam.start_acquisition(), 0);  // not initialised
    EXPECT_NE(cam.acquire_image(), 0);      // not acquiring
    EXPECT_NE(cam.init_camera(1), 0);       // no camera selected yet
    EXPECT_EQ(cam.check_link(), 0);
    EXPECT_NE(cam.select_camera(1), 0);  // one camera on the bus
    EXPECT_EQ(cam.select_camera(0), 0);
    EXPECT_EQ(cam.init_camera(1), 0);
    EXPECT_EQ(cam.set_video_format(0), 0);
    EXPECT_EQ(cam.set_video_mode(6), 0);
    EXPECT_EQ(cam.set_video_frame_rate(4), 0);
    EXPECT_NE(cam.set_video_format(1), 0);
    EXPECT_NE(cam.set_video_mode(5), 0);
    EXPECT_NE(cam.set_video_frame_rate(5), 0);
    EXPECT_EQ(cam.set_value(Feature::gain, 300, 0), 0);
    EXPECT_EQ(cam.feature(Feature::gain).value, 300);
    EXPECT_NE(cam.set_value(Feature::gain, 5000, 0), 0);  // beyond the 12-bit field
    EXPECT_EQ(cam.feature(Feature::gain).value, 300);
    EXPECT_EQ(cam.start_acquisition(), 0);
    EXPECT_EQ(cam.acquire_image(), 0);
    EXPECT_EQ(cam.frames_delivered(), 1u);
    EXPECT_EQ(cam.stop_acquisition(), 0);
    EXPECT_FALSE(cam.acquiring());
    EXPECT_NE(cam.acquire_image(), 0);
}

TEST(SimCamera, InjectedStatusesChangeOnlyWhatTheRulesSay) {
    {
        SimCamera cam(scenario_from("status.camera.check_link = 3"));
        EXPECT_EQ(cam.check_link(), 3);
        EXPECT_NE(cam.select_camera(0), 0);  // the failed check found no camera
        EXPECT_FALSE(cam.initialised());
    }
    {
        SimCamera cam(scenario_from("status.camera.init_camera = 5"));
        cam.check_link();
        cam.select_camera(0);
        EXPECT_EQ(cam.init_camera(1), 5);
        EXPECT_FALSE(cam.initialised());
        EXPECT_NE(cam.start_acquisition(), 0);
    }
    {
        auto cam = acquiring_camera(scenario_from("status.camera.start_acquisition.2 = -16"));
        cam->stop_acquisition();
        EXPECT_EQ(cam->start_acquisition(), FRAME_TIMEOUT);
        EXPECT_TRUE(cam->acquiring());  // a timed-out start still starts
    }
    {
        auto cam = acquiring_camera(scenario_from("status.camera.start_acquisition.2 = -9"));
        cam->stop_acquisition();
        EXPECT_EQ(cam->start_acquisition(), -9);
        EXPECT_FALSE(cam->acquiring());
    }
    {
        auto cam = acquiring_camera(
            scenario_from("frame.value = 7\nstatus.camera.acquire_image.1 = -16\n"
                          "status.camera.set_video_mode = 0\nstatus.shutter.set_value.1 = 2"));
        EXPECT_EQ(cam->acquire_image(), FRAME_TIMEOUT);
        EXPECT_EQ(cam->frames_delivered(), 0u);  // no new frame after a failed call
        EXPECT_EQ(sample(cam->raw_data(), 0), 0);
        EXPECT_EQ(cam->acquire_image(), 0);
        EXPECT_EQ(sample(cam->raw_data(), IMAGE_PIXELS - 1), 7);
        EXPECT_EQ(cam->set_video_mode(3), 0);  // injected success replaces the refusal
        EXPECT_EQ(cam->feature(Feature::shutter).value, 20);  // the failing set_value still set it
    }
}

TEST(SimScene, SameStructureForEverySeedNoiseOnlyBetweenFrames) {
    auto a = acquiring_camera(scenario_from("scene.seed = 5"));
    auto b = acquiring_camera(scenario_from("scene.seed = 5"));
    auto c = acquiring_camera(scenario_from("scene.seed = 6"));
    a->acquire_image();
    b->acquire_image();
    c->acquire_image();
    const std::vector<std::uint8_t> a1(a->raw_data(), a->raw_data() + FRAME_BYTES);
    EXPECT_TRUE(std::equal(a1.begin(), a1.end(), b->raw_data()));
    EXPECT_FALSE(std::equal(a1.begin(), a1.end(), c->raw_data()));
    a->acquire_image();
    EXPECT_FALSE(std::equal(a1.begin(), a1.end(), a->raw_data()));

    // Averaged over a block of pixels, the two seeds see the same scene.
    double sum_a = 0, sum_c = 0;
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        sum_a += a1[2 * k] << 8 | a1[2 * k + 1];
        sum_c += sample(c->raw_data(), k);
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
                    const double z = (sample(cam->raw_data(), r * IMAGE_WIDTH + c) - mean) / sigma;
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
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) max = std::max(max, sample(cam->raw_data(), k));
    EXPECT_EQ(max, 4095);
}

}  // namespace
