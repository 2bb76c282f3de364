#include "live_frames.h"

#include <algorithm>
#include <cstring>

void NewestFrame::reshape(const FrameShape& shape) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_cv_.wait(lock, [&] { return !reader_holds_; });
    for (auto& buffer : buffers_) buffer.assign(shape.bytes(), 0);
    shape_ = shape;
    fresh_ = false;
}

void NewestFrame::put(const FrameView& frame, const FrameStamp& stamp) {
    frame_to_be16(frame, buffers_[write_].data());
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::swap(write_, ready_);
        ready_stamp_ = stamp;
        fresh_ = true;
    }
    fresh_cv_.notify_one();
}

bool NewestFrame::take(std::uint64_t seen, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (reader_holds_) {
        reader_holds_ = false;
        released_cv_.notify_all();
    }
    const auto newer = [&] { return woken_ || (fresh_ && ready_stamp_.sequence > seen); };
    if (!fresh_cv_.wait_for(lock, wait, newer) || !fresh_) return false;
    std::swap(read_, ready_);
    read_stamp_ = ready_stamp_;
    read_shape_ = shape_;
    fresh_ = false;
    reader_holds_ = true;
    return true;
}

void NewestFrame::release() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!reader_holds_) return;
        reader_holds_ = false;
    }
    released_cv_.notify_all();
}

void NewestFrame::wake() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    fresh_cv_.notify_all();
}

void analyse_frame(const std::uint8_t* big_endian, std::size_t pixels, int bits,
                   std::uint16_t* samples, Histogram& histogram, FrameFigures& figures) {
    const unsigned range = 1u << bits;
    const unsigned bins = std::min<unsigned>(range, HISTOGRAM_BINS_MAX);
    int shift = 0;
    while ((range >> shift) > bins) ++shift;
    histogram.bin_width = 1 << shift;
    if (histogram.counts.size() != bins) histogram.counts.resize(bins);
    std::fill(histogram.counts.begin(), histogram.counts.end(), 0u);
    std::uint32_t* counts = histogram.counts.data();
    const unsigned last = bins - 1;
    const unsigned full_scale = range - 1;
    std::uint64_t sum = 0;
    std::uint64_t saturated = 0;
    unsigned maximum = 0;
    for (std::size_t k = 0; k < pixels; ++k) {
        const unsigned v = static_cast<unsigned>(big_endian[2 * k] << 8 | big_endian[2 * k + 1]);
        samples[k] = static_cast<std::uint16_t>(v);
        ++counts[std::min(v >> shift, last)];
        sum += v;
        maximum = std::max(maximum, v);
        saturated += v >= full_scale ? 1 : 0;
    }
    figures.mean = pixels > 0 ? static_cast<double>(sum) / static_cast<double>(pixels) : 0.0;
    figures.maximum = maximum;
    figures.saturated = saturated;
}

FrameCrop fit_crop(int frame_width, int frame_height, int x, int y, int width, int height, int step,
                   std::size_t max_pixels) {
    FrameCrop c;
    if (width <= 0 || height <= 0) {
        x = 0;
        y = 0;
        width = frame_width;
        height = frame_height;
    }
    // In 64 bits: a page may ask for anything.
    const auto clamp = [](long long v, long long low, long long high) {
        return static_cast<int>(std::clamp(v, low, high));
    };
    c.step = clamp(step, 1, 1 << 16);
    const int x0 = clamp(x, 0, frame_width);
    const int y0 = clamp(y, 0, frame_height);
    const int x1 = clamp(static_cast<long long>(x) + width, x0, frame_width);
    const int y1 = clamp(static_cast<long long>(y) + height, y0, frame_height);
    for (;;) {
        // The start on the step's grid, so that panning keeps the same samples in view.
        c.x = x0 / c.step * c.step;
        c.y = y0 / c.step * c.step;
        c.width = x1 - c.x;
        c.height = y1 - c.y;
        if (c.out_pixels() <= std::max<std::size_t>(max_pixels, 1) || c.step >= (1 << 16)) break;
        ++c.step;
    }
    return c;
}

void copy_crop(const std::uint16_t* samples, int frame_width, const FrameCrop& crop,
               std::uint8_t* out) {
    const int ow = crop.out_width();
    const int oh = crop.out_height();
    for (int j = 0; j < oh; ++j) {
        const std::uint16_t* row =
            samples + static_cast<std::size_t>(crop.y + j * crop.step) * frame_width + crop.x;
        for (int i = 0; i < ow; ++i) {
            const std::uint16_t v = row[static_cast<std::size_t>(i) * crop.step];
            *out++ = static_cast<std::uint8_t>(v & 0xFF);
            *out++ = static_cast<std::uint8_t>(v >> 8);
        }
    }
}
