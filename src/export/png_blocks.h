// The image data of a 16-bit greyscale PNG made on all cores: the rows split into blocks,
// each block filtered row by row as libpng filters (its adaptive choice, the same filter for
// every row as libpng would pick) and deflated on a thread of its own with the zlib settings
// libpng uses, primed with the 32 KiB of filtered data before it, so that the blocks one
// after another are one zlib stream. No libpng here: png_export.cpp writes the blocks as
// IDAT chunks in order, as they come.
//
// The threads and every buffer are kept from one image to the next: an image of the same
// size (or smaller) allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class PngBlockDeflater {
  public:
    // threads: how many images' blocks are deflated side by side, 1 or more. The threads are
    // started by the first image and end with the deflater.
    explicit PngBlockDeflater(unsigned threads);
    ~PngBlockDeflater();
    PngBlockDeflater(const PngBlockDeflater&) = delete;
    PngBlockDeflater& operator=(const PngBlockDeflater&) = delete;

    // Sizes the buffers and streams for width x height samples at zlib's level (0 ... 9,
    // or -1 for zlib's default, 6); throws std::bad_alloc when memory runs out. The only
    // step that allocates.
    void prepare(int width, int height, int level);

    // Starts deflating the packed samples (big-endian, row-major) of the image prepared;
    // they stay unchanged until finish(). Then, for each block in order: wait(), its bytes
    // written out, release().
    void start(const std::uint8_t* packed);
    int blocks() const;

    struct Block {
        const std::uint8_t* data;
        std::size_t size;
    };
    // Waits for block k, the next one in order; false when it could not be deflated.
    bool wait(int k, Block& block);
    // Block k is written: its buffer takes a later block.
    void release(int k);
    // Drops the blocks not yet begun and returns once no thread works on the image, whether
    // or not every block was released.
    void finish();

    // The zlib stream's two header bytes, and its Adler-32 trailer once every block is
    // released: the checksum of all the filtered data, big-endian.
    void header(std::uint8_t out[2]) const;
    void trailer(std::uint8_t out[4]) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};
