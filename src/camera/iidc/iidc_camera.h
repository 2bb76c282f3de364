// IIDC cameras (IEEE 1394, or IIDC over USB) through libdc1394.
#pragma once

#include <cstdint>

#include "backend.h"
#include "image_plane.h"

#include <dc1394/control.h>

typedef struct __dc1394_t dc1394_t;
typedef struct __dc1394_camera dc1394camera_t;
struct __dc1394_video_frame;

namespace iidc {

class IidcCamera final : public CameraBackend {
  public:
    IidcCamera();
    ~IidcCamera() override;
    IidcCamera(const IidcCamera&) = delete;
    IidcCamera& operator=(const IidcCamera&) = delete;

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
    const std::uint8_t* raw_data() override;
    CameraDescription describe() const override;
    int stop_acquisition() override;

    // The wait for one frame, in ms: the exposure, a frame period and a second of margin.
    int frame_timeout_ms() const;

  private:
    // The camera's libdc1394 feature for an IIDC feature number: 0 and id set, or the
    // status of a camera that is not open or lacks the feature.
    int find_feature(Feature feature, dc1394feature_t& id) const;
    bool has_absolute_control(dc1394feature_t id) const;
    int enumerate();

    dc1394_t* context_ = nullptr;
    dc1394camera_t* camera_ = nullptr;
    std::uint64_t guid_ = 0;
    int unit_ = 0;
    int cameras_found_ = 0;
    bool selected_ = false;
    bool format0_ = false;
    bool capturing_ = false;
    int timeout_ms_ = 0;
    __dc1394_video_frame* current_ = nullptr;
};

}  // namespace iidc
