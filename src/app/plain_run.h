// The plain run: setup, the run's exposure and gain, the acquisition into the averager, the
// saturation report and the files, on a session that the caller opened. The live view's
// "Average N frames" runs the same.
#pragma once

#include <string>

#include "measurement_outputs.h"
#include "options.h"
#include "session.h"

// Told of the run's frames as they come (the live view's progress bar).
class PlainRunObserver {
  public:
    virtual void frames_taken(int done, int frames) = 0;

  protected:
    ~PlainRunObserver() = default;
};

// Returns the exit status; image_path receives the image's path once it is stored.
int run_plain(Session& session, const Options& options, MeasurementPlan& plan,
              std::string& image_path, PlainRunObserver* observer = nullptr);
