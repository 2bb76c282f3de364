#include "loaded_bytes.h"

#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sim {

namespace {

#if defined(__linux__)
// Anonymous pages straight from the kernel: the read that fills them is their first touch.
std::shared_ptr<std::uint8_t> fresh_pages(std::size_t capacity) {
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Fewer faults for a big file where the system has huge pages; advice, not a need.
    madvise(p, capacity, MADV_HUGEPAGE);
    return std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(p),
                                         [capacity](std::uint8_t* q) { munmap(q, capacity); });
}
#else
// Default-initialised bytes: the allocator's fresh memory, never written before the read.
std::shared_ptr<std::uint8_t> fresh_pages(std::size_t capacity) {
    return std::shared_ptr<std::uint8_t>(new std::uint8_t[capacity],
                                         std::default_delete<std::uint8_t[]>());
}
#endif

}  // namespace

void LoadedBytes::clear() {
    bytes_.reset();
    size_ = 0;
    capacity_ = 0;
}

std::uint8_t* LoadedBytes::allocate(std::size_t capacity) {
    clear();
    if (capacity == 0) return nullptr;
    bytes_ = fresh_pages(capacity);
    capacity_ = capacity;
    return bytes_.get();
}

std::uint8_t* LoadedBytes::grow(std::size_t capacity) {
    if (capacity <= capacity_) return bytes_.get();
    std::shared_ptr<std::uint8_t> bigger = fresh_pages(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), bytes_.get(), size_);
    bytes_ = std::move(bigger);
    capacity_ = capacity;
    return bytes_.get();
}

}  // namespace sim
