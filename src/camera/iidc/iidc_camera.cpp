#include "iidc_camera.h"

#include <dc1394/dc1394.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "conversions.h"

namespace iidc {

namespace {

constexpr int DMA_BUFFERS = 4;
constexpr double FRAME_PERIOD_S = 1.0 / 30.0;

// libdc1394's log handlers are process-wide: its errors and warnings become one prefixed
// line each on standard error, its debug output is dropped.
void log_line(dc1394log_t type, const char* message, void*) {
    if (type == DC1394_LOG_DEBUG) return;
    std::size_t length = std::strlen(message);
    while (length > 0 && (message[length - 1] == '\n' || message[length - 1] == ' ')) --length;
    std::fprintf(stderr, "camavg: libdc1394: %.*s\n", static_cast<int>(length), message);
}

void route_library_logs() {
    static const bool routed = [] {
        dc1394_log_register_handler(DC1394_LOG_ERROR, log_line, nullptr);
        dc1394_log_register_handler(DC1394_LOG_WARNING, log_line, nullptr);
        dc1394_log_register_handler(DC1394_LOG_DEBUG, log_line, nullptr);
        return true;
    }();
    (void)routed;
}

// A libdc1394 result as a driver status. Its own codes are not ours (-16 there is "value
// outside range", here a frame time-out), so every failure is reported and becomes
// status::failed.
int status_of(dc1394error_t error, const char* what) {
    if (error == DC1394_SUCCESS) return 0;
    std::fprintf(stderr, "camavg: iidc: %s: %s\n", what, dc1394_error_get_string(error));
    return status::failed;
}

dc1394feature_t to_dc1394(Feature feature) {
    return static_cast<dc1394feature_t>(DC1394_FEATURE_MIN + static_cast<int>(feature));
}

}  // namespace

IidcCamera::IidcCamera() {
    route_library_logs();
}

IidcCamera::~IidcCamera() {
    if (capturing_) stop_acquisition();
    if (camera_ != nullptr) dc1394_camera_free(camera_);
    if (context_ != nullptr) dc1394_free(context_);
}

int IidcCamera::enumerate() {
    cameras_found_ = 0;
    if (context_ == nullptr) context_ = dc1394_new();
    if (context_ == nullptr) {
        std::fprintf(stderr, "camavg: iidc: no usable IEEE 1394 or USB bus\n");
        return status::failed;
    }
    dc1394camera_list_t* list = nullptr;
    const dc1394error_t error = dc1394_camera_enumerate(context_, &list);
    if (error != DC1394_SUCCESS || list == nullptr) {
        if (list != nullptr) dc1394_camera_free_list(list);
        return status_of(error == DC1394_SUCCESS ? DC1394_FAILURE : error, "cannot list cameras");
    }
    cameras_found_ = static_cast<int>(list->num);
    if (cameras_found_ > 0) {
        guid_ = list->ids[0].guid;
        unit_ = list->ids[0].unit;
    }
    dc1394_camera_free_list(list);
    if (cameras_found_ == 0) {
        std::fprintf(stderr, "camavg: iidc: no camera found\n");
        return status::failed;
    }
    return 0;
}

int IidcCamera::check_link() {
    return enumerate();
}

int IidcCamera::refresh_camera_list() {
    return enumerate();
}

int IidcCamera::select_camera(int index) {
    selected_ = index == 0 && cameras_found_ > 0;
    return selected_ ? 0 : status::invalid_value;
}

int IidcCamera::init_camera(int /*reset*/) {
    if (!selected_) return status::not_initialised;
    if (capturing_) stop_acquisition();
    if (camera_ != nullptr) dc1394_camera_free(camera_);
    camera_ = dc1394_camera_new_unit(context_, guid_, unit_);
    if (camera_ == nullptr) {
        std::fprintf(stderr, "camavg: iidc: cannot open the camera\n");
        return status::failed;
    }
    // A stream that an earlier program left running.
    return status_of(dc1394_video_set_transmission(camera_, DC1394_OFF), "cannot stop the stream");
}

int IidcCamera::set_video_format(unsigned long format) {
    if (camera_ == nullptr) return status::not_initialised;
    format0_ = false;
    if (format != 0) return status::unsupported;
    dc1394video_modes_t modes;
    if (status_of(dc1394_video_get_supported_modes(camera_, &modes), "cannot read video modes")) {
        return status::failed;
    }
    for (std::uint32_t i = 0; i < modes.num; ++i) {
        if (modes.modes[i] >= DC1394_VIDEO_MODE_160x120_YUV444 &&
            modes.modes[i] <= DC1394_VIDEO_MODE_640x480_MONO16) {  // format 0
            format0_ = true;
        }
    }
    return format0_ ? 0 : status::unsupported;
}

CameraDescription IidcCamera::describe() const {
    CameraDescription d;
    if (camera_ == nullptr) return d;
    d.vendor = camera_->vendor != nullptr ? camera_->vendor : "";
    d.model = camera_->model != nullptr ? camera_->model : "";
    char guid[24];
    std::snprintf(guid, sizeof guid, "%016llx", static_cast<unsigned long long>(camera_->guid));
    d.serial = guid;
    return d;
}

int IidcCamera::set_video_mode(unsigned long mode) {
    if (camera_ == nullptr) return status::not_initialised;
    // Format 0, mode 6: 640 x 480 16-bit monochrome, the only frame this tool takes.
    if (!format0_ || mode != 6) return status::unsupported;
    const dc1394video_mode_t wanted = DC1394_VIDEO_MODE_640x480_MONO16;
    dc1394video_modes_t modes;
    if (status_of(dc1394_video_get_supported_modes(camera_, &modes), "cannot read video modes")) {
        return status::failed;
    }
    bool offered = false;
    for (std::uint32_t i = 0; i < modes.num; ++i) offered = offered || modes.modes[i] == wanted;
    if (!offered) {
        std::fprintf(stderr, "camavg: iidc: the camera does not offer 640 x 480 MONO16\n");
        return status::unsupported;
    }
    if (status_of(dc1394_video_set_operation_mode(camera_, DC1394_OPERATION_MODE_LEGACY),
                  "cannot set the legacy operation mode") ||
        status_of(dc1394_video_set_iso_speed(camera_, DC1394_ISO_SPEED_400), "cannot set S400")) {
        return status::failed;
    }
    if (status_of(dc1394_video_set_mode(camera_, wanted), "cannot set the video mode")) {
        return status::failed;
    }
    // The samples are taken as 12-bit whatever the camera says: mode 6 carries 12-bit
    // values in 16-bit words on the cameras this tool was made for. What it says is noted.
    std::uint32_t depth = 0;
    if (dc1394_video_get_data_depth(camera_, &depth) == DC1394_SUCCESS) {
        note("data depth %u bits", unsigned{depth});
        if (depth != 12 && depth != 16) {
            std::fprintf(stderr,
                         "camavg: iidc: the camera reports %u-bit data; its samples are taken "
                         "as 12-bit\n",
                         unsigned{depth});
        }
    }
    return 0;
}

int IidcCamera::set_video_frame_rate(unsigned long rate) {
    if (camera_ == nullptr) return status::not_initialised;
    if (rate != 4) return status::unsupported;
    const dc1394framerate_t wanted = DC1394_FRAMERATE_30;
    dc1394video_mode_t mode;
    dc1394framerates_t rates;
    if (status_of(dc1394_video_get_mode(camera_, &mode), "cannot read the video mode") ||
        status_of(dc1394_video_get_supported_framerates(camera_, mode, &rates),
                  "cannot read frame rates")) {
        return status::failed;
    }
    bool offered = false;
    for (std::uint32_t i = 0; i < rates.num; ++i)
        offered = offered || rates.framerates[i] == wanted;
    if (!offered) {
        std::fprintf(stderr, "camavg: iidc: the camera does not offer 30 frames per second\n");
        return status::unsupported;
    }
    return status_of(dc1394_video_set_framerate(camera_, wanted), "cannot set the frame rate");
}

int IidcCamera::find_feature(Feature feature, dc1394feature_t& id) const {
    if (camera_ == nullptr) return status::not_initialised;
    dc1394bool_t present = DC1394_FALSE;
    if (!is_feature(feature) ||
        dc1394_feature_is_present(camera_, to_dc1394(feature), &present) != DC1394_SUCCESS ||
        !present) {
        return status::unsupported;
    }
    id = to_dc1394(feature);
    return 0;
}

bool IidcCamera::has_absolute_control(dc1394feature_t id) const {
    dc1394bool_t capable = DC1394_FALSE;
    return dc1394_feature_has_absolute_control(camera_, id, &capable) == DC1394_SUCCESS && capable;
}

int IidcCamera::set_one_push(Feature feature, int on) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    if (on == 0) return 0;  // a one-push run ends by itself
    return status_of(dc1394_feature_set_mode(camera_, id, DC1394_FEATURE_MODE_ONE_PUSH_AUTO),
                     "cannot start one-push");
}

int IidcCamera::set_on_off(Feature feature, int on) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    if (feature == Feature::trigger) {
        return status_of(dc1394_external_trigger_set_power(camera_, on ? DC1394_ON : DC1394_OFF),
                         "cannot switch the trigger");
    }
    return status_of(dc1394_feature_set_power(camera_, id, on ? DC1394_ON : DC1394_OFF),
                     "cannot switch a feature");
}

int IidcCamera::set_auto_mode(Feature feature, int on) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    return status_of(dc1394_feature_set_mode(
                         camera_, id, on ? DC1394_FEATURE_MODE_AUTO : DC1394_FEATURE_MODE_MANUAL),
                     "cannot set a feature's mode");
}

int IidcCamera::set_abs_control(Feature feature, int on) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    if (!has_absolute_control(id)) return on ? status::unsupported : 0;  // off already
    return status_of(dc1394_feature_set_absolute_control(camera_, id, on ? DC1394_ON : DC1394_OFF),
                     "cannot switch absolute control");
}

int IidcCamera::set_value_absolute(Feature feature, float value) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    if (!has_absolute_control(id)) return status::unsupported;
    return status_of(dc1394_feature_set_absolute_value(camera_, id, value),
                     "cannot set an absolute value");
}

int IidcCamera::set_value(Feature feature, std::uint16_t value, std::uint16_t value2) {
    dc1394feature_t id;
    if (const int status = find_feature(feature, id)) return status;
    // libdc1394 keeps only the low 12 bits of a value: check the camera's range first.
    std::uint32_t min = 0, max = 0;
    if (status_of(dc1394_feature_get_boundaries(camera_, id, &min, &max), "cannot read a range")) {
        return status::failed;
    }
    if (value < min || value > max) {
        std::fprintf(stderr, "camavg: iidc: value %u outside the camera's range %u ... %u\n",
                     unsigned{value}, min, max);
        return status::invalid_value;
    }
    if (feature == Feature::white_balance) {
        return status_of(dc1394_feature_whitebalance_set_value(camera_, value, value2),
                         "cannot set white balance");
    }
    return status_of(dc1394_feature_set_value(camera_, id, value), "cannot set a value");
}

int IidcCamera::set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) {
    dc1394feature_t trigger;
    if (const int status = find_feature(Feature::trigger, trigger)) return status;
    if (parameter != 0 || (mode > 5 && mode != 14 && mode != 15)) return status::unsupported;
    const auto trigger_mode = static_cast<dc1394trigger_mode_t>(
        mode <= 5 ? DC1394_TRIGGER_MODE_0 + mode : DC1394_TRIGGER_MODE_14 + (mode - 14));
    return status_of(dc1394_external_trigger_set_mode(camera_, trigger_mode),
                     "cannot set the trigger mode");
}

int IidcCamera::start_acquisition() {
    if (camera_ == nullptr) return status::not_initialised;
    if (capturing_) return 0;

    // How long a frame may take: the camera's own absolute shutter time where it reports
    // one, else the register value's time.
    double exposure_s = 0.0;
    dc1394switch_t absolute_on = DC1394_OFF;
    float seconds = 0.0f;
    std::uint32_t shutter = 0;
    if (has_absolute_control(DC1394_FEATURE_SHUTTER) &&
        dc1394_feature_get_absolute_control(camera_, DC1394_FEATURE_SHUTTER, &absolute_on) ==
            DC1394_SUCCESS &&
        absolute_on &&
        dc1394_feature_get_absolute_value(camera_, DC1394_FEATURE_SHUTTER, &seconds) ==
            DC1394_SUCCESS) {
        exposure_s = seconds;
    } else if (dc1394_feature_get_value(camera_, DC1394_FEATURE_SHUTTER, &shutter) ==
               DC1394_SUCCESS) {
        const float ms = shutter_register_to_ms(static_cast<int>(shutter));
        exposure_s = std::isnan(ms) ? 65.0 : ms / 1000.0;
    }
    timeout_ms_ = static_cast<int>(std::ceil((exposure_s + FRAME_PERIOD_S + 1.0) * 1000.0));

    if (status_of(dc1394_capture_setup(camera_, DMA_BUFFERS, DC1394_CAPTURE_FLAGS_DEFAULT),
                  "cannot set up capture")) {
        return status::failed;
    }
    if (status_of(dc1394_video_set_transmission(camera_, DC1394_ON), "cannot start the stream")) {
        dc1394_capture_stop(camera_);
        return status::failed;
    }
    capturing_ = true;
    return 0;
}

int IidcCamera::frame_timeout_ms() const {
    return timeout_ms_;
}

int IidcCamera::acquire_image() {
    if (!capturing_) return status::not_acquiring;
    if (current_ != nullptr) {
        dc1394_capture_enqueue(camera_, current_);
        current_ = nullptr;
    }

    // Wait on the capture's descriptor: dequeue with the WAIT policy would block for ever
    // once the camera stops sending.
    const int fd = dc1394_capture_get_fileno(camera_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0 || wait_cancelled()) return FRAME_TIMEOUT;
        // In slices, so that a cancelled run is seen even when its signal came just before
        // the poll.
        pollfd ready{fd, POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(std::min<long long>(left, WAIT_SLICE_MS)));
        if (n > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            std::fprintf(stderr, "camavg: iidc: the camera was lost (its device was closed)\n");
            return status::failed;
        }
        if (n > 0) break;
        if (n == 0) continue;
        if (errno != EINTR) {
            std::fprintf(stderr, "camavg: iidc: waiting for a frame: %s\n", std::strerror(errno));
            return status::failed;
        }
    }

    dc1394video_frame_t* frame = nullptr;
    if (status_of(dc1394_capture_dequeue(camera_, DC1394_CAPTURE_POLICY_POLL, &frame),
                  "cannot take a frame")) {
        if (frame != nullptr) dc1394_capture_enqueue(camera_, frame);  // a failed transfer's buffer
        return status::failed;
    }
    if (frame == nullptr) return FRAME_TIMEOUT;
    if (dc1394_capture_is_frame_corrupt(camera_, frame) || frame->image_bytes != FRAME_BYTES ||
        frame->size[0] != IMAGE_WIDTH || frame->size[1] != IMAGE_HEIGHT) {
        std::fprintf(stderr, "camavg: iidc: frame %u is corrupt or not 640 x 480 16-bit\n",
                     frame->id);
        dc1394_capture_enqueue(camera_, frame);
        return status::failed;
    }
    current_ = frame;
    return 0;
}

const std::uint8_t* IidcCamera::raw_data() {
    // MONO16 arrives as the camera sends it, most significant byte first.
    static const std::uint8_t no_frame[FRAME_BYTES] = {};
    return current_ != nullptr ? current_->image : no_frame;
}

int IidcCamera::stop_acquisition() {
    if (!capturing_) return 0;
    current_ = nullptr;  // the capture's buffers go with it
    const int stream =
        status_of(dc1394_video_set_transmission(camera_, DC1394_OFF), "cannot stop the stream");
    const int capture = status_of(dc1394_capture_stop(camera_), "cannot stop capture");
    capturing_ = false;
    return stream != 0 ? stream : capture;
}

}  // namespace iidc
