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

std::unique_ptr<CameraBackend> make_camera(const BackendRequest&, std::string&) {
    return std::make_unique<IidcCamera>();
}

IidcCamera::IidcCamera() {
    route_library_logs();
}

IidcCamera::~IidcCamera() {
    if (capturing_) stop();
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

int IidcCamera::find() {
    return enumerate();
}

int IidcCamera::list() {
    return enumerate();
}

int IidcCamera::select(int index) {
    selected_ = index == 0 && cameras_found_ > 0;
    return selected_ ? 0 : status::invalid_value;
}

int IidcCamera::open() {
    if (!selected_) return status::not_initialised;
    if (capturing_) stop();
    if (camera_ != nullptr) dc1394_camera_free(camera_);
    configured_ = false;
    camera_ = dc1394_camera_new_unit(context_, guid_, unit_);
    if (camera_ == nullptr) {
        std::fprintf(stderr, "camavg: iidc: cannot open the camera\n");
        return status::failed;
    }
    // A stream that an earlier program left running.
    return status_of(dc1394_video_set_transmission(camera_, DC1394_OFF), "cannot stop the stream");
}

CameraDescription IidcCamera::describe() const {
    CameraDescription d;
    if (camera_ == nullptr) return d;
    d.vendor = camera_->vendor != nullptr ? camera_->vendor : "";
    d.model = camera_->model != nullptr ? camera_->model : "";
    char guid[24];
    std::snprintf(guid, sizeof guid, "%016llx", static_cast<unsigned long long>(camera_->guid));
    d.serial = guid;
    d.exposure_us = exposure_us_;
    d.gain_db = gain_db_;
    if (configured_) d.format = format_;
    return d;
}

int IidcCamera::sample_bits(dc1394video_mode_t mode, bool sixteen_bit_words) {
    std::uint32_t depth = 0;
    const bool reported = camera_->iidc_version >= DC1394_IIDC_VERSION_1_31 &&
                          (dc1394_is_video_mode_scalable(mode)
                               ? dc1394_format7_get_data_depth(camera_, mode, &depth)
                               : dc1394_video_get_data_depth(camera_, &depth)) == DC1394_SUCCESS &&
                          depth >= 1 && depth <= 16;
    if (reported) {
        note("data depth %u bits", unsigned{depth});
        return static_cast<int>(depth);
    }
    if (!sixteen_bit_words) return 8;
    // An older camera does not say; its 16-bit words carry 12-bit values on the cameras this
    // tool was made for. What libdc1394 makes of it is noted.
    if (dc1394_video_get_data_depth(camera_, &depth) == DC1394_SUCCESS) {
        note("data depth %u bits", unsigned{depth});
        if (depth != 12 && depth != 16) {
            std::fprintf(stderr,
                         "camavg: iidc: the camera reports %u-bit data; its samples are taken "
                         "as 12-bit\n",
                         unsigned{depth});
        }
    }
    return 12;
}

bool IidcCamera::configure_fixed_mode(Configuration& c) {
    // Format 0, mode 6: 640 x 480 16-bit monochrome, the classic run's frame.
    const dc1394video_mode_t wanted = DC1394_VIDEO_MODE_640x480_MONO16;
    if (status_of(dc1394_video_set_operation_mode(camera_, DC1394_OPERATION_MODE_LEGACY),
                  "cannot set the legacy operation mode") ||
        status_of(dc1394_video_set_iso_speed(camera_, DC1394_ISO_SPEED_400), "cannot set S400") ||
        status_of(dc1394_video_set_mode(camera_, wanted), "cannot set the video mode")) {
        c.status = status::failed;
        return false;
    }
    eight_bit_ = false;
    c.format = FrameFormat{Geometry{Region{DEFAULT_WIDTH, DEFAULT_HEIGHT, 0, 0}, Binning{}},
                           nullptr, sample_bits(wanted, true), Cfa::none};
    return true;
}

bool IidcCamera::configure_format7(const FormatRequest& request, Configuration& c) {
    const auto refuse = [&c](int status, std::string problem) {
        c.status = status;
        c.problem = std::move(problem);
        return false;
    };
    dc1394video_modes_t modes;
    if (status_of(dc1394_video_get_supported_modes(camera_, &modes), "cannot read video modes")) {
        return refuse(status::failed, "");
    }
    // The Format 7 modes and their largest frames; mode 0's is the whole sensor, and a mode
    // whose largest frame is 1/N of it in both directions bins N x N.
    struct Mode {
        dc1394video_mode_t mode;
        std::uint32_t width, height;
    };
    std::vector<Mode> format7;
    for (std::uint32_t i = 0; i < modes.num; ++i) {
        const dc1394video_mode_t m = modes.modes[i];
        if (!dc1394_is_video_mode_scalable(m)) continue;
        std::uint32_t w = 0, h = 0;
        if (dc1394_format7_get_max_image_size(camera_, m, &w, &h) == DC1394_SUCCESS && w > 0 &&
            h > 0) {
            format7.push_back({m, w, h});
        }
    }
    if (format7.empty()) {
        return refuse(status::unsupported,
                      "the camera has no Format 7 mode: it takes the classic 640 x 480 frame only");
    }
    const auto b = static_cast<std::uint32_t>(request.binning);
    const Mode* chosen = nullptr;
    for (const Mode& m : format7) {
        if (m.width * b == format7.front().width && m.height * b == format7.front().height) {
            chosen = &m;
            break;
        }
    }
    if (chosen == nullptr) {
        return refuse(status::invalid_value, "the camera has no Format 7 mode that bins " +
                                                 std::to_string(b) + " x " + std::to_string(b));
    }
    dc1394color_codings_t codings;
    if (status_of(dc1394_format7_get_color_codings(camera_, chosen->mode, &codings),
                  "cannot read the colour codings")) {
        return refuse(status::failed, "");
    }
    dc1394color_coding_t coding = DC1394_COLOR_CODING_MONO16;
    bool mono16 = false, mono8 = false;
    for (std::uint32_t i = 0; i < codings.num; ++i) {
        mono16 = mono16 || codings.codings[i] == DC1394_COLOR_CODING_MONO16;
        mono8 = mono8 || codings.codings[i] == DC1394_COLOR_CODING_MONO8;
    }
    if (!mono16 && !mono8) {
        return refuse(status::unsupported, "the camera's Format 7 mode has no monochrome coding");
    }
    if (!mono16) coding = DC1394_COLOR_CODING_MONO8;
    std::uint32_t width_step = 1, height_step = 1, x_step = 1, y_step = 1;
    dc1394_format7_get_unit_size(camera_, chosen->mode, &width_step, &height_step);
    dc1394_format7_get_unit_position(camera_, chosen->mode, &x_step, &y_step);
    RegionLimits limits;
    limits.width_max = static_cast<int>(chosen->width);
    limits.height_max = static_cast<int>(chosen->height);
    limits.width_min = static_cast<int>(std::max<std::uint32_t>(width_step, 1));
    limits.height_min = static_cast<int>(std::max<std::uint32_t>(height_step, 1));
    limits.width_step = limits.width_min;
    limits.height_step = limits.height_min;
    limits.offset_x_step = static_cast<int>(std::max<std::uint32_t>(x_step, 1));
    limits.offset_y_step = static_cast<int>(std::max<std::uint32_t>(y_step, 1));
    const RegionChoice choice = choose_region(request.region, limits);
    if (choice.validity == RegionChoice::Validity::invalid) {
        return refuse(status::invalid_value, choice.problem);
    }
    const Region& want = choice.region;
    if (status_of(dc1394_video_set_operation_mode(camera_, DC1394_OPERATION_MODE_LEGACY),
                  "cannot set the legacy operation mode") ||
        status_of(dc1394_video_set_iso_speed(camera_, DC1394_ISO_SPEED_400), "cannot set S400") ||
        status_of(dc1394_video_set_mode(camera_, chosen->mode), "cannot set the Format 7 mode") ||
        status_of(dc1394_format7_set_roi(camera_, chosen->mode, coding, DC1394_USE_RECOMMENDED,
                                         want.offset_x, want.offset_y, want.width, want.height),
                  "cannot set the Format 7 region")) {
        return refuse(status::failed, "");
    }
    dc1394color_coding_t got_coding;
    std::uint32_t packet = 0, left = 0, top = 0, width = 0, height = 0;
    if (status_of(dc1394_format7_get_roi(camera_, chosen->mode, &got_coding, &packet, &left, &top,
                                         &width, &height),
                  "cannot read the Format 7 region back")) {
        return refuse(status::failed, "");
    }
    const Region got{static_cast<int>(width), static_cast<int>(height), static_cast<int>(left),
                     static_cast<int>(top)};
    if (got != want || got_coding != coding) {
        return refuse(status::invalid_value, "the camera took the region " + describe_region(got) +
                                                 " for " + describe_region(want));
    }
    note("format 7 mode %d: region %s of the sensor's %u x %u, binning %u x %u",
         static_cast<int>(chosen->mode - DC1394_VIDEO_MODE_FORMAT7_0), describe_region(got).c_str(),
         format7.front().width, format7.front().height, b, b);
    eight_bit_ = coding == DC1394_COLOR_CODING_MONO8;
    c.format = FrameFormat{Geometry{got, Binning{static_cast<int>(b), static_cast<int>(b)}},
                           nullptr, sample_bits(chosen->mode, !eight_bit_), Cfa::none};
    c.adjustments = choice.adjustments;
    return true;
}

Configuration IidcCamera::configure(const FormatRequest& request) {
    Configuration c;
    configured_ = false;
    if (camera_ == nullptr) {
        c.status = status::not_initialised;
        return c;
    }
    // The classic frame where the camera offers it: format 0, mode 6.
    const bool classic_asked = request.region == RegionRequest{} && request.binning == 1;
    bool classic = false;
    if (classic_asked) {
        dc1394video_modes_t modes;
        if (status_of(dc1394_video_get_supported_modes(camera_, &modes),
                      "cannot read video modes")) {
            c.status = status::failed;
            return c;
        }
        for (std::uint32_t i = 0; i < modes.num; ++i) {
            classic = classic || modes.modes[i] == DC1394_VIDEO_MODE_640x480_MONO16;
        }
    }
    const bool done = classic ? configure_fixed_mode(c) : configure_format7(request, c);
    if (!done) {
        if (c.status == 0) c.status = status::failed;
        if (classic_asked && c.status == status::unsupported) {
            c.problem =
                "the camera offers neither 640 x 480 MONO16 (format 0, mode 6) nor a "
                "Format 7 mode with a monochrome coding";
        }
        return c;
    }
    format_ = c.format;
    configured_ = true;
    widened_.assign(eight_bit_ ? 2 * format_.pixels() : 0, 0);
    return c;
}

int IidcCamera::set_frame_rate(double frames_per_second) {
    if (camera_ == nullptr) return status::not_initialised;
    dc1394video_mode_t mode;
    if (status_of(dc1394_video_get_mode(camera_, &mode), "cannot read the video mode")) {
        return status::failed;
    }
    // Format 7 frames come as fast as their packets allow.
    if (dc1394_is_video_mode_scalable(mode)) return 0;
    if (frames_per_second != 30.0) return status::unsupported;
    const dc1394framerate_t wanted = DC1394_FRAMERATE_30;
    dc1394framerates_t rates;
    if (status_of(dc1394_video_get_supported_framerates(camera_, mode, &rates),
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

int IidcCamera::disable_automatic(Automatic which) {
    const Feature feature = which == Automatic::black_level ? Feature::brightness
                            : which == Automatic::exposure  ? Feature::shutter
                                                            : Feature::gain;
    return set_auto_mode(feature, 0);
}

int IidcCamera::set_black_level(double level) {
    dc1394feature_t id;
    if (const int status = find_feature(Feature::brightness, id)) return status;
    if (has_absolute_control(id)) {
        dc1394_feature_set_absolute_control(camera_, id, DC1394_ON);
        return status_of(dc1394_feature_set_absolute_value(camera_, id, static_cast<float>(level)),
                         "cannot set the black level");
    }
    if (!(level >= 0 && level <= 4095)) return status::invalid_value;
    return set_value(Feature::brightness, static_cast<std::uint16_t>(level), 0);
}

namespace {

// The absolute control of a feature in the camera's units (s for the shutter, dB for the
// gain), checked against its range and read back. 0 and the value the camera took, or a
// status.
int set_absolute(dc1394camera_t* camera, dc1394feature_t id, double value, const char* what,
                 double unit, double& used) {
    float min = 0, max = 0;
    if (status_of(dc1394_feature_get_absolute_boundaries(camera, id, &min, &max),
                  "cannot read a range")) {
        return status::failed;
    }
    if (!(value >= min && value <= max)) {
        std::fprintf(
            stderr, "camavg: iidc: %s %.10g is outside the camera's range %.10g ... %.10g\n", what,
            value * unit, static_cast<double>(min) * unit, static_cast<double>(max) * unit);
        return status::invalid_value;
    }
    float got = 0;
    if (status_of(dc1394_feature_set_absolute_control(camera, id, DC1394_ON),
                  "cannot switch absolute control on") ||
        status_of(dc1394_feature_set_absolute_value(camera, id, static_cast<float>(value)),
                  "cannot set an absolute value") ||
        status_of(dc1394_feature_get_absolute_value(camera, id, &got),
                  "cannot read an absolute value back")) {
        return status::failed;
    }
    used = got;
    return 0;
}

}  // namespace

int IidcCamera::set_exposure_us(double microseconds) {
    dc1394feature_t id;
    if (const int status = find_feature(Feature::shutter, id)) return status;
    if (!has_absolute_control(id)) {
        std::fprintf(stderr,
                     "camavg: iidc: the camera has no absolute shutter control: give its shutter "
                     "register with -s\n");
        return status::unsupported;
    }
    double seconds = 0;
    if (const int status =
            set_absolute(camera_, id, microseconds / 1e6, "an exposure (us) of", 1e6, seconds)) {
        return status;
    }
    exposure_us_ = seconds * 1e6;
    note("exposure %g us asked, the camera reports %g us", microseconds, *exposure_us_);
    return 0;
}

int IidcCamera::set_gain_db(double decibels) {
    dc1394feature_t id;
    if (const int status = find_feature(Feature::gain, id)) return status;
    if (!has_absolute_control(id)) {
        std::fprintf(stderr, "camavg: iidc: the camera has no absolute gain control\n");
        return status::unsupported;
    }
    double used = 0;
    if (const int status = set_absolute(camera_, id, decibels, "a gain (dB) of", 1.0, used)) {
        return status;
    }
    gain_db_ = used;
    note("gain %g asked, the camera reports %g", decibels, used);
    return 0;
}

int IidcCamera::set_trigger(bool on) {
    return set_on_off(Feature::trigger, on ? 1 : 0);
}

std::optional<Range> IidcCamera::exposure_range_us() const {
    dc1394feature_t id;
    if (find_feature(Feature::shutter, id) != 0 || !has_absolute_control(id)) return std::nullopt;
    float min = 0, max = 0;
    if (dc1394_feature_get_absolute_boundaries(camera_, id, &min, &max) != DC1394_SUCCESS) {
        return std::nullopt;
    }
    return Range{static_cast<double>(min) * 1e6, static_cast<double>(max) * 1e6};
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

int IidcCamera::start() {
    if (camera_ == nullptr || !configured_) return status::not_initialised;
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

int IidcCamera::next_frame() {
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
    const std::size_t bytes = (eight_bit_ ? 1 : 2) * format_.pixels();
    if (dc1394_capture_is_frame_corrupt(camera_, frame) || frame->image_bytes != bytes ||
        frame->size[0] != static_cast<std::uint32_t>(format_.width()) ||
        frame->size[1] != static_cast<std::uint32_t>(format_.height())) {
        std::fprintf(stderr, "camavg: iidc: frame %u is corrupt or not %d x %d %d-bit\n", frame->id,
                     format_.width(), format_.height(), eight_bit_ ? 8 : 16);
        dc1394_capture_enqueue(camera_, frame);
        return status::failed;
    }
    if (eight_bit_) {
        for (std::size_t k = 0; k < format_.pixels(); ++k) {
            widened_[2 * k] = 0;
            widened_[2 * k + 1] = frame->image[k];
        }
    }
    current_ = frame;
    ++frames_completed_;
    return 0;
}

FrameView IidcCamera::frame() const {
    // MONO16 arrives as the camera sends it, most significant byte first.
    if (current_ == nullptr) return FrameView{nullptr, format_.width(), format_.height()};
    return FrameView{eight_bit_ ? widened_.data() : current_->image, format_.width(),
                     format_.height()};
}

int IidcCamera::stop() {
    if (!capturing_) return 0;
    current_ = nullptr;  // the capture's buffers go with it
    const int stream =
        status_of(dc1394_video_set_transmission(camera_, DC1394_OFF), "cannot stop the stream");
    const int capture = status_of(dc1394_capture_stop(camera_), "cannot stop capture");
    capturing_ = false;
    return stream != 0 ? stream : capture;
}

}  // namespace iidc
