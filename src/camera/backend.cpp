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

std::string_view operation_name(Operation op) {
    static constexpr std::string_view names[OPERATION_COUNT] = {
        "check_link",       "refresh_camera_list", "select_camera",        "init_camera",
        "set_video_format", "set_video_mode",      "set_video_frame_rate", "start_acquisition",
        "acquire_image",    "stop_acquisition",    "set_one_push",         "set_on_off",
        "set_auto_mode",    "set_abs_control",     "set_value_absolute",   "set_value",
        "set_mode",         "set_exposure_us",     "set_gain_db",
    };
    return names[static_cast<int>(op)];
}

bool applies_to(Operation op, int object) {
    if (object == CAMERA_OBJECT) return op < Operation::set_one_push;
    if (op == Operation::set_mode) return object == static_cast<int>(Feature::trigger);
    if (op == Operation::set_exposure_us) return object == static_cast<int>(Feature::shutter);
    if (op == Operation::set_gain_db) return object == static_cast<int>(Feature::gain);
    return op >= Operation::set_one_push;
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
