// The frames of Aravis's fake camera (in-process Fake_1, and arv-fake-gv-camera, which the
// tests only ever run inside a private network namespace of their own: unshare).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// The fake camera's documented Mono16 ramp for frame id, at gain 0.
inline std::uint16_t fake_ramp(int x, int y, std::uint64_t id, double exposure_us) {
    const double scale = 1.0 + std::log10(exposure_us / 10000.0);
    const double v = static_cast<double>((256 * x + 256 * id + 256 * y) % 65535) * scale;
    return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}
