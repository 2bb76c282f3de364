#include "conversions.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace {

constexpr float QUANTUM_EFFICIENCY_AT_UNIT_GAIN = 0.0015153812f;

}  // namespace

float gain_to_db(int gain) {
    return static_cast<float>(gain * 0.0345);
}

float gain_to_effective_qe(const CameraSettings& settings) {
    const float db = gain_to_db(settings.gain);
    const auto Camera_GainValue_temp = static_cast<float>(std::pow(10.0, db / 20.0));
    const auto effectiveQE = static_cast<float>(static_cast<double>(Camera_GainValue_temp) *
                                                QUANTUM_EFFICIENCY_AT_UNIT_GAIN);
    std::printf("Camera_GainValue_temp = %f, effectiveQE = %f \n",
                static_cast<double>(Camera_GainValue_temp), static_cast<double>(effectiveQE));
    return effectiveQE;
}

float shutter_register_to_ms(int s) {
    // Each range has its own step: 1 us, 10 us, 100 us, then whole ms, 10 ms, 100 ms and
    // 1000 ms. The upper rows are 32-bit integer arithmetic.
    if (s <= 500) return static_cast<float>(s / 1000.0);
    if (s <= 1000) return static_cast<float>(((s - 500) * 10.0 + 500.0) / 1000.0);
    if (s <= 1705) return static_cast<float>(((s - 1000) * 100.0 + 5500.0) / 1000.0);
    if (s <= 2399) return static_cast<float>(s - 1629);
    if (s <= 2902) return static_cast<float>((5 * s - 11610) * 2);
    if (s <= 3304) return static_cast<float>(100 * s - 284400);
    if (s <= HIGHEST_TIMED_SHUTTER) return static_cast<float>(1000 * s - 3258000);
    return std::numeric_limits<float>::quiet_NaN();
}

float shutter_to_exposure_ms(const CameraSettings& settings) {
    const int s = settings.shutter;
    const float t = shutter_register_to_ms(s);
    if (std::isnan(t)) {
        std::fprintf(stderr,
                     "camavg: no exposure time is defined for shutter register value %d "
                     "(above %d)\n",
                     s, HIGHEST_TIMED_SHUTTER);
        return t;
    }
    std::printf("CCD exposure time = %f ms \n\n", static_cast<double>(t));
    return t;
}
