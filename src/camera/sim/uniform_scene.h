// A uniformly lit sensor whose every parameter is known, for characterising the simulated
// camera the EMVA 1288 way: photons become electrons with quantum efficiency QE (Poisson),
// dark current adds its own (Poisson), every pixel has a fixed offset (DSNU) and gain (PRNU)
// of its own, the well clips at full well, read noise is Gaussian, and the electrons become
// DN through K, the offset and the bit depth's rounding and clipping.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace sim {

struct UniformSceneParameters {
    double photons_per_us = 20.0;  // photons per pixel per microsecond
    double qe = 0.6;               // quantum efficiency, 0 ... 1
    double k = 0.1;                // DN per electron (at gain register 0)
    double read_noise = 6.0;       // electrons, standard deviation
    double dark_current = 50.0;    // electrons per second
    double full_well = 20000.0;    // electrons
    double dsnu = 3.0;             // electrons, the spatial standard deviation of the offset
    double prnu = 1.0;             // percent, the spatial standard deviation of the gain
    double offset = 64.0;          // DN
    bool light = true;             // off: a dark series
};

class UniformScene {
  public:
    // A sensor of `pixels` pixels, each with its own offset and gain from the seed.
    UniformScene(const UniformSceneParameters& parameters, std::uint64_t seed, std::size_t pixels);

    // Writes frame number frame_index as big-endian 16-bit words of `bits`-bit samples, one a
    // pixel. The same seed and frame number give the same frame.
    void render(double exposure_us, double gain, int bits, std::uint64_t frame_index,
                std::uint8_t* out);

    // The mean signal in electrons (light and dark current) at that exposure, before the
    // well clips: the truth an analysis should recover.
    double mean_electrons(double exposure_us) const;

  private:
    UniformSceneParameters p_;
    std::uint64_t seed_;
    std::vector<float> offset_e_;  // the fixed pattern: each pixel's extra dark electrons
    std::vector<float> gain_;      // and its photo-response, around 1
};

}  // namespace sim
