#include "driver.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>

#include "conversions.h"

// --- FeatureControl -------------------------------------------------------------------

int FeatureControl::set_one_push(int on) {
    owner_->begin_call(name_, "set_one_push(%d)", on);
    return owner_->end_call(owner_->injected(
        object_, Operation::set_one_push, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_one_push(feature_, on);
            return owner_->feature_by_controls(feature_, Operation::set_one_push, on, 0);
        }));
}

int FeatureControl::set_on_off(int on) {
    owner_->begin_call(name_, "set_on_off(%d)", on);
    return owner_->end_call(owner_->injected(
        object_, Operation::set_on_off, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_on_off(feature_, on);
            return owner_->feature_by_controls(feature_, Operation::set_on_off, on, 0);
        }));
}

int FeatureControl::set_auto_mode(int on) {
    owner_->begin_call(name_, "set_auto_mode(%d)", on);
    return owner_->end_call(owner_->injected(
        object_, Operation::set_auto_mode, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_auto_mode(feature_, on);
            return owner_->feature_by_controls(feature_, Operation::set_auto_mode, on, 0);
        }));
}

int FeatureControl::set_abs_control(int on) {
    owner_->begin_call(name_, "set_abs_control(%d)", on);
    return owner_->end_call(owner_->injected(
        object_, Operation::set_abs_control, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_abs_control(feature_, on);
            return owner_->feature_by_controls(feature_, Operation::set_abs_control, on, 0);
        }));
}

int FeatureControl::set_value_absolute(float value) {
    owner_->begin_call(name_, "set_value_absolute(%g)", static_cast<double>(value));
    return owner_->end_call(owner_->injected(
        object_, Operation::set_value_absolute, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_value_absolute(feature_, value);
            return owner_->feature_by_controls(feature_, Operation::set_value_absolute, 0,
                                               static_cast<double>(value));
        }));
}

int FeatureControl::set_value(std::uint16_t value, std::uint16_t value2) {
    owner_->begin_call(name_, "set_value(%u, %u)", unsigned{value}, unsigned{value2});
    return owner_->end_call(owner_->injected(
        object_, Operation::set_value, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_value(feature_, value, value2);
            return owner_->feature_by_controls(feature_, Operation::set_value, 0, value);
        }));
}

int FeatureControl::set_exposure_us(double microseconds) {
    owner_->begin_call(name_, "set_exposure_us(%.10g)", microseconds);
    return owner_->end_call(owner_->injected(
        object_, Operation::set_exposure_us, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (feature_ != Feature::shutter) return status::unsupported;
            if (!(std::isfinite(microseconds) && microseconds >= 0)) return status::invalid_value;
            return b.set_exposure_us(microseconds);
        }));
}

int FeatureControl::set_gain_db(double decibels) {
    owner_->begin_call(name_, "set_gain_db(%.10g)", decibels);
    return owner_->end_call(owner_->injected(object_, Operation::set_gain_db,
                                             Camera::Injection::replaces, [&](CameraBackend& b) {
                                                 if (feature_ != Feature::gain)
                                                     return status::unsupported;
                                                 if (!std::isfinite(decibels))
                                                     return status::invalid_value;
                                                 return b.set_gain_db(decibels);
                                             }));
}

int TriggerControl::set_mode(std::uint16_t mode, std::uint16_t parameter) {
    owner_->begin_call(name_, "set_mode(%u, %u)", unsigned{mode}, unsigned{parameter});
    return owner_->end_call(owner_->injected(
        object_, Operation::set_mode, Camera::Injection::replaces, [&](CameraBackend& b) {
            if (FeatureRegisters* r = b.registers()) return r->set_trigger_mode(mode, parameter);
            // Mode 0 is the plain exposure; with triggering off there is nothing else to set.
            return mode == 0 ? status::ok : status::unsupported;
        }));
}

// --- Camera ---------------------------------------------------------------------------

Camera::Camera() {
    for (int f = 0; f <= FEATURE_COUNT; ++f) {
        FeatureControl& c = controls_[f];
        c.owner_ = this;
        c.feature_ = static_cast<Feature>(f);
        c.object_ = f;
        const char* name = feature_name(c.feature_);
        c.name_ = name != nullptr ? name : "feature";
    }
    trigger_.owner_ = this;
    trigger_.feature_ = Feature::trigger;
    trigger_.object_ = static_cast<int>(Feature::trigger);
    trigger_.name_ = "trigger";
}

Camera::~Camera() {
    if (backend_ && state_ == State::acquiring) backend_->stop();
    backend_.reset();
    set_trace(nullptr);
}

void Camera::use_backend(std::unique_ptr<CameraBackend> backend) {
    if (backend_) {
        if (state_ == State::acquiring) backend_->stop();
        backend_->set_notes(nullptr);
    }
    backend_ = std::move(backend);
    state_ = State::closed;
    format_.reset();
    if (backend_) {
        backend_->set_notes(this);
        backend_->set_wait_cancel(cancelled_);
    }
}

void Camera::set_wait_cancel(bool (*cancelled)()) {
    cancelled_ = cancelled;
    if (backend_) backend_->set_wait_cancel(cancelled);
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

template <typename Serve>
int Camera::injected(int object, Operation op, Injection how, Serve&& serve) {
    if (!backend_) return status::no_camera;
    CallInjector* injector = backend_->injector();
    const std::optional<int> set =
        injector != nullptr ? injector->inject(call_site(object, op), cancelled_) : std::nullopt;
    if (!set) return serve(*backend_);
    switch (how) {
        case Injection::fails_before:
            if (*set != 0) return *set;
            serve(*backend_);
            return 0;
        case Injection::fails_unless_timeout:
            if (*set != 0 && *set != FRAME_TIMEOUT) return *set;
            serve(*backend_);
            return *set;
        case Injection::replaces:
            break;
    }
    serve(*backend_);
    return *set;
}

int Camera::feature_by_controls(Feature feature, Operation op, int on, double value) {
    CameraBackend& b = *backend_;
    if (state_ < State::open) return status::not_initialised;
    switch (op) {
        case Operation::set_one_push:
            // One-push automatics are never asked for; refused rather than pretended.
            return on == 0 ? status::ok : status::unsupported;
        case Operation::set_on_off:
            if (feature == Feature::trigger) return b.set_trigger(on != 0);
            if (feature == Feature::auto_exposure && on == 0) {
                return b.disable_automatic(Automatic::exposure);
            }
            // Brightness off, gain and shutter on: such a camera has no switch for them.
            return status::ok;
        case Operation::set_auto_mode:
            if (on != 0) return status::unsupported;
            switch (feature) {
                case Feature::brightness:
                    return b.disable_automatic(Automatic::black_level);
                case Feature::auto_exposure:
                case Feature::shutter:
                    return b.disable_automatic(Automatic::exposure);
                case Feature::gain:
                    return b.disable_automatic(Automatic::gain);
                default:
                    return status::ok;
            }
        case Operation::set_abs_control:
            // Values here are in physical units already.
            return status::ok;
        case Operation::set_value_absolute:
            switch (feature) {
                case Feature::brightness:
                    return b.set_black_level(value);
                case Feature::shutter:
                    return b.set_exposure_us(value * 1e6);  // IIDC's absolute shutter is in s
                case Feature::gain:
                    return b.set_gain_db(value);
                default:
                    return status::unsupported;
            }
        case Operation::set_value:
            switch (feature) {
                case Feature::shutter: {
                    // The register value's own time, in whole microseconds: rounding drops the
                    // single-precision noise of the table (1.15f ms is 1149.99998 us).
                    const float ms = shutter_register_to_ms(static_cast<int>(value));
                    if (std::isnan(ms)) return status::invalid_value;
                    return b.set_exposure_us(std::round(static_cast<double>(ms) * 1000.0));
                }
                case Feature::gain:
                    return b.set_gain_db(static_cast<double>(gain_to_db(static_cast<int>(value))));
                case Feature::auto_exposure:
                    return status::ok;  // its value means nothing once it is off
                case Feature::brightness:
                    return b.set_black_level(value);
                default:
                    return status::unsupported;
            }
        default:
            return status::unsupported;
    }
}

int Camera::check_link() {
    begin_call("camera", "check_link()");
    return end_call(injected(CAMERA_OBJECT, Operation::check_link, Injection::fails_before,
                             [this](CameraBackend& b) {
                                 if (state_ == State::acquiring) b.stop();
                                 const int s = b.find();
                                 state_ = s == 0 ? State::found : State::closed;
                                 format_.reset();
                                 return s;
                             }));
}

int Camera::refresh_camera_list() {
    begin_call("camera", "refresh_camera_list()");
    return end_call(injected(CAMERA_OBJECT, Operation::refresh_camera_list, Injection::replaces,
                             [this](CameraBackend& b) {
                                 const int s = b.list();
                                 if (s == 0 && state_ < State::found) state_ = State::found;
                                 return s;
                             }));
}

int Camera::select_camera(int index) {
    begin_call("camera", "select_camera(%d)", index);
    return end_call(injected(CAMERA_OBJECT, Operation::select_camera, Injection::replaces,
                             [this, index](CameraBackend& b) {
                                 if (state_ < State::found) return status::invalid_value;
                                 const int s = b.select(index);
                                 if (s == 0) state_ = State::selected;
                                 return s;
                             }));
}

int Camera::init_camera(int reset) {
    begin_call("camera", "init_camera(%d)", reset);
    return end_call(injected(CAMERA_OBJECT, Operation::init_camera, Injection::fails_before,
                             [this](CameraBackend& b) {
                                 if (state_ < State::selected) return status::not_initialised;
                                 if (state_ == State::acquiring) b.stop();
                                 const int s = b.open();
                                 state_ = s == 0 ? State::open : State::selected;
                                 format_.reset();
                                 return s;
                             }));
}

int Camera::set_video_format(unsigned long format) {
    begin_call("camera", "set_video_format(%lu)", format);
    return end_call(injected(CAMERA_OBJECT, Operation::set_video_format, Injection::replaces,
                             [this, format](CameraBackend&) {
                                 if (state_ < State::open) return status::not_initialised;
                                 // Format 0: the fixed video modes, of which mode 6 is the run's.
                                 return format == 0 ? status::ok : status::unsupported;
                             }));
}

int Camera::set_video_mode(unsigned long mode) {
    begin_call("camera", "set_video_mode(%lu)", mode);
    // A refused mode leaves the camera without the run's frame format.
    return end_call(injected(
        CAMERA_OBJECT, Operation::set_video_mode, Injection::fails_before,
        [this, mode](CameraBackend& b) {
            if (state_ < State::open) return status::not_initialised;
            if (state_ == State::acquiring) return status::failed;
            // Mode 6, 640 x 480 16-bit monochrome, is the run's frame format: the size, place
            // and binning it asks for, in the camera's deepest monochrome samples.
            if (mode != 6) return status::unsupported;
            const Configuration c = b.configure(request_);
            for (const std::string& adjustment : c.adjustments) note(adjustment.c_str());
            if (c.status != 0) {
                format_.reset();
                state_ = State::open;
                if (!c.problem.empty()) {
                    std::fprintf(stderr, "camavg: the camera cannot take the frame format: %s\n",
                                 c.problem.c_str());
                }
                return c.status;
            }
            format_ = c.format;
            state_ = State::configured;
            return status::ok;
        }));
}

int Camera::set_video_frame_rate(unsigned long rate) {
    begin_call("camera", "set_video_frame_rate(%lu)", rate);
    return end_call(injected(CAMERA_OBJECT, Operation::set_video_frame_rate, Injection::replaces,
                             [this, rate](CameraBackend& b) {
                                 if (state_ < State::open) return status::not_initialised;
                                 // Rate 4: 30 frames per second.
                                 return rate == 4 ? b.set_frame_rate(30.0) : status::unsupported;
                             }));
}

FeatureControl& Camera::control(Feature feature) {
    return controls_[is_feature(feature) ? static_cast<int>(feature) : FEATURE_COUNT];
}

TriggerControl& Camera::trigger() {
    return trigger_;
}

int Camera::start_acquisition() {
    begin_call("camera", "start_acquisition()");
    return end_call(injected(CAMERA_OBJECT, Operation::start_acquisition,
                             Injection::fails_unless_timeout, [this](CameraBackend& b) {
                                 if (state_ == State::acquiring) return status::ok;
                                 if (state_ < State::configured) return status::not_initialised;
                                 const int s = b.start();
                                 if (s == 0) state_ = State::acquiring;
                                 return s;
                             }));
}

int Camera::acquire_image() {
    begin_call("camera", "acquire_image()");
    return end_call(injected(CAMERA_OBJECT, Operation::acquire_image, Injection::fails_before,
                             [this](CameraBackend& b) {
                                 if (state_ != State::acquiring) return status::not_acquiring;
                                 return b.next_frame();
                             }));
}

FrameView Camera::frame() const {
    return backend_ ? backend_->frame() : FrameView{};
}

unsigned char* Camera::raw_data(unsigned long* length) {
    FrameView view = frame();
    if (view.data == nullptr) {
        // No frame yet: zeros of the configured size, made only when asked for.
        view.width = format_ ? format_->width() : 0;
        view.height = format_ ? format_->height() : 0;
        zero_frame_.assign(std::max<std::size_t>(view.bytes(), 2), 0);
        view.data = zero_frame_.data();
    }
    if (!view.big_endian_words()) {
        // The classic interface's frames are big-endian words, whatever the camera sent.
        be16_frame_.resize(2 * view.pixels());
        frame_to_be16(view, be16_frame_.data());
        view = FrameView{be16_frame_.data(), view.width, view.height};
    }
    if (length != nullptr) *length = static_cast<unsigned long>(view.bytes());
    // The frame is read-only to callers; the classic interface hands it out non-const.
    return const_cast<unsigned char*>(view.data);
}

int Camera::stop_acquisition() {
    begin_call("camera", "stop_acquisition()");
    return end_call(injected(CAMERA_OBJECT, Operation::stop_acquisition, Injection::replaces,
                             [this](CameraBackend& b) {
                                 const int s = b.stop();
                                 if (state_ == State::acquiring) state_ = State::configured;
                                 return s;
                             }));
}

CameraDescription Camera::describe() const {
    CameraDescription d = backend_ ? backend_->describe() : CameraDescription{};
    if (format_) d.format = format_;
    return d;
}

std::optional<Range> Camera::exposure_range_us() const {
    if (!backend_ || state_ < State::open) return std::nullopt;
    return backend_->exposure_range_us();
}
