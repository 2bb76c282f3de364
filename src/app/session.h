// One run's hold on its camera: the backend behind the driver front, the trace, and the
// interrupt and commit guards. Ending the session stops an acquisition on every path out
// (a return, an error, an exception) and restores the guards; the trace is closed when the
// session ends or when asked, which tells whether it was written in full.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver.h"

struct SessionRequest {
    FormatRequest format;
    std::string trace_header;  // the trace's first line, after "# "
    // Files the run writes or reads, which the trace may not be; the first named "the image".
    std::vector<std::string> trace_must_not_be;
    // The trace is added to rather than started anew: a command that opens one session after
    // another (the live view and its averages) keeps every session's calls in one file.
    bool append_trace = false;
};

class Session {
  public:
    // Takes the backend (backends.h made it) and opens the trace that CAMAVG_TRACE names;
    // nullptr with the reason (a usage error: the camera is not touched).
    static std::unique_ptr<Session> open(std::unique_ptr<CameraBackend> backend,
                                         const SessionRequest& request, std::string& error);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Camera& camera() { return camera_; }
    bool simulated() const { return simulated_; }
    // The trace's path, "" without one.
    const std::string& trace_path() const { return trace_path_; }

    // Stops an acquisition that is still running (its stop traced), as every way out does.
    void stop_acquiring();
    // Closes the trace; false when it could not be written in full.
    bool close_trace();

  private:
    Session() = default;

    Camera camera_;
    bool simulated_ = false;
    std::string trace_path_;
    bool trace_closed_ = false;
};

// Whether two paths name one file, existing or yet to be made.
bool same_destination(const std::string& a, const std::string& b);
