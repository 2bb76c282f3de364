// The simulated camera: one camera on a simulated bus with a sensor of the scenario's size
// (640 x 480 by default), optional binning, 16-bit big-endian samples of the scenario's bit
// depth, exposure times and gains in physical units, and frames from its default scene, a
// constant value, a file or the uniform scene. A scenario may also give any call a status of
// its own or a delay (the driver front applies them, as it names the calls).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "backend.h"
#include "scenario.h"
#include "scene.h"
#include "uniform_scene.h"

namespace sim {

class SimCamera final : public CameraBackend, private CallInjector {
  public:
    explicit SimCamera(Scenario scenario = {});

    bool simulated() const override { return true; }

    int find() override;
    int list() override;
    int select(int index) override;
    int open() override;
    Configuration configure(const FormatRequest& request) override;
    int set_frame_rate(double frames_per_second) override;
    int disable_automatic(Automatic which) override;
    int set_black_level(double level) override;
    int set_exposure_us(double microseconds) override;
    int set_gain_db(double decibels) override;
    int set_trigger(bool on) override;
    std::optional<Range> exposure_range_us() const override;
    int start() override;
    int next_frame() override;
    FrameView frame() const override;
    int stop() override;
    AcquisitionStats stats() const override { return {frames_delivered_, 0}; }
    CameraDescription describe() const override;
    CallInjector* injector() override { return this; }

    // State, for tests.
    bool opened() const { return opened_; }
    bool acquiring() const { return acquiring_; }
    bool automatic_off(Automatic which) const { return automatics_off_[static_cast<int>(which)]; }
    bool trigger_on() const { return trigger_on_; }
    double exposure_us() const { return exposure_us_; }
    double gain_db() const { return gain_db_; }
    const Geometry& geometry() const { return geometry_; }
    // Frames made current so far.
    std::uint64_t frames_delivered() const { return frames_delivered_; }

  private:
    std::optional<int> inject(int site, bool (*cancelled)()) override;
    // The sensor's next frame into sensor_frame_ (or straight into frame_ when the region is
    // the whole sensor without binning), then the region cut from it; a frame file's frame
    // where it lies in the file's bytes.
    void make_next_frame();
    void render_sensor(std::uint8_t* out);
    const std::uint8_t* file_frame() const;
    void cut_region(const std::uint8_t* sensor_frame);

    Scenario scenario_;
    Scene scene_;
    std::optional<UniformScene> uniform_;  // scene = uniform
    std::array<long long, CALL_SITE_COUNT> call_counts_{};
    bool found_ = false;
    bool selected_ = false;
    bool opened_ = false;
    bool acquiring_ = false;
    bool trigger_on_ = true;
    std::array<bool, 3> automatics_off_{};
    double exposure_us_ = 1000.0;
    double gain_db_ = 0.0;
    double black_level_ = 0.0;
    Geometry geometry_;
    bool whole_sensor_ = true;  // the region is the sensor, unbinned
    std::uint64_t frames_delivered_ = 0;
    std::vector<std::uint8_t> sensor_frame_;
    std::vector<std::uint8_t> frame_;
    const std::uint8_t* frame_data_ = nullptr;  // the current frame: frame_, or the file's
    bool configured_ = false;
};

}  // namespace sim
