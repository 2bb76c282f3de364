// IIDC cameras (IEEE 1394, or IIDC over USB) through libdc1394: format 0 mode 6 (640 x 480
// MONO16) for the classic run, Format 7 for any other region, the whole sensor and binning.
#pragma once

#include <cstdint>
#include <vector>

#include "backend.h"
#include "backends.h"

#include <dc1394/control.h>

typedef struct __dc1394_t dc1394_t;
typedef struct __dc1394_camera dc1394camera_t;
struct __dc1394_video_frame;

namespace iidc {

// The table's factory (backends.h): the first camera libdc1394 finds.
std::unique_ptr<CameraBackend> make_camera(const BackendRequest& request, std::string& error);

class IidcCamera final : public CameraBackend, private FeatureRegisters {
  public:
    IidcCamera();
    ~IidcCamera() override;
    IidcCamera(const IidcCamera&) = delete;
    IidcCamera& operator=(const IidcCamera&) = delete;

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
    FeatureRegisters* registers() override { return this; }
    int start() override;
    int next_frame() override;
    FrameView frame() const override;
    int stop() override;
    AcquisitionStats stats() const override { return {frames_completed_, 0}; }
    CameraDescription describe() const override;

    // The wait for one frame, in ms: the exposure, a frame period and a second of margin.
    int frame_timeout_ms() const;

  private:
    int set_one_push(Feature feature, int on) override;
    int set_on_off(Feature feature, int on) override;
    int set_auto_mode(Feature feature, int on) override;
    int set_abs_control(Feature feature, int on) override;
    int set_value_absolute(Feature feature, float value) override;
    int set_value(Feature feature, std::uint16_t value, std::uint16_t value2) override;
    int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) override;

    // The camera's libdc1394 feature for an IIDC feature number: 0 and id set, or the
    // status of a camera that is not open or lacks the feature.
    int find_feature(Feature feature, dc1394feature_t& id) const;
    bool has_absolute_control(dc1394feature_t id) const;
    int enumerate();
    // Format 0 mode 6, or the Format 7 mode for the request; fills c.
    bool configure_fixed_mode(Configuration& c);
    bool configure_format7(const FormatRequest& request, Configuration& c);
    // The bits a sample carries in the mode set: the camera's own figure where it reports
    // one (IIDC 1.31 and later), else 12 for 16-bit words, as the cameras this tool was made
    // for send them.
    int sample_bits(dc1394video_mode_t mode, bool sixteen_bit_words);

    dc1394_t* context_ = nullptr;
    dc1394camera_t* camera_ = nullptr;
    std::uint64_t guid_ = 0;
    int unit_ = 0;
    int cameras_found_ = 0;
    bool selected_ = false;
    bool capturing_ = false;
    int timeout_ms_ = 0;
    bool eight_bit_ = false;  // MONO8 frames, widened to 16-bit words
    FrameFormat format_;
    bool configured_ = false;
    std::uint64_t frames_completed_ = 0;
    std::optional<double> exposure_us_;  // what the absolute shutter control reports
    std::optional<double> gain_db_;
    __dc1394_video_frame* current_ = nullptr;
    std::vector<std::uint8_t> widened_;  // MONO8 frames as 16-bit words
};

}  // namespace iidc
