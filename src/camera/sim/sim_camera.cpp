#include "sim_camera.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#endif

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

// Waits like a camera exposing a frame, in slices, so that a cancelled run ends the wait
// as it would end a real camera's.
void wait_ms(int ms) {
    for (int left = ms; left > 0 && !wait_cancelled(); left -= WAIT_SLICE_MS) {
        const int slice = left < WAIT_SLICE_MS ? left : WAIT_SLICE_MS;
#ifdef _WIN32
        Sleep(static_cast<DWORD>(slice));
#else
        const timespec wait{0, slice * 1000000L};
        nanosleep(&wait, nullptr);
#endif
    }
}

std::size_t index(Feature f) {
    return static_cast<std::size_t>(f);
}

}  // namespace

SimCamera::SimCamera(Scenario scenario) : scenario_(std::move(scenario)), scene_(scenario_.seed) {
    if (scenario_.uniform_scene) uniform_.emplace(scenario_.uniform, scenario_.seed);
}

std::optional<int> SimCamera::injected(int object, Operation op) {
    const int site = call_site(object, op);
    if (const auto delay = scenario_.delay_ms.find(site); delay != scenario_.delay_ms.end()) {
        wait_ms(delay->second);
    }
    const long long call = ++call_counts_.at(static_cast<std::size_t>(site));
    return scenario_.injected_status(site, call);
}

std::optional<int> SimCamera::injected(Operation op) {
    return injected(CAMERA_OBJECT, op);
}

CameraDescription SimCamera::describe() const {
    CameraDescription d{"camavg", "simulated camera", "0", std::nullopt, std::nullopt};
    const double ms = exposure_ms(features_[index(Feature::shutter)].value);
    if (std::isfinite(ms)) d.exposure_us = std::round(ms * 1000.0);  // whole us, as set
    d.gain_db = gain_to_db(features_[index(Feature::gain)].value);
    return d;
}

int SimCamera::check_link() {
    cameras_found_ = 1;
    if (const auto s = injected(Operation::check_link); s && *s != 0) {
        cameras_found_ = 0;
        selected_ = -1;
        initialised_ = false;
        return *s;
    }
    return status::ok;
}

int SimCamera::refresh_camera_list() {
    cameras_found_ = 1;
    return injected(Operation::refresh_camera_list).value_or(status::ok);
}

int SimCamera::select_camera(int index) {
    int status = status::invalid_value;
    if (index >= 0 && index < cameras_found_) {
        selected_ = index;
        status = status::ok;
    }
    return injected(Operation::select_camera).value_or(status);
}

int SimCamera::init_camera(int /*reset*/) {
    int status = status::not_initialised;
    if (selected_ >= 0) {
        initialised_ = true;
        status = status::ok;
    }
    if (const auto s = injected(Operation::init_camera)) {
        if (*s != 0) initialised_ = false;
        return *s;
    }
    return status;
}

int SimCamera::set_video_format(unsigned long format) {
    const int status = !initialised_              ? status::not_initialised
                       : format == OFFERED_FORMAT ? status::ok
                                                  : status::unsupported;
    return injected(Operation::set_video_format).value_or(status);
}

int SimCamera::set_video_mode(unsigned long mode) {
    const int status = !initialised_          ? status::not_initialised
                       : mode == OFFERED_MODE ? status::ok
                                              : status::unsupported;
    return injected(Operation::set_video_mode).value_or(status);
}

int SimCamera::set_video_frame_rate(unsigned long rate) {
    const int status = !initialised_          ? status::not_initialised
                       : rate == OFFERED_RATE ? status::ok
                                              : status::unsupported;
    return injected(Operation::set_video_frame_rate).value_or(status);
}

int SimCamera::feature_call(Operation op, Feature feature, int status_if_valid) {
    if (!is_feature(feature)) return status::invalid_value;
    return injected(static_cast<int>(feature), op).value_or(status_if_valid);
}

int SimCamera::set_one_push(Feature f, int on) {
    if (is_feature(f)) features_[index(f)].one_push = on;
    return feature_call(Operation::set_one_push, f, status::ok);
}

int SimCamera::set_on_off(Feature f, int on) {
    if (is_feature(f)) features_[index(f)].on = on;
    return feature_call(Operation::set_on_off, f, status::ok);
}

int SimCamera::set_auto_mode(Feature f, int on) {
    if (is_feature(f)) features_[index(f)].auto_mode = on;
    return feature_call(Operation::set_auto_mode, f, status::ok);
}

int SimCamera::set_abs_control(Feature f, int on) {
    if (is_feature(f)) features_[index(f)].abs_control = on;
    return feature_call(Operation::set_abs_control, f, status::ok);
}

int SimCamera::set_value_absolute(Feature f, float value) {
    if (is_feature(f)) features_[index(f)].absolute_value = value;
    return feature_call(Operation::set_value_absolute, f, status::ok);
}

int SimCamera::set_value(Feature f, std::uint16_t value, std::uint16_t value2) {
    const bool in_range = value <= REGISTER_MAX && value2 <= REGISTER_MAX;
    if (in_range && is_feature(f)) {
        features_[index(f)].value = value;
        features_[index(f)].value2 = value2;
    }
    return feature_call(Operation::set_value, f, in_range ? status::ok : status::invalid_value);
}

int SimCamera::set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) {
    // IIDC trigger modes 0 ... 5; the parameter belongs to modes 2 and 3.
    const bool valid = mode <= 5 && parameter <= REGISTER_MAX;
    if (valid) trigger_mode_ = mode;
    return injected(static_cast<int>(Feature::trigger), Operation::set_mode)
        .value_or(valid ? status::ok : status::invalid_value);
}

int SimCamera::start_acquisition() {
    const auto s = injected(Operation::start_acquisition);
    if (s && *s != 0 && *s != FRAME_TIMEOUT) return *s;
    if (!initialised_) return s.value_or(status::not_initialised);
    acquiring_ = true;
    return s.value_or(status::ok);
}

int SimCamera::acquire_image() {
    const auto s = injected(Operation::acquire_image);
    if (s && *s != 0) return *s;
    if (!acquiring_) return s.value_or(status::not_acquiring);
    make_next_frame();
    return status::ok;
}

int SimCamera::stop_acquisition() {
    acquiring_ = false;
    return injected(Operation::stop_acquisition).value_or(status::ok);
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
    } else if (uniform_) {
        uniform_->render(exposure_ms(features_[index(Feature::shutter)].value) * 1000.0,
                         linear_gain(features_[index(Feature::gain)].value), scenario_.bits,
                         frames_delivered_, frame_.data());
    } else {
        scene_.render(exposure_ms(features_[index(Feature::shutter)].value),
                      linear_gain(features_[index(Feature::gain)].value), frames_delivered_,
                      frame_.data());
    }
    ++frames_delivered_;
}

}  // namespace sim
