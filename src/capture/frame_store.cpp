#include "frame_store.h"

#include <cstdio>
#include <cstring>

FrameStore::FrameStore(std::size_t pixels, std::uint32_t capacity)
    : pixels_(pixels), capacity_(capacity), memory_(2 * pixels * capacity) {}

FrameStore::FrameStore(std::size_t pixels, std::uint32_t capacity, std::unique_ptr<SpillFile> file)
    : pixels_(pixels), capacity_(capacity), file_(std::move(file)), staging_(2 * pixels) {}

const std::uint8_t* FrameStore::be16_samples(const FrameView& frame, std::uint8_t* into) {
    if (frame.big_endian_words()) return frame.data;
    frame_to_be16(frame, into);
    return into;
}

bool FrameStore::take(const FrameView& frame, std::string& error) {
    if (frame.pixels() != pixels_ || frame.data == nullptr) {
        error = "a frame of another size arrived";
        return false;
    }
    if (frames_ >= capacity_) {
        error = "more frames arrived than the run asked for";
        return false;
    }
    const std::uint64_t offset = std::uint64_t{frames_} * frame_bytes();
    if (file_) {
        const std::uint8_t* samples = be16_samples(frame, staging_.data());
        if (!file_->write_at(offset, samples, frame_bytes(), error)) return false;
    } else {
        std::uint8_t* slot = memory_.data() + offset;
        const std::uint8_t* samples = be16_samples(frame, slot);
        if (samples != slot) std::memcpy(slot, samples, frame_bytes());
    }
    ++frames_;
    return true;
}

bool FrameStore::read(std::size_t first, std::size_t count, std::uint8_t* out,
                      std::string& error) const {
    if (first + count > pixels_) {
        error = "a read past the frames' end";
        return false;
    }
    for (std::uint32_t f = 0; f < frames_; ++f) {
        const std::uint64_t from = std::uint64_t{f} * frame_bytes() + 2 * first;
        std::uint8_t* to = out + std::size_t{f} * 2 * count;
        if (file_) {
            if (!file_->read_at(from, to, 2 * count, error)) return false;
        } else {
            std::memcpy(to, memory_.data() + from, 2 * count);
        }
    }
    return true;
}

std::string byte_size_text(std::uint64_t bytes) {
    if (bytes < 1024 * 1024) return std::to_string(bytes) + " bytes";
    char text[40];
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    if (mib < 1024) {
        std::snprintf(text, sizeof text, "%.1f MiB", mib);
    } else {
        std::snprintf(text, sizeof text, "%.1f GiB", mib / 1024.0);
    }
    return text;
}
