// A file's bytes read into memory that is not zero-filled first: fresh pages (on Linux asked
// for as huge pages) that the read itself fills, so a big frame file costs one copy from the
// page cache and no pass of zeros. Copies share the bytes, which are read-only once loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim {

class LoadedBytes {
  public:
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return bytes_.get(); }
    void clear();

    // For the loader: room for `capacity` bytes, none of them written; the old bytes are gone.
    std::uint8_t* allocate(std::size_t capacity);
    // For the loader: room for `capacity` bytes keeping the first size() (a file that grew
    // while it was read).
    std::uint8_t* grow(std::size_t capacity);
    std::size_t capacity() const { return capacity_; }
    void set_size(std::size_t size) { size_ = size; }

  private:
    std::shared_ptr<std::uint8_t> bytes_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace sim
