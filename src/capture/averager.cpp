#include "averager.h"

Averager::Averager(int width, int height, std::uint64_t frames, bool moments,
                   std::uint16_t full_scale)
    : sum_(width, height, 0.0), row_(2 * static_cast<std::size_t>(width)) {
    if (moments) {
        moments_.start(sum_.size(), full_scale);
    } else {
        frame_sum_.start(sum_.samples(), frames);
    }
}

bool Averager::take(const FrameView& frame, std::string& error) {
    if (sum_made_) {
        error = "a frame arrived after the run's sum was made";
        return false;
    }
    if (frame.pixels() != sum_.size() || frame.data == nullptr || frame.width != sum_.width()) {
        error = "a frame of another size arrived";
        return false;
    }
    if (moments_.started()) {
        moments_.add(frame, row_.data());
    } else {
        frame_sum_.add(frame, row_.data());
    }
    ++frames_;
    return true;
}

FrameMoments& Averager::moments() {
    moments_.complete();
    return moments_;
}

Plane<double>& Averager::sum() {
    if (moments_.started()) {
        if (!sum_made_) {
            moments_.complete();
            // Exact: a sum below 2^53 is a whole number a double holds as it is.
            for (std::size_t k = 0; k < sum_.size(); ++k) {
                sum_[k] = static_cast<double>(moments_.sum(k));
            }
        }
    } else if (!sum_made_) {
        frame_sum_.complete();
    }
    sum_made_ = true;
    return sum_;
}
