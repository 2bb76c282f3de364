// One acquisition: start, N frames handed to the frame sinks, stop; the same sequence for
// every command. The time-out policy is the caller's: the plain run leaves a timed-out
// frame out, the EMVA 1288 capture asks for it again. A camera that answers but has sent no
// frame for STALL_DEADLINES frame deadlines in a row has stopped streaming: that ends the
// acquisition at once. Every way out of a started acquisition stops the camera.
#pragma once

#include <span>
#include <string>

#include "driver.h"
#include "frame_sink.h"

// Frame deadlines in a row without a frame after which the camera is taken as stalled.
inline constexpr int STALL_DEADLINES = 5;

struct AcquisitionPolicy {
    int frames = 1;
    int attempts = 1;  // calls for one frame that may time out
    // A frame still timed out after its attempts is left out (true), or ends the acquisition
    // as a failed frame (false).
    bool leave_out_timed_out = true;
};

// What an acquisition tells its command as it goes, for the command's own lines.
class AcquisitionEvents {
  public:
    virtual void start_timed_out() {}
    virtual void start_failed(int /*status*/) {}
    // `frame` counts from 0; asking_again: another call is made for it.
    virtual void frame_timed_out(int /*frame*/, bool /*asking_again*/) {}
    virtual void frame_failed(int /*frame*/, int /*status*/) {}
    virtual void frame_done(int /*done*/) {}  // frames taken or given up so far
    virtual void stop_failed(int /*status*/) {}

  protected:
    ~AcquisitionEvents() = default;
};

struct AcquisitionResult {
    enum class End { complete, start_failed, frame_failed, stalled, sink_failed, interrupted };
    End end = End::complete;
    int taken = 0;      // frames handed to the sinks
    int timed_out = 0;  // frames given up after their time-outs
    int status = 0;     // the failing call's status
    std::string sink_error;
};

// bool (*interrupted)() tells a signal; the acquisition then stops the camera and ends.
AcquisitionResult acquire(Camera& camera, const AcquisitionPolicy& policy,
                          std::span<FrameSink* const> sinks, AcquisitionEvents& events,
                          bool (*interrupted)());
