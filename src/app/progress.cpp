#include "progress.h"

#include <cstdio>

Progress::Progress(int total_frames, bool enabled)
    : total_(total_frames), enabled_(enabled && total_frames > 1), start_(Clock::now()) {}

void Progress::update(int done) {
    if (!enabled_) return;
    const auto now = Clock::now();
    if (done < total_ && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
    const double left = rate > 0.0 ? (total_ - done) / rate : 0.0;
    std::fprintf(stderr, "\r\033[Kframe %d of %d, %.1f frames/s, %.0f s left", done, total_, rate,
                 left);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}
