// The simulated camera's default scene: a fixed, physically plausible 12-bit image whose
// signal grows with exposure time and gain, with photon and read noise.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

inline constexpr double DARK_OFFSET_COUNTS = 100.0;
inline constexpr double READ_NOISE_COUNTS = 3.0;
inline constexpr int FULL_SCALE_COUNTS = 4095;

// Signal rate of the scene's structure at a pixel of a sensor of width x height, in counts
// per ms at unit gain: a gentle gradient with three Gaussian spots, the brightest at the
// centre. The scene is drawn for a 640 x 480 sensor and scaled to any other size.
double scene_rate(int row, int column, int width = 640, int height = 480);

// Mean counts at a pixel before noise and clipping.
double expected_counts(int row, int column, double exposure_ms, double linear_gain, int width = 640,
                       int height = 480);

class Scene {
  public:
    Scene(std::uint64_t seed, int width, int height)
        : seed_(seed), width_(width), height_(height) {}

    // Writes frame number frame_index as width x height big-endian 16-bit samples. The
    // structure is the same for every seed; the seed and the frame number drive the noise
    // only.
    void render(double exposure_ms, double linear_gain, std::uint64_t frame_index,
                std::uint8_t* out);

  private:
    void prepare(double exposure_ms, double linear_gain);

    std::uint64_t seed_;
    int width_;
    int height_;
    double prepared_exposure_ms_ = -1.0;
    double prepared_gain_ = -1.0;
    std::vector<float> mean_;   // counts per pixel, offset included
    std::vector<float> sigma_;  // noise standard deviation per pixel
};

}  // namespace sim
