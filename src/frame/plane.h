// A plane of samples, one per pixel of a frame, row-major (row r, column c at index
// r * width + c). Sized once, when a run knows its frame format; it never grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

template <typename T>
class Plane {
  public:
    Plane() = default;
    Plane(int width, int height, T value = T{})
        : width_(width),
          height_(height),
          samples_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value) {}

    int width() const { return width_; }
    int height() const { return height_; }
    std::size_t size() const { return samples_.size(); }
    bool empty() const { return samples_.empty(); }

    T* data() { return samples_.data(); }
    const T* data() const { return samples_.data(); }
    std::span<T> samples() { return samples_; }
    std::span<const T> samples() const { return samples_; }
    T& operator[](std::size_t k) { return samples_[k]; }
    const T& operator[](std::size_t k) const { return samples_[k]; }

    void fill(T value) { std::fill(samples_.begin(), samples_.end(), value); }

  private:
    int width_ = 0;
    int height_ = 0;
    std::vector<T> samples_;
};
