// A self-updating progress line on standard error, shown only when standard error is a
// terminal and there is more than one frame to grab.
#pragma once

#include <chrono>

class Progress {
  public:
    // erases_lines: the terminal understands "\033[K"; otherwise the line is blanked with
    // spaces.
    Progress(int total_frames, bool enabled, bool erases_lines = true);
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Frames done so far (grabbed or timed out).
    void update(int done);
    // Removes the line, e.g. before other output or at the end.
    void clear();

  private:
    using Clock = std::chrono::steady_clock;
    int total_;
    bool enabled_;
    bool erases_lines_;
    bool shown_ = false;
    int width_ = 0;  // characters of the line shown
    Clock::time_point start_;
    Clock::time_point last_draw_;
};
