#include "driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "image_plane.h"
#include "line_ends.h"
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
    int check_link() override {
        seen_during_call = read_file(trace_);
        note("link to camera %d", 7);
        return 0;
    }
    int refresh_camera_list() override { return 0; }
    int select_camera(int) override { return 0; }
    int init_camera(int) override { return 0; }
    int set_video_format(unsigned long) override { return 0; }
    int set_video_mode(unsigned long) override { return 0; }
    int set_video_frame_rate(unsigned long) override { return 0; }
    int set_one_push(Feature, int) override { return 0; }
    int set_on_off(Feature, int) override { return 0; }
    int set_auto_mode(Feature, int) override { return 0; }
    int set_abs_control(Feature, int) override { return 0; }
    int set_value_absolute(Feature, float) override { return 0; }
    int set_value(Feature, std::uint16_t, std::uint16_t) override { return 0; }
    int set_trigger_mode(std::uint16_t, std::uint16_t) override { return 0; }
    int start_acquisition() override {
        note("started");
        return 0;
    }
    int acquire_image() override { return 0; }
    const std::uint8_t* raw_data() override { return frame_; }
    int stop_acquisition() override { return 0; }
    void note_now(const char* text) { note("%s", text); }

    std::string seen_during_call;

  private:
    std::filesystem::path trace_;
    std::uint8_t frame_[FRAME_BYTES] = {};
};

TEST_F(Driver, ACallIsInTheTraceBeforeItReturnsAndNotesFollowItsLine) {
    auto owned = std::make_unique<Peeking>(dir / "trace");
    Peeking& backend = *owned;
    camera.use_backend(std::move(owned));
    camera.set_trace(std::fopen((dir / "trace").string().c_str(), "w"), "camavg 9.9, camera test");
    camera.check_link();
    backend.note_now("between calls");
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

    // Before the first frame the current frame is all zero.
    unsigned long length = 0;
    const unsigned char* frame = camera.raw_data(&length);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(length, FRAME_BYTES);
    EXPECT_TRUE(std::all_of(frame, frame + FRAME_BYTES, [](unsigned char b) { return b == 0; }));
}

TEST_F(Driver, WithoutABackendEveryCallFailsAndFramesAreZero) {
    EXPECT_EQ(camera.check_link(), status::no_camera);
    EXPECT_NE(camera.start_acquisition(), 0);
    EXPECT_NE(camera.trigger().set_mode(0, 0), 0);
    const unsigned char* frame = camera.raw_data(nullptr);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame[FRAME_BYTES - 1], 0);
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
