// The small interface every camera backend implements. The driver classes of driver.h
// are a thin front over one backend, chosen once at start-up (backends.h).
#pragma once

#include <cstdint>

class CameraBackend {
  public:
    virtual ~CameraBackend() = default;

    // True for a camera that is not real hardware.
    virtual bool simulated() const { return false; }

    // Each operation returns a driver status: 0 success, FRAME_TIMEOUT for a frame that
    // did not arrive in time, any other value a failure.
    virtual int check_link() = 0;
    virtual int refresh_camera_list() = 0;
    virtual int select_camera(int index) = 0;
    virtual int init_camera(int reset) = 0;
    virtual int set_video_format(unsigned long format) = 0;
    virtual int set_video_mode(unsigned long mode) = 0;
    virtual int set_video_frame_rate(unsigned long rate) = 0;

    // Feature controls, by IIDC feature number (CAMERA_FEATURE). The trigger's on/off
    // switch is feature FEATURE_TRIGGER_MODE.
    virtual int set_one_push(int feature, int on) = 0;
    virtual int set_on_off(int feature, int on) = 0;
    virtual int set_auto_mode(int feature, int on) = 0;
    virtual int set_abs_control(int feature, int on) = 0;
    virtual int set_value_absolute(int feature, float value) = 0;
    virtual int set_value(int feature, std::uint16_t value, std::uint16_t value2) = 0;
    virtual int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) = 0;

    virtual int start_acquisition() = 0;
    // On success a new frame is current.
    virtual int acquire_image() = 0;
    // The current frame: FRAME_BYTES bytes, big-endian 16-bit samples; never null
    // (a zero frame before the first one).
    virtual const std::uint8_t* raw_data() = 0;
    virtual int stop_acquisition() = 0;
};
