#include "sim_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "conversions.h"

namespace sim {

namespace {

constexpr unsigned long OFFERED_FORMAT = 0;   // VGA, uncompressed
constexpr unsigned long OFFERED_MODE = 6;     // 640 x 480 16-bit monochrome
constexpr unsigned long OFFERED_RATE = 4;     // 30 frames per second
constexpr std::uint16_t REGISTER_MAX = 4095;  // IIDC feature values are 12 bits

// The exposure the shutter register means; values without a defined time expose as long
// as the longest defined one.
double exposure_ms(std::uint16_t shutter) {
    const float t = shutter_register_to_ms(shutter);
    return std::isnan(t) ? static_cast<double>(shutter_register_to_ms(3323))
                         : static_cast<double>(t);
}

double linear_gain(std::uint16_t gain) {
    return std::pow(10.0, static_cast<double>(gain_to_db(gain)) / 20.0);
}

}  // namespace

SimCamera::SimCamera(Scenario scenario) : scenario_(std::move(scenario)), scene_(scenario_.seed) {}

std::optional<int> SimCamera::injected(std::string_view op) {
    const auto& ops = injectable_operations();
    const auto index =
        static_cast<std::size_t>(std::find(ops.begin(), ops.end(), op) - ops.begin());
    const long long call = ++call_counts_.at(index);
    return scenario_.injected_status(op, call);
}

int SimCamera::check_link() {
    cameras_found_ = 1;
    if (const auto s = injected("CheckLink"); s && *s != 0) {
        cameras_found_ = 0;
        selected_ = -1;
        initialised_ = false;
        return *s;
    }
    return CAM_SUCCESS;
}

int SimCamera::refresh_camera_list() {
    cameras_found_ = 1;
    return injected("RefreshCameraList").value_or(CAM_SUCCESS);
}

int SimCamera::select_camera(int index) {
    int status = CAM_ERROR_INVALID_VALUE;
    if (index >= 0 && index < cameras_found_) {
        selected_ = index;
        status = CAM_SUCCESS;
    }
    return injected("SelectCamera").value_or(status);
}

int SimCamera::init_camera(int /*reset*/) {
    int status = CAM_ERROR_NOT_INITIALIZED;
    if (selected_ >= 0) {
        initialised_ = true;
        status = CAM_SUCCESS;
    }
    if (const auto s = injected("InitCamera")) {
        if (*s != 0) initialised_ = false;
        return *s;
    }
    return status;
}

int SimCamera::set_video_format(unsigned long format) {
    const int status = !initialised_              ? CAM_ERROR_NOT_INITIALIZED
                       : format == OFFERED_FORMAT ? CAM_SUCCESS
                                                  : CAM_ERROR_UNSUPPORTED;
    return injected("SetVideoFormat").value_or(status);
}

int SimCamera::set_video_mode(unsigned long mode) {
    const int status = !initialised_          ? CAM_ERROR_NOT_INITIALIZED
                       : mode == OFFERED_MODE ? CAM_SUCCESS
                                              : CAM_ERROR_UNSUPPORTED;
    return injected("SetVideoMode").value_or(status);
}

int SimCamera::set_video_frame_rate(unsigned long rate) {
    const int status = !initialised_          ? CAM_ERROR_NOT_INITIALIZED
                       : rate == OFFERED_RATE ? CAM_SUCCESS
                                              : CAM_ERROR_UNSUPPORTED;
    return injected("SetVideoFrameRate").value_or(status);
}

int SimCamera::feature_call(std::string_view op, int feature, int status_if_valid) {
    const int status =
        feature >= 0 && feature < FEATURE_COUNT ? status_if_valid : CAM_ERROR_INVALID_VALUE;
    return injected(op).value_or(status);
}

int SimCamera::set_one_push(int f, int on) {
    if (f >= 0 && f < FEATURE_COUNT) features_[f].one_push = on;
    return feature_call("SetOnePush", f, CAM_SUCCESS);
}

int SimCamera::set_on_off(int f, int on) {
    if (f >= 0 && f < FEATURE_COUNT) features_[f].on = on;
    return feature_call("SetOnOff", f, CAM_SUCCESS);
}

int SimCamera::set_auto_mode(int f, int on) {
    if (f >= 0 && f < FEATURE_COUNT) features_[f].auto_mode = on;
    return feature_call("SetAutoMode", f, CAM_SUCCESS);
}

int SimCamera::set_abs_control(int f, int on) {
    if (f >= 0 && f < FEATURE_COUNT) features_[f].abs_control = on;
    return feature_call("SetAbsControl", f, CAM_SUCCESS);
}

int SimCamera::set_value_absolute(int f, float value) {
    if (f >= 0 && f < FEATURE_COUNT) features_[f].absolute_value = value;
    return feature_call("SetValueAbsolute", f, CAM_SUCCESS);
}

int SimCamera::set_value(int f, std::uint16_t value, std::uint16_t value2) {
    const bool in_range = value <= REGISTER_MAX && value2 <= REGISTER_MAX;
    if (in_range && f >= 0 && f < FEATURE_COUNT) {
        features_[f].value = value;
        features_[f].value2 = value2;
    }
    return feature_call("SetValue", f, in_range ? CAM_SUCCESS : CAM_ERROR_INVALID_VALUE);
}

int SimCamera::set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) {
    // IIDC trigger modes 0 ... 5; the parameter belongs to modes 2 and 3.
    const bool valid = mode <= 5 && parameter <= REGISTER_MAX;
    if (valid) trigger_mode_ = mode;
    return injected("SetMode").value_or(valid ? CAM_SUCCESS : CAM_ERROR_INVALID_VALUE);
}

int SimCamera::start_acquisition() {
    const auto s = injected("StartImageAcquisition");
    if (s && *s != 0 && *s != FRAME_TIMEOUT) return *s;
    if (!initialised_) return s.value_or(CAM_ERROR_NOT_INITIALIZED);
    acquiring_ = true;
    return s.value_or(CAM_SUCCESS);
}

int SimCamera::acquire_image() {
    const auto s = injected("AcquireImage");
    if (s && *s != 0) return *s;
    if (!acquiring_) return s.value_or(CAM_ERROR_NOT_ACQUIRING);
    make_next_frame();
    return CAM_SUCCESS;
}

int SimCamera::stop_acquisition() {
    acquiring_ = false;
    return injected("StopImageAcquisition").value_or(CAM_SUCCESS);
}

void SimCamera::make_next_frame() {
    if (scenario_.frame_value) {
        // The same frame every time: fill it once.
        if (frames_delivered_ > 0) {
            ++frames_delivered_;
            return;
        }
        const std::uint8_t high = static_cast<std::uint8_t>(*scenario_.frame_value >> 8);
        const std::uint8_t low = static_cast<std::uint8_t>(*scenario_.frame_value & 0xFF);
        for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
            frame_[2 * k] = high;
            frame_[2 * k + 1] = low;
        }
    } else if (!scenario_.frame_file_data.empty()) {
        const std::size_t frames = scenario_.frame_file_data.size() / FRAME_BYTES;
        const std::size_t index = frames_delivered_ % frames;
        std::memcpy(frame_.data(), scenario_.frame_file_data.data() + index * FRAME_BYTES,
                    FRAME_BYTES);
    } else {
        scene_.render(exposure_ms(features_[FEATURE_SHUTTER].value),
                      linear_gain(features_[FEATURE_GAIN].value), frames_delivered_, frame_.data());
    }
    ++frames_delivered_;
}

}  // namespace sim
