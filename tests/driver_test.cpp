#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "classic_frame.h"
#include "line_ends.h"
#include "setup.h"
#include "temp_dir.h"
#include "traced_camera.h"

namespace {

using Driver = TracedCamera;

TEST_F(Driver, TracesEveryCallInOrderInItsOwnForm) {
    attach_sim();
    camera.check_link();
    camera.select_camera(0);
    camera.init_camera(1);
    camera.control(Feature::shutter).set_value(300, 0);
    camera.control(Feature::brightness).set_value_absolute(0.0f);
    camera.control(Feature::brightness).set_value_absolute(1.5f);
    camera.control(Feature::gain).set_value(65535, 0);
    camera.control(Feature::capture_quality).set_on_off(1);
    TriggerControl& trigger = camera.trigger();
    trigger.set_on_off(0);
    trigger.set_mode(0, 0);
    camera.acquire_image();
    camera.raw_data(nullptr);  // a lookup: not traced
    EXPECT_EQ(trace(), (std::vector<std::string>{
                           "camera.check_link() = 0",
                           "camera.select_camera(0) = 0",
                           "camera.init_camera(1) = 0",
                           "shutter.set_value(300, 0) = 0",
                           "brightness.set_value_absolute(0) = 0",
                           "brightness.set_value_absolute(1.5) = 0",
                           "gain.set_value(65535, 0) = -3",
                           "capture_quality.set_on_off(1) = 0",
                           "trigger.set_on_off(0) = 0",
                           "trigger.set_mode(0, 0) = 0",
                           "camera.acquire_image() = -5",
                       }));
    EXPECT_STREQ(camera.last_call(), "camera.acquire_image()");
}

// A backend whose calls look at the trace while they run and make notes.
class Peeking final : public CameraBackend {
  public:
    explicit Peeking(std::filesystem::path trace) : trace_(std::move(trace)) {}
    int find() override {
        seen_during_call = read_file(trace_);
        note("link to camera %d", 7);
        return 0;
    }
    int list() override { return 0; }
    int select(int) override { return 0; }
    int open() override { return 0; }
    Configuration configure(const FormatRequest&) override {
        Configuration c;
        c.format.geometry.region = Region{4, 2, 0, 0};
        return c;
    }
    int set_frame_rate(double) override { return 0; }
    int disable_automatic(Automatic) override { return 0; }
    int set_black_level(double) override { return 0; }
    int set_exposure_us(double) override { return 0; }
    int set_gain_db(double) override { return 0; }
    int set_trigger(bool) override { return 0; }
    int start() override {
        note("started");
        return 0;
    }
    int next_frame() override { return 0; }
    FrameView frame() const override { return {frame_, 4, 2}; }
    int stop() override { return 0; }
    void note_now(const char* text) { note("%s", text); }

    std::string seen_during_call;

  private:
    std::filesystem::path trace_;
    std::uint8_t frame_[16] = {};
};

TEST_F(Driver, ACallIsInTheTraceBeforeItReturnsAndNotesFollowItsLine) {
    auto owned = std::make_unique<Peeking>(dir / "trace");
    Peeking& backend = *owned;
    camera.use_backend(std::move(owned));
    camera.set_trace(std::fopen((dir / "trace").string().c_str(), "w"), "camavg 9.9, camera test");
    camera.check_link();
    backend.note_now("between calls");
    camera.select_camera(0);
    camera.init_camera(1);
    camera.set_video_mode(6);
    camera.start_acquisition();

    // While it ran, the call stood in the trace unfinished.
    EXPECT_EQ(unix_line_ends(backend.seen_during_call),
              "# camavg 9.9, camera test\ncamera.check_link()");
    const auto lines = read_trace(dir / "trace");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "# camavg 9.9, camera test",
                         "camera.check_link() = 0",
                         "# link to camera 7",
                         "# between calls",
                         "camera.select_camera(0) = 0",
                         "camera.init_camera(1) = 0",
                         "camera.set_video_mode(6) = 0",
                         "camera.start_acquisition() = 0",
                         "# started",
                     }));
    // Every call line ends in its duration with three decimals.
    const auto raw = read_lines(dir / "trace");
    EXPECT_TRUE(raw[1].ends_with(" ms)")) << raw[1];
    EXPECT_NE(raw[1].find(" = 0  ("), std::string::npos) << raw[1];
    EXPECT_TRUE(camera.set_trace(nullptr));
}

TEST_F(Driver, ControlsAndFramesAreAlwaysUsable) {
    attach_sim();
    // A value outside the features still has a control; its calls fail.
    FeatureControl& unknown = camera.control(static_cast<Feature>(99));
    EXPECT_NE(unknown.set_value(1, 0), 0);
    EXPECT_NE(camera.control(static_cast<Feature>(-1)).set_on_off(1), 0);

    // Before any format there is no frame, yet never a null one.
    unsigned long length = 1;
    ASSERT_NE(camera.raw_data(&length), nullptr);
    EXPECT_EQ(length, 0u);

    // Once configured, and before the first frame, the current frame is all zero.
    ::testing::internal::CaptureStdout();
    CameraSettings settings;
    ASSERT_EQ(setup_camera(camera, settings), 0);
    ::testing::internal::GetCapturedStdout();
    const unsigned char* frame = camera.raw_data(&length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(length, FRAME_BYTES);
    EXPECT_TRUE(std::all_of(frame, frame + FRAME_BYTES, [](unsigned char b) { return b == 0; }));
}

// Calls out of turn are refused by the camera's state, whatever the backend would say.
TEST_F(Driver, CallsOutOfTurnAreRefusedByTheCamerasState) {
    attach_sim();
    EXPECT_EQ(camera.set_video_mode(6), status::not_initialised);  // nothing open yet
    EXPECT_EQ(camera.select_camera(0), status::invalid_value);     // nothing found yet
    EXPECT_EQ(camera.init_camera(1), status::not_initialised);     // nothing selected
    EXPECT_EQ(camera.check_link(), 0);
    EXPECT_EQ(camera.select_camera(0), 0);
    EXPECT_EQ(camera.init_camera(1), 0);
    EXPECT_EQ(camera.start_acquisition(), status::not_initialised);  // no frame format yet
    EXPECT_EQ(camera.acquire_image(), status::not_acquiring);
    EXPECT_EQ(camera.set_video_mode(5), status::unsupported);  // only mode 6 is the run's
    EXPECT_EQ(camera.set_video_format(1), status::unsupported);
    EXPECT_EQ(camera.set_video_mode(6), 0);
    EXPECT_EQ(camera.state(), Camera::State::configured);
    EXPECT_EQ(camera.start_acquisition(), 0);
    EXPECT_EQ(camera.acquire_image(), 0);
    EXPECT_EQ(camera.stop_acquisition(), 0);
    EXPECT_EQ(camera.acquire_image(), status::not_acquiring);
}

TEST_F(Driver, WithoutABackendEveryCallFailsAndFramesAreZero) {
    EXPECT_EQ(camera.check_link(), status::no_camera);
    EXPECT_NE(camera.start_acquisition(), 0);
    EXPECT_NE(camera.trigger().set_mode(0, 0), 0);
    unsigned long length = 1;
    const unsigned char* frame = camera.raw_data(&length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(length, 0u);
}

TEST(Statuses, EachHasAMeaning) {
    EXPECT_STREQ(status_meaning(-1), "failed");
    EXPECT_STREQ(status_meaning(-2), "not initialised");
    EXPECT_STREQ(status_meaning(-3), "invalid value");
    EXPECT_STREQ(status_meaning(-4), "unsupported");
    EXPECT_STREQ(status_meaning(-5), "not acquiring");
    EXPECT_STREQ(status_meaning(-6), "no camera");
    EXPECT_STREQ(status_meaning(-16), "frame time-out");
    EXPECT_STREQ(status_meaning(-7), "unknown status");
}

}  // namespace
