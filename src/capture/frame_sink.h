// Where an acquisition hands its frames: the plain run's averager, the EMVA 1288 capture's
// series writer, and any other consumer of the frames as they come.
#pragma once

#include <string>

#include "frame_view.h"

class FrameSink {
  public:
    virtual ~FrameSink() = default;

    // Takes one frame. The frame's memory is the camera's and valid only during the call.
    // false, with the reason in error, when the run cannot go on (a frame that cannot be
    // stored). Allocates nothing on success.
    virtual bool take(const FrameView& frame, std::string& error) = 0;
};
