// The frame sink of a combine that needs every frame: each frame copied once, as it comes,
// into memory sized before the acquisition, or into a temporary file (spill_file.h) when the
// frames are more than the memory allowed. Read back afterwards a range of pixels at a time,
// every frame's samples of that range together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame_sink.h"
#include "spill_file.h"

class FrameStore final : public FrameSink {
  public:
    // Room for `capacity` frames of `pixels` samples in memory, allocated and touched now (no
    // page is first written during the acquisition). Throws std::bad_alloc.
    FrameStore(std::size_t pixels, std::uint32_t capacity);
    // The same in a temporary file that already has room for them.
    FrameStore(std::size_t pixels, std::uint32_t capacity, std::unique_ptr<SpillFile> file);

    // One copy of the frame's samples; false for a frame of another size, one more than the
    // capacity, or a write to the file that failed. Allocates nothing.
    bool take(const FrameView& frame, std::string& error) override;

    // Forgets the frames taken, for another acquisition into the same room.
    void rewind() { frames_ = 0; }

    std::size_t pixels() const { return pixels_; }
    std::uint32_t capacity() const { return capacity_; }
    std::uint32_t frames() const { return frames_; }
    bool spilled() const { return file_ != nullptr; }
    const SpillFile* file() const { return file_.get(); }

    // Kept in memory: frame f's samples start at memory() + f * frame_bytes(); else nullptr.
    const std::uint8_t* memory() const { return spilled() ? nullptr : memory_.data(); }
    std::size_t frame_bytes() const { return 2 * pixels_; }

    // Samples [first, first + count) of every frame taken, frame after frame, into `out`
    // (frames() * count * 2 bytes), big-endian as kept. false with the reason.
    bool read(std::size_t first, std::size_t count, std::uint8_t* out, std::string& error) const;

  private:
    // The frame's samples as the store keeps them, big-endian 16-bit words, row-major: the
    // view's own bytes where it has that layout, else its layout converted into `into`
    // (frame_bytes() of room), which is returned.
    static const std::uint8_t* be16_samples(const FrameView& frame, std::uint8_t* into);

    std::size_t pixels_;
    std::uint32_t capacity_;
    std::uint32_t frames_ = 0;
    std::vector<std::uint8_t> memory_;
    std::unique_ptr<SpillFile> file_;
    std::vector<std::uint8_t> staging_;  // spilled: a frame converted before its write
};
