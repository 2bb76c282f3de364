// The camera driver front: Camera and its feature and trigger controls, the calls the classic
// setup sequence and the runs make. Each call is checked against the camera's state
// (closed, found, selected, open, configured, acquiring), written to the trace when one is
// set, and served by the backend in physical units: the sequence's video format, mode and
// rate become the run's frame format and rate, its feature calls reach the camera's IIDC
// registers where it has them and otherwise become exposure times, gains in dB, black levels
// and automatics switched off.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // The shutter's exposure time and the gain in physical units (the camera reports back
    // what it took: see Camera::describe). Other features have neither (unsupported).
    int set_exposure_us(double microseconds);
    int set_gain_db(double decibels);

  protected:
    friend class Camera;
    FeatureControl() = default;

    Camera* owner_ = nullptr;
    Feature feature_ = Feature::brightness;
    int object_ = 0;         // its call-site object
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
    enum class State { closed, found, selected, open, configured, acquiring };

    Camera();
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Start-up: the backend that serves every later call. Replacing it releases the previous
    // one (stopping its acquisition) and starts over from the closed state.
    void use_backend(std::unique_ptr<CameraBackend> backend);
    CameraBackend* backend() const { return backend_.get(); }

    // Start-up: write every call to this file (nullptr: no trace), after a first line
    // "# " + header. The camera owns the file and closes it when replaced or destroyed.
    // Returns false when the trace could not be written in full (then or earlier).
    bool set_trace(std::FILE* trace, const char* header = nullptr);

    // Start-up: what tells the camera's long waits that the run is to stop (nullptr: nothing).
    void set_wait_cancel(bool (*cancelled)());

    // The frame format that set_video_mode(6) applies: 640 x 480 centred unless asked.
    void request_format(const FormatRequest& request) { request_ = request; }

    // The most recent call as the trace writes it, e.g. "shutter.set_value(550, 0)".
    const char* last_call() const { return call_; }
    State state() const { return state_; }

    int check_link();
    int refresh_camera_list();
    int select_camera(int index);
    int init_camera(int reset);
    int set_video_format(unsigned long format);
    int set_video_mode(unsigned long mode);
    int set_video_frame_rate(unsigned long rate);
    // Always a usable control; one for a value outside the features fails every call.
    FeatureControl& control(Feature feature);
    TriggerControl& trigger();
    int start_acquisition();
    int acquire_image();
    // The current frame's bytes (big-endian 16-bit samples of the configured format); never
    // null: zeros before the first frame. length, when given, receives the byte count.
    unsigned char* raw_data(unsigned long* length);
    // The current frame with its size, as the backend has it (no data before the first
    // frame). Not a camera call.
    FrameView frame() const;
    int stop_acquisition();

    // Not camera calls: what setup configured (none before), the bits a sample carries (12
    // before), the camera as set up, its exposure range, and the acquisition's counters.
    const std::optional<FrameFormat>& format() const { return format_; }
    int bit_depth() const { return format_ ? format_->bit_depth : 12; }
    CameraDescription describe() const;
    std::optional<Range> exposure_range_us() const;
    AcquisitionStats stats() const { return backend_ ? backend_->stats() : AcquisitionStats{}; }

  private:
    friend class FeatureControl;
    friend class TriggerControl;

    // How an injected status acts on a call: it fails the call before it reaches the camera
    // (the call does nothing), fails it unless it is a time-out (a timed-out start still
    // starts), or replaces the status of a call that was made.
    enum class Injection { fails_before, fails_unless_timeout, replaces };

    // A call to the camera: its text is recorded (and traced and flushed) before the call,
    // its status and duration when it returns.
    void begin_call(const char* object, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    int end_call(int status);
    void note(const char* text) override;

    // Serves a call: any injected status and delay, then `serve` unless the injection fails
    // the call first. Returns the status the caller sees.
    template <typename Serve>
    int injected(int object, Operation op, Injection how, Serve&& serve);

    // A feature call served by the physical controls, for cameras without IIDC registers.
    int feature_by_controls(Feature feature, Operation op, int on, double value);

    std::unique_ptr<CameraBackend> backend_;
    State state_ = State::closed;
    FormatRequest request_;
    std::optional<FrameFormat> format_;
    std::vector<std::uint8_t> be16_frame_;  // raw_data of a frame in another layout
    std::vector<std::uint8_t> zero_frame_;  // raw_data before the first frame, when asked
    bool (*cancelled_)() = nullptr;
    std::FILE* trace_ = nullptr;
    bool trace_failed_ = false;
    bool in_call_ = false;
    std::chrono::steady_clock::time_point call_start_;
    char call_[160] = "";
    std::string held_notes_;  // notes made during a call, written once its line is complete
    FeatureControl controls_[FEATURE_COUNT + 1];  // the last one for values outside the features
    TriggerControl trigger_;
};
