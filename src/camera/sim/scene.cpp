#include "scene.h"

#include <array>
#include <cmath>

namespace sim {

namespace {

struct Spot {
    double row, column, sigma, rate;
};

// At the default shutter value (0.02 ms) the centre spot peaks near half of full scale.
constexpr Spot SPOTS[] = {
    {240.0, 320.0, 12.0, 88000.0},
    {120.0, 160.0, 20.0, 40000.0},
    {360.0, 500.0, 8.0, 60000.0},
};
constexpr double GRADIENT_RATE = 10000.0;  // counts per ms at the bottom-right corner

// Standard normal quantiles at the midpoints of 4096 equal-probability bins: 12 random
// bits pick one, which is fast and close enough to a Gaussian for a simulated sensor.
constexpr int NORMAL_TABLE_BITS = 12;
constexpr int NORMAL_TABLE_SIZE = 1 << NORMAL_TABLE_BITS;

double normal_quantile(double p) {
    double low = -10.0;
    double high = 10.0;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (low + high);
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return 0.5 * (low + high);
}

const std::array<float, NORMAL_TABLE_SIZE>& normal_table() {
    static const std::array<float, NORMAL_TABLE_SIZE> table = [] {
        std::array<float, NORMAL_TABLE_SIZE> t{};
        for (int i = 0; i < NORMAL_TABLE_SIZE; ++i) {
            t[i] = static_cast<float>(normal_quantile((i + 0.5) / NORMAL_TABLE_SIZE));
        }
        return t;
    }();
    return table;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

double scene_rate(int row, int column, int width, int height) {
    // In the coordinates of the 640 x 480 sensor the scene was drawn for.
    const double v = width == 640 && height == 480 ? row : row * 480.0 / height;
    const double u = width == 640 && height == 480 ? column : column * 640.0 / width;
    double rate = GRADIENT_RATE * (v + u) / (480 + 640 - 2.0);
    for (const Spot& spot : SPOTS) {
        const double dr = v - spot.row;
        const double dc = u - spot.column;
        rate += spot.rate * std::exp(-(dr * dr + dc * dc) / (2.0 * spot.sigma * spot.sigma));
    }
    return rate;
}

double expected_counts(int row, int column, double exposure_ms, double linear_gain, int width,
                       int height) {
    return DARK_OFFSET_COUNTS + scene_rate(row, column, width, height) * exposure_ms * linear_gain;
}

void Scene::prepare(double exposure_ms, double linear_gain) {
    if (exposure_ms == prepared_exposure_ms_ && linear_gain == prepared_gain_) return;
    const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    mean_.resize(pixels);
    sigma_.resize(pixels);
    for (int r = 0; r < height_; ++r) {
        for (int c = 0; c < width_; ++c) {
            const std::size_t k =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(width_) + c;
            const double signal = scene_rate(r, c, width_, height_) * exposure_ms * linear_gain;
            mean_[k] = static_cast<float>(DARK_OFFSET_COUNTS + signal);
            // Photon noise (variance equal to the signal, one count per photoelectron
            // scaled by the gain) and read noise, as one Gaussian.
            sigma_[k] = static_cast<float>(
                std::sqrt(signal * linear_gain + READ_NOISE_COUNTS * READ_NOISE_COUNTS));
        }
    }
    prepared_exposure_ms_ = exposure_ms;
    prepared_gain_ = linear_gain;
}

void Scene::render(double exposure_ms, double linear_gain, std::uint64_t frame_index,
                   std::uint8_t* out) {
    prepare(exposure_ms, linear_gain);
    const auto& table = normal_table();
    std::uint64_t state = seed_ * 0xD1342543DE82EF95ull + frame_index;
    splitmix64(state);

    constexpr std::size_t PER_DRAW = 64 / NORMAL_TABLE_BITS;
    const std::size_t pixels = mean_.size();
    for (std::size_t k = 0; k < pixels; k += PER_DRAW) {
        std::uint64_t bits = splitmix64(state);
        for (std::size_t j = 0; j < PER_DRAW && k + j < pixels; ++j) {
            const std::size_t i = k + j;
            float v = mean_[i] + sigma_[i] * table[bits & (NORMAL_TABLE_SIZE - 1)];
            bits >>= NORMAL_TABLE_BITS;
            v = v > 0.0f ? v : 0.0f;
            v = v < FULL_SCALE_COUNTS ? v : static_cast<float>(FULL_SCALE_COUNTS);
            const auto n = static_cast<std::uint16_t>(v + 0.5f);
            out[2 * i] = static_cast<std::uint8_t>(n >> 8);
            out[2 * i + 1] = static_cast<std::uint8_t>(n & 0xFF);
        }
    }
}

}  // namespace sim
