#include "backend.h"

#include <cstdarg>
#include <cstdio>

const char* status_meaning(int s) {
    switch (s) {
        case status::ok:
            return "success";
        case status::failed:
            return "failed";
        case status::not_initialised:
            return "not initialised";
        case status::invalid_value:
            return "invalid value";
        case status::unsupported:
            return "unsupported";
        case status::not_acquiring:
            return "not acquiring";
        case status::no_camera:
            return "no camera";
        case FRAME_TIMEOUT:
            return "frame time-out";
        default:
            return "unknown status";
    }
}

const char* feature_name(Feature feature) {
    static const char* const names[FEATURE_COUNT] = {
        "brightness",    "auto_exposure",
        "sharpness",     "white_balance",
        "hue",           "saturation",
        "gamma",         "shutter",
        "gain",          "iris",
        "focus",         "temperature",
        "trigger",       "trigger_delay",
        "white_shading", "frame_rate",
        "zoom",          "pan",
        "tilt",          "optical_filter",
        "capture_size",  "capture_quality",
    };
    return is_feature(feature) ? names[static_cast<int>(feature)] : nullptr;
}

namespace {
bool (*wait_cancel)() = nullptr;
}  // namespace

void set_wait_cancel(bool (*cancelled)()) {
    wait_cancel = cancelled;
}

bool wait_cancelled() {
    return wait_cancel != nullptr && wait_cancel();
}

void CameraBackend::note(const char* format, ...) {
    if (notes_ == nullptr) return;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    notes_->note(text);
}
