// The simulated camera: one IIDC camera on a simulated bus, offering 640 x 480 16-bit
// monochrome at 30 frames per second, with frames from its default scene, a constant value
// or a file, and statuses a scenario can override.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend.h"
#include "image_plane.h"
#include "scenario.h"
#include "scene.h"
#include "uniform_scene.h"

namespace sim {

class SimCamera final : public CameraBackend {
  public:
    explicit SimCamera(Scenario scenario = {});

    bool simulated() const override { return true; }

    int check_link() override;
    int refresh_camera_list() override;
    int select_camera(int index) override;
    int init_camera(int reset) override;
    int set_video_format(unsigned long format) override;
    int set_video_mode(unsigned long mode) override;
    int set_video_frame_rate(unsigned long rate) override;
    int set_one_push(Feature feature, int on) override;
    int set_on_off(Feature feature, int on) override;
    int set_auto_mode(Feature feature, int on) override;
    int set_abs_control(Feature feature, int on) override;
    int set_value_absolute(Feature feature, float value) override;
    int set_value(Feature feature, std::uint16_t value, std::uint16_t value2) override;
    int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) override;
    int start_acquisition() override;
    int acquire_image() override;
    const std::uint8_t* raw_data() override { return frame_.data(); }
    int bit_depth() const override { return scenario_.bits; }
    CameraDescription describe() const override;
    int stop_acquisition() override;

    // State, for tests.
    struct FeatureState {
        int one_push = 0;
        int on = 0;
        int auto_mode = 1;
        int abs_control = 0;
        float absolute_value = 0.0f;
        std::uint16_t value = 0;
        std::uint16_t value2 = 0;
    };
    const FeatureState& feature(Feature f) const { return features_[static_cast<int>(f)]; }
    bool initialised() const { return initialised_; }
    bool acquiring() const { return acquiring_; }
    std::uint16_t trigger_mode() const { return trigger_mode_; }
    // Frames made current so far.
    std::uint64_t frames_delivered() const { return frames_delivered_; }

  private:
    // Counts the call and returns the status the scenario sets for it, if any.
    std::optional<int> injected(int object, Operation op);
    std::optional<int> injected(Operation camera_op);
    int feature_call(Operation op, Feature feature, int status_if_valid);
    void make_next_frame();

    Scenario scenario_;
    Scene scene_;
    std::optional<UniformScene> uniform_;  // scene = uniform
    std::array<long long, CALL_SITE_COUNT> call_counts_{};
    std::array<FeatureState, FEATURE_COUNT> features_{};
    int cameras_found_ = 0;
    int selected_ = -1;
    bool initialised_ = false;
    bool acquiring_ = false;
    std::uint16_t trigger_mode_ = 0;
    std::uint64_t frames_delivered_ = 0;
    raw_frame frame_{};
};

}  // namespace sim
