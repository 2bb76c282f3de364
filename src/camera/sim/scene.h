// The simulated camera's default scene: a fixed, physically plausible 12-bit image whose
// signal grows with exposure time and gain, with photon and read noise.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline constexpr double DARK_OFFSET_COUNTS = 100.0;
inline constexpr double READ_NOISE_COUNTS = 3.0;
inline constexpr int FULL_SCALE_COUNTS = 4095;

// Signal rate of the scene's structure at a pixel, in counts per ms at unit gain: a
// gentle gradient with three Gaussian spots, the brightest at the centre.
double scene_rate(int row, int column);

// Mean counts at a pixel before noise and clipping.
double expected_counts(int row, int column, double exposure_ms, double linear_gain);

class Scene {
  public:
    explicit Scene(std::uint64_t seed) : seed_(seed) {}

    // Writes frame number frame_index as FRAME_BYTES big-endian bytes. The structure is
    // the same for every seed; the seed and the frame number drive the noise only.
    void render(double exposure_ms, double linear_gain, std::uint64_t frame_index,
                std::uint8_t* out);

  private:
    void prepare(double exposure_ms, double linear_gain);

    std::uint64_t seed_;
    double prepared_exposure_ms_ = -1.0;
    double prepared_gain_ = -1.0;
    std::vector<float> mean_;   // counts per pixel, offset included
    std::vector<float> sigma_;  // noise standard deviation per pixel
};

}  // namespace sim
