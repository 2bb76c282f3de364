#include "averager.h"

#include "frame_accumulator.h"

Averager::Averager(int width, int height, bool moments, std::uint16_t full_scale)
    : sum_(width, height, 0.0) {
    if (moments) moments_.start(sum_.size(), full_scale);
}

bool Averager::take(const FrameView& frame, std::string& error) {
    if (frame.pixels() != sum_.size() || frame.data == nullptr) {
        error = "a frame of another size arrived";
        return false;
    }
    accumulate_frame(sum_.samples(), frame.data);
    if (moments_.started()) moments_.add(frame.data);
    ++frames_;
    return true;
}
