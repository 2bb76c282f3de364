#include "uniform_scene.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Electrons drawn for a mean: Poisson exactly where the mean is small, its Gaussian limit
// (mean and variance equal, rounded to whole electrons) above, where the two differ by far
// less than any figure measured from them.
double draw_electrons(std::mt19937_64& random, double mean) {
    if (mean <= 0.0) return 0.0;
    if (mean < 1000.0) return static_cast<double>(std::poisson_distribution<long>(mean)(random));
    const double drawn = std::normal_distribution<double>(mean, std::sqrt(mean))(random);
    return std::max(0.0, std::round(drawn));
}

}  // namespace

UniformScene::UniformScene(const UniformSceneParameters& parameters, std::uint64_t seed,
                           std::size_t pixels)
    : p_(parameters), seed_(seed), offset_e_(pixels), gain_(pixels) {
    // The fixed pattern is the seed's, the same in every frame.
    std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ull + 1);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t k = 0; k < pixels; ++k) {
        offset_e_[k] = static_cast<float>(p_.dsnu * normal(random));
        gain_[k] = static_cast<float>(1.0 + p_.prnu / 100.0 * normal(random));
    }
}

double UniformScene::mean_electrons(double exposure_us) const {
    const double light = p_.light ? p_.qe * p_.photons_per_us * exposure_us : 0.0;
    return light + p_.dark_current * exposure_us * 1e-6;
}

void UniformScene::render(double exposure_us, double gain, int bits, std::uint64_t frame_index,
                          std::uint8_t* out) {
    std::mt19937_64 random(seed_ * 0xD1342543DE82EF95ull + frame_index + 1);
    std::normal_distribution<double> read(0.0, p_.read_noise);
    const double light = p_.light ? p_.qe * p_.photons_per_us * exposure_us : 0.0;
    const double dark = p_.dark_current * exposure_us * 1e-6;
    const double k = p_.k * gain;
    const double full = static_cast<double>((1u << bits) - 1);
    for (std::size_t i = 0; i < gain_.size(); ++i) {
        double electrons = draw_electrons(random, light * gain_[i]) + draw_electrons(random, dark);
        electrons = std::min(electrons, p_.full_well);
        const double dn = p_.offset + k * (electrons + offset_e_[i] + read(random));
        const auto n = static_cast<std::uint16_t>(std::clamp(std::round(dn), 0.0, full));
        out[2 * i] = static_cast<std::uint8_t>(n >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(n & 0xFF);
    }
}

}  // namespace sim
