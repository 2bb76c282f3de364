#include "acquisition.h"

namespace {

using End = AcquisitionResult::End;

AcquisitionResult ended(AcquisitionResult result, End end, int status = 0) {
    result.end = end;
    result.status = status;
    return result;
}

}  // namespace

AcquisitionResult acquire(Camera& camera, const AcquisitionPolicy& policy,
                          std::span<FrameSink* const> sinks, AcquisitionEvents& events,
                          bool (*interrupted)()) {
    AcquisitionResult result;
    const auto stop_and_end = [&camera, &result](End end, int status = 0) {
        camera.stop_acquisition();
        return ended(result, end, status);
    };
    if (interrupted()) return ended(result, End::interrupted);
    int status = camera.start_acquisition();
    if (interrupted()) return stop_and_end(End::interrupted);
    if (status == FRAME_TIMEOUT) {
        events.start_timed_out();
    } else if (status != 0) {
        events.start_failed(status);
        return ended(result, End::start_failed, status);
    }

    int deadlines_in_a_row = 0;
    for (int frame = 0; frame < policy.frames; ++frame) {
        for (int attempt = 1;; ++attempt) {
            if (interrupted()) return stop_and_end(End::interrupted);
            status = camera.acquire_image();
            // A signal cuts the frame's wait short: that is no time-out.
            if (interrupted()) return stop_and_end(End::interrupted);
            if (status == 0) {
                deadlines_in_a_row = 0;
                const FrameView view = camera.frame();
                for (FrameSink* sink : sinks) {
                    if (!sink->take(view, result.sink_error)) {
                        return stop_and_end(End::sink_failed);
                    }
                }
                ++result.taken;
                break;
            }
            if (status != FRAME_TIMEOUT) {
                events.frame_failed(frame, status);
                return stop_and_end(End::frame_failed, status);
            }
            const bool asking_again = attempt < policy.attempts;
            events.frame_timed_out(frame, asking_again);
            if (!asking_again) ++result.timed_out;
            if (++deadlines_in_a_row >= STALL_DEADLINES) return stop_and_end(End::stalled, status);
            if (!asking_again) {
                if (!policy.leave_out_timed_out) {
                    events.frame_failed(frame, status);
                    return stop_and_end(End::frame_failed, status);
                }
                break;
            }
        }
        events.frame_done(frame + 1);
    }
    if (interrupted()) return stop_and_end(End::interrupted);
    // The frames are in: a failed stop is only reported.
    if (const int stopped = camera.stop_acquisition(); stopped != 0) events.stop_failed(stopped);
    return result;
}
