// The camera driver front: Camera and its feature and trigger controls, as the program
// calls them. Every call is forwarded to the backend chosen at start-up and, when a trace
// file is set, written to it as one line in call order.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "backend.h"

class Camera;

// One feature's control. Obtained from Camera::control, owned by the camera.
class FeatureControl {
  public:
    FeatureControl(const FeatureControl&) = delete;
    FeatureControl& operator=(const FeatureControl&) = delete;

    int set_one_push(int on);
    int set_on_off(int on);
    int set_auto_mode(int on);
    int set_abs_control(int on);
    int set_value_absolute(float value);
    int set_value(std::uint16_t value, std::uint16_t value2);

  protected:
    friend class Camera;
    FeatureControl() = default;

    Camera* owner_ = nullptr;
    Feature feature_ = Feature::brightness;
    const char* name_ = "";  // as the trace writes it
};

// The trigger's control: the on/off switch of Feature::trigger, and the trigger mode.
class TriggerControl : public FeatureControl {
  public:
    int set_mode(std::uint16_t mode, std::uint16_t parameter);

  private:
    friend class Camera;
    TriggerControl() = default;
};

class Camera final : private CameraNotes {
  public:
    Camera();
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Start-up: the backend that serves every later call. Replacing it releases the
    // previous one.
    void use_backend(std::unique_ptr<CameraBackend> backend);
    CameraBackend* backend() const { return backend_.get(); }

    // Start-up: write every call to this file (nullptr: no trace), after a first line
    // "# " + header. The camera owns the file and closes it when replaced or destroyed.
    // Returns false when the trace could not be written in full (then or earlier).
    bool set_trace(std::FILE* trace, const char* header = nullptr);

    // The most recent call as the trace writes it, e.g. "shutter.set_value(550, 0)".
    const char* last_call() const { return call_; }

    int check_link();
    int refresh_camera_list();
    int select_camera(int index);
    int init_camera(int reset);
    int set_video_format(unsigned long format);
    int set_video_mode(unsigned long mode);
    int set_video_frame_rate(unsigned long rate);
    // Always a usable control; one for a value outside the IIDC features fails every call.
    FeatureControl& control(Feature feature);
    TriggerControl& trigger();
    int start_acquisition();
    int acquire_image();
    // The current frame, FRAME_BYTES bytes; never null. length, when given, receives
    // the byte count.
    unsigned char* raw_data(unsigned long* length);
    // The bits a sample of the frames carries (12 without a backend). Not a camera call.
    int bit_depth() const { return backend_ ? backend_->bit_depth() : 12; }
    CameraDescription describe() const {
        return backend_ ? backend_->describe() : CameraDescription{};
    }
    int stop_acquisition();

  private:
    friend class FeatureControl;
    friend class TriggerControl;

    // A call to the camera: its text is recorded (and traced and flushed) before the call,
    // its status and duration when it returns.
    void begin_call(const char* object, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    int end_call(int status);
    void note(const char* text) override;

    std::unique_ptr<CameraBackend> backend_;
    std::FILE* trace_ = nullptr;
    bool trace_failed_ = false;
    bool in_call_ = false;
    std::chrono::steady_clock::time_point call_start_;
    char call_[160] = "";
    std::string held_notes_;  // notes made during a call, written once its line is complete
    FeatureControl controls_[FEATURE_COUNT + 1];  // the last one for values outside the features
    TriggerControl trigger_;
};
