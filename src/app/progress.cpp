#include "progress.h"

#include <algorithm>
#include <cstdio>

Progress::Progress(int total_frames, bool enabled, bool erases_lines)
    : total_(total_frames),
      enabled_(enabled && total_frames > 1),
      erases_lines_(erases_lines),
      start_(Clock::now()) {}

void Progress::update(int done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (done < total_ && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
    const double left = rate > 0.0 ? (total_ - done) / rate : 0.0;
    char line[120];
    const int width = std::snprintf(line, sizeof line, "frame %d of %d, %.1f frames/s, %.0f s left",
                                    done, total_, rate, left);
    if (erases_lines_) {
        std::fprintf(stderr, "\r\033[K%s", line);
    } else {
        // Spaces over what a longer line left behind.
        std::fprintf(stderr, "\r%s%*s", line, width_ > width ? width_ - width : 0, "");
    }
    width_ = std::max(width_, width);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    if (erases_lines_) {
        std::fputs("\r\033[K", stderr);
    } else {
        std::fprintf(stderr, "\r%*s\r", width_, "");
    }
    std::fflush(stderr);
    shown_ = false;
    width_ = 0;
}
