#include "driver.h"

#include <cstdarg>

#include "image_plane.h"

namespace {

// What raw_data hands out when no backend is attached.
unsigned char zero_frame[FRAME_BYTES];

}  // namespace

// --- FeatureControl -------------------------------------------------------------------

int FeatureControl::set_one_push(int on) {
    owner_->begin_call(name_, "set_one_push(%d)", on);
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_one_push(feature_, on) : status::no_camera);
}

int FeatureControl::set_on_off(int on) {
    owner_->begin_call(name_, "set_on_off(%d)", on);
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_on_off(feature_, on) : status::no_camera);
}

int FeatureControl::set_auto_mode(int on) {
    owner_->begin_call(name_, "set_auto_mode(%d)", on);
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_auto_mode(feature_, on) : status::no_camera);
}

int FeatureControl::set_abs_control(int on) {
    owner_->begin_call(name_, "set_abs_control(%d)", on);
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_abs_control(feature_, on) : status::no_camera);
}

int FeatureControl::set_value_absolute(float value) {
    owner_->begin_call(name_, "set_value_absolute(%g)", static_cast<double>(value));
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_value_absolute(feature_, value) : status::no_camera);
}

int FeatureControl::set_value(std::uint16_t value, std::uint16_t value2) {
    owner_->begin_call(name_, "set_value(%u, %u)", unsigned{value}, unsigned{value2});
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_value(feature_, value, value2) : status::no_camera);
}

int TriggerControl::set_mode(std::uint16_t mode, std::uint16_t parameter) {
    owner_->begin_call(name_, "set_mode(%u, %u)", unsigned{mode}, unsigned{parameter});
    CameraBackend* b = owner_->backend();
    return owner_->end_call(b ? b->set_trigger_mode(mode, parameter) : status::no_camera);
}

// --- Camera ---------------------------------------------------------------------------

Camera::Camera() {
    for (int f = 0; f <= FEATURE_COUNT; ++f) {
        FeatureControl& c = controls_[f];
        c.owner_ = this;
        c.feature_ = static_cast<Feature>(f);
        const char* name = feature_name(c.feature_);
        c.name_ = name != nullptr ? name : "feature";
    }
    trigger_.owner_ = this;
    trigger_.feature_ = Feature::trigger;
    trigger_.name_ = "trigger";
}

Camera::~Camera() {
    backend_.reset();
    set_trace(nullptr);
}

void Camera::use_backend(std::unique_ptr<CameraBackend> backend) {
    if (backend_) backend_->set_notes(nullptr);
    backend_ = std::move(backend);
    if (backend_) backend_->set_notes(this);
}

bool Camera::set_trace(std::FILE* trace, const char* header) {
    bool complete = !trace_failed_;
    if (trace_ != nullptr) {
        complete = std::ferror(trace_) == 0 && complete;
        complete = std::fclose(trace_) == 0 && complete;
    }
    trace_ = trace;
    trace_failed_ = false;
    held_notes_.reserve(1024);  // notes made during frame calls then need no allocation
    if (trace_ != nullptr && header != nullptr) {
        std::fprintf(trace_, "# %s\n", header);
        std::fflush(trace_);
    }
    return complete;
}

void Camera::begin_call(const char* object, const char* format, ...) {
    int used = std::snprintf(call_, sizeof call_, "%s.", object);
    if (used < 0) used = 0;
    va_list args;
    va_start(args, format);
    std::vsnprintf(call_ + used, sizeof call_ - static_cast<std::size_t>(used), format, args);
    va_end(args);
    in_call_ = true;
    if (trace_ != nullptr) {
        // Written before the call, so that a call that never returns shows in the trace.
        std::fputs(call_, trace_);
        if (std::fflush(trace_) != 0) trace_failed_ = true;
        call_start_ = std::chrono::steady_clock::now();
    }
}

int Camera::end_call(int status) {
    in_call_ = false;
    if (trace_ == nullptr) return status;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call_start_)
            .count();
    std::fprintf(trace_, " = %d  (%.3f ms)\n", status, ms);
    if (!held_notes_.empty()) {
        std::fputs(held_notes_.c_str(), trace_);
        held_notes_.clear();
    }
    if (std::fflush(trace_) != 0) trace_failed_ = true;
    return status;
}

void Camera::note(const char* text) {
    if (trace_ == nullptr) return;
    if (in_call_) {
        held_notes_.append("# ").append(text).append("\n");
        return;
    }
    std::fprintf(trace_, "# %s\n", text);
    if (std::fflush(trace_) != 0) trace_failed_ = true;
}

int Camera::check_link() {
    begin_call("camera", "check_link()");
    return end_call(backend_ ? backend_->check_link() : status::no_camera);
}

int Camera::refresh_camera_list() {
    begin_call("camera", "refresh_camera_list()");
    return end_call(backend_ ? backend_->refresh_camera_list() : status::no_camera);
}

int Camera::select_camera(int index) {
    begin_call("camera", "select_camera(%d)", index);
    return end_call(backend_ ? backend_->select_camera(index) : status::no_camera);
}

int Camera::init_camera(int reset) {
    begin_call("camera", "init_camera(%d)", reset);
    return end_call(backend_ ? backend_->init_camera(reset) : status::no_camera);
}

int Camera::set_video_format(unsigned long format) {
    begin_call("camera", "set_video_format(%lu)", format);
    return end_call(backend_ ? backend_->set_video_format(format) : status::no_camera);
}

int Camera::set_video_mode(unsigned long mode) {
    begin_call("camera", "set_video_mode(%lu)", mode);
    return end_call(backend_ ? backend_->set_video_mode(mode) : status::no_camera);
}

int Camera::set_video_frame_rate(unsigned long rate) {
    begin_call("camera", "set_video_frame_rate(%lu)", rate);
    return end_call(backend_ ? backend_->set_video_frame_rate(rate) : status::no_camera);
}

FeatureControl& Camera::control(Feature feature) {
    return controls_[is_feature(feature) ? static_cast<int>(feature) : FEATURE_COUNT];
}

TriggerControl& Camera::trigger() {
    return trigger_;
}

int Camera::start_acquisition() {
    begin_call("camera", "start_acquisition()");
    return end_call(backend_ ? backend_->start_acquisition() : status::no_camera);
}

int Camera::acquire_image() {
    begin_call("camera", "acquire_image()");
    return end_call(backend_ ? backend_->acquire_image() : status::no_camera);
}

unsigned char* Camera::raw_data(unsigned long* length) {
    if (length != nullptr) *length = FRAME_BYTES;
    // The frame is read-only to callers; the classic interface hands it out non-const.
    return backend_ ? const_cast<unsigned char*>(backend_->raw_data()) : zero_frame;
}

int Camera::stop_acquisition() {
    begin_call("camera", "stop_acquisition()");
    return end_call(backend_ ? backend_->stop_acquisition() : status::no_camera);
}
