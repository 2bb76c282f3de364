// The camera's calls by name, as the trace writes them and a scenario names them: an object
// (the camera itself, or a feature's control) and an operation on it, e.g.
// camera.acquire_image or shutter.set_value.
#pragma once

#include <string_view>

// Camera features, numbered as IIDC numbers them: the value is the IIDC feature number.
enum class Feature : int {
    brightness,
    auto_exposure,
    sharpness,
    white_balance,
    hue,
    saturation,
    gamma,
    shutter,
    gain,
    iris,
    focus,
    temperature,
    trigger,
    trigger_delay,
    white_shading,
    frame_rate,
    zoom,
    pan,
    tilt,
    optical_filter,
    capture_size,
    capture_quality,
};
inline constexpr int FEATURE_COUNT = 22;

// The feature's name as the trace and scenarios write it ("shutter"); nullptr for a value
// outside the features.
const char* feature_name(Feature feature);

inline constexpr bool is_feature(Feature feature) {
    return static_cast<int>(feature) >= 0 && static_cast<int>(feature) < FEATURE_COUNT;
}

// The operations of the camera and of its controls.
enum class Operation : int {
    check_link,
    refresh_camera_list,
    select_camera,
    init_camera,
    set_video_format,
    set_video_mode,
    set_video_frame_rate,
    start_acquisition,
    acquire_image,
    stop_acquisition,
    set_one_push,
    set_on_off,
    set_auto_mode,
    set_abs_control,
    set_value_absolute,
    set_value,
    set_mode,
    set_exposure_us,
    set_gain_db,
};
inline constexpr int OPERATION_COUNT = 19;

// The operation's name as the trace writes it ("acquire_image").
std::string_view operation_name(Operation op);

// What a call is made on: a feature's control (by its number, the trigger being
// Feature::trigger) or the camera itself.
inline constexpr int CAMERA_OBJECT = FEATURE_COUNT;
inline constexpr int OBJECT_COUNT = FEATURE_COUNT + 1;

// Whether the object has the operation: the camera those up to stop_acquisition, every
// feature the control ones, the trigger set_mode too, the shutter set_exposure_us and the
// gain set_gain_db.
bool applies_to(Operation op, int object);

// One operation on one object, as a dense index for counting calls.
inline constexpr int call_site(int object, Operation op) {
    return object * OPERATION_COUNT + static_cast<int>(op);
}
inline constexpr int CALL_SITE_COUNT = OBJECT_COUNT * OPERATION_COUNT;
