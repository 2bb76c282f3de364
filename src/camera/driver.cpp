#include "driver.h"

#include <cstdarg>

#include "image_plane.h"

namespace {

// What GetRawData hands out when no backend is attached.
unsigned char zero_frame[FRAME_BYTES];

}  // namespace

// --- C1394CameraControl ---------------------------------------------------------------

void C1394CameraControl::attach(C1394Camera* owner, int feature, const char* trace_name) {
    owner_ = owner;
    feature_ = feature;
    std::snprintf(trace_name_, sizeof trace_name_, "%s", trace_name);
}

int C1394CameraControl::SetOnePush(int on) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_one_push(feature_, on) : CAM_ERROR_NO_BACKEND,
                          "%s::SetOnePush(%d)", trace_name_, on);
}

int C1394CameraControl::SetOnOff(int on) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_on_off(feature_, on) : CAM_ERROR_NO_BACKEND,
                          "%s::SetOnOff(%d)", trace_name_, on);
}

int C1394CameraControl::SetAutoMode(int on) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_auto_mode(feature_, on) : CAM_ERROR_NO_BACKEND,
                          "%s::SetAutoMode(%d)", trace_name_, on);
}

int C1394CameraControl::SetAbsControl(int on) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_abs_control(feature_, on) : CAM_ERROR_NO_BACKEND,
                          "%s::SetAbsControl(%d)", trace_name_, on);
}

int C1394CameraControl::SetValueAbsolute(float value) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_value_absolute(feature_, value) : CAM_ERROR_NO_BACKEND,
                          "%s::SetValueAbsolute(%g)", trace_name_, static_cast<double>(value));
}

int C1394CameraControl::SetValue(std::uint16_t value, std::uint16_t value2) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_value(feature_, value, value2) : CAM_ERROR_NO_BACKEND,
                          "%s::SetValue(%u, %u)", trace_name_, unsigned{value}, unsigned{value2});
}

int C1394CameraControlTrigger::SetMode(std::uint16_t mode, std::uint16_t parameter) {
    CameraBackend* b = owner_->backend();
    return owner_->traced(b ? b->set_trigger_mode(mode, parameter) : CAM_ERROR_NO_BACKEND,
                          "%s::SetMode(%u, %u)", trace_name_, unsigned{mode}, unsigned{parameter});
}

// --- C1394Camera ----------------------------------------------------------------------

C1394Camera::C1394Camera() {
    for (int f = 0; f <= FEATURE_COUNT; ++f) {
        char name[40];
        std::snprintf(name, sizeof name, "C1394CameraControl(%d)", f);
        controls_[f].attach(this, f, name);
    }
    trigger_.attach(this, FEATURE_TRIGGER_MODE, "C1394CameraControlTrigger");
}

C1394Camera::~C1394Camera() {
    backend_.reset();
    set_trace(nullptr);
}

void C1394Camera::use_backend(std::unique_ptr<CameraBackend> backend) {
    backend_ = std::move(backend);
}

void C1394Camera::set_trace(std::FILE* trace) {
    if (trace_ != nullptr) std::fclose(trace_);
    trace_ = trace;
}

void C1394Camera::trace_line(const char* format, ...) {
    if (trace_ == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(trace_, format, args);
    va_end(args);
    std::fputc('\n', trace_);
    std::fflush(trace_);
}

int C1394Camera::traced(int status, const char* format, ...) {
    if (trace_ == nullptr) return status;
    va_list args;
    va_start(args, format);
    std::vfprintf(trace_, format, args);
    va_end(args);
    std::fprintf(trace_, " = %d\n", status);
    std::fflush(trace_);
    return status;
}

int C1394Camera::CheckLink() {
    return traced(backend_ ? backend_->check_link() : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::CheckLink()");
}

int C1394Camera::RefreshCameraList() {
    return traced(backend_ ? backend_->refresh_camera_list() : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::RefreshCameraList()");
}

int C1394Camera::SelectCamera(int index) {
    return traced(backend_ ? backend_->select_camera(index) : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::SelectCamera(%d)", index);
}

int C1394Camera::InitCamera(int reset) {
    return traced(backend_ ? backend_->init_camera(reset) : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::InitCamera(%d)", reset);
}

int C1394Camera::SetVideoFormat(unsigned long format) {
    return traced(backend_ ? backend_->set_video_format(format) : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::SetVideoFormat(%lu)", format);
}

int C1394Camera::SetVideoMode(unsigned long mode) {
    return traced(backend_ ? backend_->set_video_mode(mode) : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::SetVideoMode(%lu)", mode);
}

int C1394Camera::SetVideoFrameRate(unsigned long rate) {
    return traced(backend_ ? backend_->set_video_frame_rate(rate) : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::SetVideoFrameRate(%lu)", rate);
}

C1394CameraControl* C1394Camera::GetCameraControl(CAMERA_FEATURE feature) {
    trace_line("C1394Camera::GetCameraControl(%d)", static_cast<int>(feature));
    const int f = static_cast<int>(feature);
    return &controls_[f >= 0 && f < FEATURE_COUNT ? f : FEATURE_COUNT];
}

C1394CameraControlTrigger* C1394Camera::GetCameraControlTrigger() {
    trace_line("C1394Camera::GetCameraControlTrigger()");
    return &trigger_;
}

int C1394Camera::StartImageAcquisition() {
    return traced(backend_ ? backend_->start_acquisition() : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::StartImageAcquisition()");
}

int C1394Camera::AcquireImage() {
    return traced(backend_ ? backend_->acquire_image() : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::AcquireImage()");
}

unsigned char* C1394Camera::GetRawData(unsigned long* length) {
    trace_line("C1394Camera::GetRawData(%s)", length ? "&length" : "null");
    if (length != nullptr) *length = FRAME_BYTES;
    // The frame is read-only to callers; the classic interface hands it out non-const.
    return backend_ ? const_cast<unsigned char*>(backend_->raw_data()) : zero_frame;
}

int C1394Camera::StopImageAcquisition() {
    return traced(backend_ ? backend_->stop_acquisition() : CAM_ERROR_NO_BACKEND,
                  "C1394Camera::StopImageAcquisition()");
}
