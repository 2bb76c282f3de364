// The interface every camera backend implements, in physical units: find and open a camera,
// configure its frame format (validated and adjusted before it is applied), set exposure
// time, gain and black level, switch its automatics and trigger off, and start, take and stop
// frames. The driver front (driver.h) traces every call and speaks the classic register
// sequence on top of it; cameras that have IIDC feature registers also expose them, for that
// sequence to reach as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calls.h"
#include "frame_format.h"
#include "frame_view.h"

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

// A backend's long waits, a frame's above all, look at the cancel test at least every
// WAIT_SLICE_MS and then return at once.
inline constexpr int WAIT_SLICE_MS = 50;

// Where a backend writes what the camera reported back (the trace's "# " lines).
class CameraNotes {
  public:
    virtual void note(const char* text) = 0;

  protected:
    ~CameraNotes() = default;
};

// What a backend knows of its camera, for the metadata of stored files: what the camera
// reported back where it could be read.
struct CameraDescription {
    std::string vendor;
    std::string model;
    std::string serial;
    std::optional<double> exposure_us;  // the exposure in use
    std::optional<double> gain_db;      // the gain in use
    std::optional<FrameFormat> format;  // once configured
};

// A range of a physical control.
struct Range {
    double min = 0.0;
    double max = 0.0;
};

// What configure() came to: the format applied and read back, or why none could be.
struct Configuration {
    int status = status::ok;  // 0 once applied; else why not (invalid value, unsupported)
    FrameFormat format;
    std::vector<std::string> adjustments;  // what differs from the request, in words
    std::string problem;                   // for a failure: why, in one line
};

// The automatics that a fixed configuration switches off.
enum class Automatic { black_level, exposure, gain };

// Frames of one acquisition, as Aravis's streams count them.
struct AcquisitionStats {
    std::uint64_t completed = 0;  // handed out
    std::uint64_t dropped = 0;    // arrived damaged and left out
};

// IIDC's feature registers, for cameras that have them: the classic sequence's feature
// calls reach these as they are. Each returns a driver status.
class FeatureRegisters {
  public:
    virtual int set_one_push(Feature feature, int on) = 0;
    virtual int set_on_off(Feature feature, int on) = 0;
    virtual int set_auto_mode(Feature feature, int on) = 0;
    virtual int set_abs_control(Feature feature, int on) = 0;
    virtual int set_value_absolute(Feature feature, float value) = 0;
    virtual int set_value(Feature feature, std::uint16_t value, std::uint16_t value2) = 0;
    virtual int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) = 0;

  protected:
    ~FeatureRegisters() = default;
};

// What a scenario does to the camera's calls: a status in place of a call's own, and a wait
// before it. Only the simulated camera has one.
class CallInjector {
  public:
    // For the next call at the call site (calls.h): waits any delay (a cancelled run cuts it
    // short), counts the call and gives the status it is to return, if any.
    virtual std::optional<int> inject(int site, bool (*cancelled)()) = 0;

  protected:
    ~CallInjector() = default;
};

class CameraBackend {
  public:
    virtual ~CameraBackend() = default;

    // True for a camera that is not real hardware.
    virtual bool simulated() const { return false; }

    // Finding and opening the camera. The driver front calls these in order: find, list,
    // select, open; each returns a driver status.
    virtual int find() = 0;  // the bus or interface works and a camera is on it
    virtual int list() = 0;  // the cameras found, again
    virtual int select(int index) = 0;
    virtual int
    open() = 0;  // the selected camera; a stream an earlier program left running is stopped

    // Validates the request against what the camera can do, adjusts what may be adjusted,
    // applies it and reads it back; binning left by an earlier program is reset.
    virtual Configuration configure(const FormatRequest& request) = 0;
    virtual int set_frame_rate(double frames_per_second) = 0;

    // Controls in physical units. What the camera reports back is in describe().
    virtual int disable_automatic(Automatic which) = 0;
    virtual int set_black_level(double level) = 0;
    virtual int set_exposure_us(double microseconds) = 0;
    virtual int set_gain_db(double decibels) = 0;
    virtual int set_trigger(bool on) = 0;
    // The shortest and longest exposure the camera takes, once open; none where it cannot tell.
    virtual std::optional<Range> exposure_range_us() const { return std::nullopt; }

    // The camera's IIDC feature registers; nullptr for a camera without them.
    virtual FeatureRegisters* registers() { return nullptr; }

    // Acquisition. On a 0 from next_frame, frame() is the new frame until the next call.
    virtual int start() = 0;
    virtual int next_frame() = 0;
    virtual FrameView frame() const = 0;
    virtual int stop() = 0;
    virtual AcquisitionStats stats() const { return {}; }

    // The camera as set up; empty where the backend cannot tell.
    virtual CameraDescription describe() const { return {}; }

    // What a scenario injects into the calls; nullptr for every real camera.
    virtual CallInjector* injector() { return nullptr; }

    // Start-up: where notes go (nullptr: nowhere), and what tells a long wait that the run is
    // to stop (nullptr: nothing cancels). Both outlive the backend's use of them.
    void set_notes(CameraNotes* notes) { notes_ = notes; }
    void set_wait_cancel(bool (*cancelled)()) { cancelled_ = cancelled; }
    bool (*wait_cancel() const)() { return cancelled_; }

  protected:
    // One note line, formatted like printf; dropped when nobody listens.
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool wait_cancelled() const { return cancelled_ != nullptr && cancelled_(); }

  private:
    CameraNotes* notes_ = nullptr;
    bool (*cancelled_)() = nullptr;
};
