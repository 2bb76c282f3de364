// The small interface every camera backend implements, with the statuses its operations
// return and the camera features they address. The driver front (driver.h) is a thin layer
// over one backend, chosen once at start-up (backends.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Driver statuses: 0 is success, FRAME_TIMEOUT a frame that did not arrive in time, every
// other value a failure.
namespace status {
inline constexpr int ok = 0;
inline constexpr int failed = -1;
inline constexpr int not_initialised = -2;
inline constexpr int invalid_value = -3;
inline constexpr int unsupported = -4;
inline constexpr int not_acquiring = -5;
inline constexpr int no_camera = -6;
}  // namespace status
inline constexpr int FRAME_TIMEOUT = -16;

// A status in a few words ("invalid value"); "unknown status" for a value of no meaning here.
const char* status_meaning(int status);

// Camera features in IIDC order: the value is the IIDC feature number.
enum class Feature : int {
    brightness,
    auto_exposure,
    sharpness,
    white_balance,
    hue,
    saturation,
    gamma,
    shutter,
    gain,
    iris,
    focus,
    temperature,
    trigger,
    trigger_delay,
    white_shading,
    frame_rate,
    zoom,
    pan,
    tilt,
    optical_filter,
    capture_size,
    capture_quality,
};
inline constexpr int FEATURE_COUNT = 22;

// The feature's name as the trace and scenarios write it ("shutter"); nullptr for a value
// outside the IIDC features.
const char* feature_name(Feature feature);

inline constexpr bool is_feature(Feature feature) {
    return static_cast<int>(feature) >= 0 && static_cast<int>(feature) < FEATURE_COUNT;
}

// What tells a backend that the run is to stop (a signal came). A backend's long waits, a
// frame's above all, look at it at least every WAIT_SLICE_MS and then return at once; the
// caller checks it again before reading the status. Without one set, nothing cancels.
void set_wait_cancel(bool (*cancelled)());
bool wait_cancelled();
inline constexpr int WAIT_SLICE_MS = 50;

// Where a backend writes what the camera reported back (the trace's "# " lines).
class CameraNotes {
  public:
    virtual void note(const char* text) = 0;

  protected:
    ~CameraNotes() = default;
};

// What a backend knows of its camera after setup, for the metadata of stored files: what
// the camera reported back where it could be read.
struct CameraDescription {
    std::string vendor;
    std::string model;
    std::string serial;
    std::optional<double> exposure_us;  // the exposure in use
    std::optional<double> gain_db;      // the gain in use
};

class CameraBackend {
  public:
    virtual ~CameraBackend() = default;

    // True for a camera that is not real hardware.
    virtual bool simulated() const { return false; }

    // Each operation returns a driver status.
    virtual int check_link() = 0;
    virtual int refresh_camera_list() = 0;
    virtual int select_camera(int index) = 0;
    virtual int init_camera(int reset) = 0;
    virtual int set_video_format(unsigned long format) = 0;
    virtual int set_video_mode(unsigned long mode) = 0;
    virtual int set_video_frame_rate(unsigned long rate) = 0;

    // Feature controls. The trigger's on/off switch is that of Feature::trigger.
    virtual int set_one_push(Feature feature, int on) = 0;
    virtual int set_on_off(Feature feature, int on) = 0;
    virtual int set_auto_mode(Feature feature, int on) = 0;
    virtual int set_abs_control(Feature feature, int on) = 0;
    virtual int set_value_absolute(Feature feature, float value) = 0;
    virtual int set_value(Feature feature, std::uint16_t value, std::uint16_t value2) = 0;
    virtual int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) = 0;

    virtual int start_acquisition() = 0;
    // On success a new frame is current.
    virtual int acquire_image() = 0;
    // The current frame: FRAME_BYTES bytes, big-endian 16-bit samples holding the camera's
    // values unscaled; never null (a zero frame before the first one).
    virtual const std::uint8_t* raw_data() = 0;
    // The bits a sample carries: its values run from 0 to 2^bits - 1. Known once the video
    // mode is set; IIDC format 0 mode 6 carries 12.
    virtual int bit_depth() const { return 12; }
    // The camera as set up; empty where the backend cannot tell.
    virtual CameraDescription describe() const { return {}; }
    virtual int stop_acquisition() = 0;

    // Start-up: where notes go (nullptr: nowhere). The sink outlives the backend's use of it.
    void set_notes(CameraNotes* notes) { notes_ = notes; }

  protected:
    // One note line, formatted like printf; dropped when nobody listens.
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));

  private:
    CameraNotes* notes_ = nullptr;
};
