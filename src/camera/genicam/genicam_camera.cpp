#include "genicam_camera.h"

#include <arv.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "conversions.h"
#include "gvcp_probe.h"
#include "pixel_format.h"

namespace genicam {

namespace {

constexpr double FRAME_RATE = 30.0;  // IIDC rate index 4

// Reports a GError in one line on standard error and clears it. Returns true when there
// was one.
bool report(GError*& error, const char* what) {
    if (error == nullptr) return false;
    std::fprintf(stderr, "camavg: genicam: %s: %s\n", what, error->message);
    g_clear_error(&error);
    return true;
}

int status_of(GError*& error, const char* what) {
    return report(error, what) ? status::failed : 0;
}

bool is_numeric_address(const std::string& id) {
    GInetAddress* address = g_inet_address_new_from_string(id.c_str());
    if (address == nullptr) return false;
    g_object_unref(address);
    return true;
}

// A name of dotted labels that is not an address: what a host name looks like. Device ids
// ("Fake_1", "Basler-21234567") have no dots.
bool looks_like_host_name(const std::string& id) {
    if (id.find('.') == std::string::npos) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '.' || c == '-';
    });
}

// What a buffer's status means, in words.
const char* buffer_problem(ArvBufferStatus status) {
    switch (status) {
        case ARV_BUFFER_STATUS_SUCCESS:
            return "complete";
        case ARV_BUFFER_STATUS_CLEARED:
            return "cleared before it was filled";
        case ARV_BUFFER_STATUS_TIMEOUT:
            return "its packets did not all arrive in time";
        case ARV_BUFFER_STATUS_MISSING_PACKETS:
            return "packets are missing";
        case ARV_BUFFER_STATUS_WRONG_PACKET_ID:
            return "a packet of another frame arrived in it";
        case ARV_BUFFER_STATUS_SIZE_MISMATCH:
            return "the frame did not fit the buffer";
        case ARV_BUFFER_STATUS_FILLING:
            return "it was still being filled";
        case ARV_BUFFER_STATUS_ABORTED:
            return "its filling was aborted";
        default:
            return "the stream gave an unknown status";
    }
}

void on_control_lost(ArvDevice* /*device*/, gpointer lost) {
    static_cast<std::atomic<bool>*>(lost)->store(true);
}

// The local address the system would send from to reach device: a UDP socket "connected"
// to the camera's control port picks the route without sending anything.
GInetAddress* local_address_towards(GInetAddress* device, GError** error) {
    GSocket* socket =
        g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, error);
    if (socket == nullptr) return nullptr;
    GSocketAddress* remote = g_inet_socket_address_new(device, 3956);  // GVCP
    GInetAddress* local = nullptr;
    if (g_socket_connect(socket, remote, nullptr, error)) {
        GSocketAddress* bound = g_socket_get_local_address(socket, error);
        if (bound != nullptr) {
            local = G_INET_ADDRESS(
                g_object_ref(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(bound))));
            g_object_unref(bound);
        }
    }
    g_object_unref(remote);
    g_object_unref(socket);
    return local;
}

bool feature_available(ArvCamera* camera, const char* feature) {
    GError* error = nullptr;
    const gboolean available = arv_camera_is_feature_available(camera, feature, &error);
    g_clear_error(&error);
    return available;
}

}  // namespace

bool check_device_id(const std::string& id, std::string& problem) {
    GInetAddress* address = g_inet_address_new_from_string(id.c_str());
    if (address == nullptr) {
        if (looks_like_host_name(id)) {
            problem = "'" + id +
                      "' looks like a host name: give the camera's IPv4 address "
                      "(names are not looked up)";
            return false;
        }
        return true;  // a device id
    }
    const bool ipv4 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV4;
    const bool any = g_inet_address_get_is_any(address);
    const bool multicast = g_inet_address_get_is_multicast(address);
    const guint8* bytes = g_inet_address_to_bytes(address);
    const bool broadcast =
        ipv4 && bytes[0] == 255 && bytes[1] == 255 && bytes[2] == 255 && bytes[3] == 255;
    g_object_unref(address);
    if (!ipv4) {
        problem = "'" + id + "' is an IPv6 address: GigE Vision here is IPv4 only";
    } else if (any) {
        problem = "'" + id + "' is no camera's address: give the camera's own IPv4 address";
    } else if (multicast) {
        problem = "'" + id + "' is a multicast address: give the camera's own IPv4 address";
    } else if (broadcast) {
        problem = "'" + id + "' is the broadcast address: give the camera's own IPv4 address";
    } else {
        return true;
    }
    return false;
}

OpenPlan plan_open(const std::string& id) {
    if (id.empty()) return {OpenPlan::By::discovery, true, false};
    if (is_numeric_address(id)) return {OpenPlan::By::address, false, false};
    return {OpenPlan::By::local_id, false, id.rfind("Fake", 0) == 0};
}

GenicamCamera::GenicamCamera(Settings settings) : settings_(std::move(settings)) {}

GenicamCamera::~GenicamCamera() {
    if (stream_ != nullptr) stop_acquisition();
    if (camera_ != nullptr) {
        if (lost_handler_ != 0) {
            g_signal_handler_disconnect(arv_camera_get_device(camera_), lost_handler_);
        }
        // Releasing a GigE Vision camera that is gone waits for its goodbye to time out;
        // the process is about to end, so it is left to the system.
        if (!lost_.load()) g_object_unref(camera_);
    }
}

int GenicamCamera::open() {
    if (camera_ != nullptr) return 0;
    GError* error = nullptr;
    const std::string& id = settings_.device_id;
    const OpenPlan plan = plan_open(id);
    if (!plan.gige_interface) arv_disable_interface("GigEVision");
    if (plan.fake_interface) arv_enable_interface("Fake");
    if (plan.by == OpenPlan::By::discovery) {
        // The first camera on any real interface: this one discovery is what was asked for.
        camera_ = arv_camera_new(nullptr, &error);
    } else if (plan.by == OpenPlan::By::address) {
        // Straight to that address, without discovery. The camera streams to the address
        // the device is opened with, so it must be the local address that routes to it:
        // with "any" the camera would be told to stream to 0.0.0.0.
        GInetAddress* device = g_inet_address_new_from_string(id.c_str());
        GInetAddress* local = local_address_towards(device, &error);
        if (local != nullptr) {
            ArvDevice* gv = arv_gv_device_new(local, device, &error);
            g_object_unref(local);
            if (gv != nullptr) {
                camera_ = arv_camera_new_with_device(gv, &error);
                g_object_unref(gv);
            }
        }
        g_object_unref(device);
    } else {
        // An id is looked up on the local interfaces only: GigE Vision cameras are named by
        // address, so nothing is broadcast.
        camera_ = arv_camera_new(id.c_str(), &error);
    }
    if (camera_ == nullptr) {
        if (!report(error, "cannot open the camera")) {
            std::fprintf(stderr, "camavg: genicam: no camera found\n");
        }
        if (plan.by == OpenPlan::By::local_id) {
            std::fprintf(stderr,
                         "camavg: genicam: a GigE Vision camera is named by its IPv4 "
                         "address\n");
        }
        return status::failed;
    }
    // A GigE Vision camera that stops answering its heartbeat is gone; Aravis says so from
    // its own thread.
    lost_handler_ = g_signal_connect(arv_camera_get_device(camera_), "control-lost",
                                     G_CALLBACK(on_control_lost), &lost_);
    return 0;
}

bool GenicamCamera::camera_lost() {
    if (lost_.load()) return true;
    // A frame that did not come may mean a camera that is gone: one register read, which
    // goes to the camera itself, tells.
    ArvDevice* device = arv_camera_get_device(camera_);
    if (ARV_IS_GV_DEVICE(device)) {
        GSocketAddress* address = arv_gv_device_get_device_address(ARV_GV_DEVICE(device));
        if (!gvcp_camera_answers(address, 500)) lost_.store(true);
        return lost_.load();
    }
    guint32 value = 0;
    GError* error = nullptr;
    if (!arv_device_read_register(device, 0, &value, &error)) {
        g_clear_error(&error);
        lost_.store(true);
    }
    return lost_.load();
}

int GenicamCamera::check_link() {
    const int status = open();
    if (status != 0) {
        selected_ = false;
        initialised_ = false;
    }
    return status;
}

int GenicamCamera::refresh_camera_list() {
    return 0;
}

int GenicamCamera::select_camera(int index) {
    selected_ = index == 0 && camera_ != nullptr;
    return selected_ ? 0 : status::invalid_value;
}

int GenicamCamera::init_camera(int /*reset*/) {
    if (!selected_) return status::not_initialised;
    if (stream_ != nullptr) stop_acquisition();  // a stream left running
    GError* error = nullptr;
    arv_camera_get_payload(camera_, &error);
    if (report(error, "cannot read the camera")) return status::failed;
    const char* vendor = arv_camera_get_vendor_name(camera_, nullptr);
    const char* model = arv_camera_get_model_name(camera_, nullptr);
    const char* serial = arv_camera_get_device_serial_number(camera_, nullptr);
    description_.vendor = vendor != nullptr ? vendor : "";
    description_.model = model != nullptr ? model : "";
    description_.serial = serial != nullptr ? serial : "";
    note("camera %s %s, serial %s", vendor != nullptr ? vendor : "(unknown vendor)",
         model != nullptr ? model : "(unknown model)", serial != nullptr ? serial : "(none)");
    initialised_ = true;
    return 0;
}

int GenicamCamera::set_video_format(unsigned long format) {
    if (!initialised_) return status::not_initialised;
    return format == 0 ? 0 : status::unsupported;
}

int GenicamCamera::set_video_mode(unsigned long mode) {
    if (!initialised_) return status::not_initialised;
    if (mode != 6) return status::unsupported;
    GError* error = nullptr;
    // The deepest monochrome format the camera offers.
    guint count = 0;
    gint64* offered = arv_camera_dup_available_pixel_formats(camera_, &count, &error);
    if (report(error, "cannot read the pixel formats")) return status::failed;
    format_ = nullptr;
    for (const PixelFormat& candidate : MONO_FORMATS) {
        for (guint i = 0; i < count && format_ == nullptr; ++i) {
            if (static_cast<std::uint32_t>(offered[i]) == candidate.code) format_ = &candidate;
        }
        if (format_ != nullptr) break;
    }
    g_free(offered);
    if (format_ == nullptr) {
        std::fprintf(stderr, "camavg: genicam: the camera offers no monochrome pixel format\n");
        return status::unsupported;
    }
    arv_camera_set_pixel_format(camera_, format_->code, &error);
    if (report(error, "cannot set the pixel format")) return status::unsupported;
    arv_camera_set_region(camera_, 0, 0, IMAGE_WIDTH, IMAGE_HEIGHT, &error);
    if (report(error, "cannot set a 640 x 480 region")) return status::unsupported;
    gint x = -1, y = -1, width = 0, height = 0;
    arv_camera_get_region(camera_, &x, &y, &width, &height, &error);
    if (report(error, "cannot read the region")) return status::failed;
    if (x != 0 || y != 0 || width != IMAGE_WIDTH || height != IMAGE_HEIGHT ||
        arv_camera_get_pixel_format(camera_, nullptr) != format_->code) {
        std::fprintf(stderr, "camavg: genicam: the camera cannot deliver 640 x 480 %s\n",
                     format_->name);
        return status::unsupported;
    }
    // The true depth: the camera's dynamic range where it reports one, else the format's.
    bits_ = format_->bits;
    if (feature_available(camera_, "PixelDynamicRangeMax")) {
        const gint64 max = arv_camera_get_integer(camera_, "PixelDynamicRangeMax", &error);
        if (!report(error, "cannot read PixelDynamicRangeMax") && max > 0) {
            bits_ = std::min(bits_, bits_for(static_cast<std::uint64_t>(max)));
            note("pixel format %s, PixelDynamicRangeMax %lld: %d-bit samples", format_->name,
                 static_cast<long long>(max), bits_);
        }
    } else {
        note("pixel format %s: %d-bit samples", format_->name, bits_);
    }
    arv_camera_set_acquisition_mode(camera_, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
    return status_of(error, "cannot set continuous acquisition");
}

int GenicamCamera::set_video_frame_rate(unsigned long rate) {
    if (!initialised_) return status::not_initialised;
    if (rate != 4) return status::unsupported;
    GError* error = nullptr;
    if (!arv_camera_is_frame_rate_available(camera_, &error)) {
        report(error, "cannot read the frame rate");
        std::fprintf(stderr, "camavg: genicam: the camera has no frame rate control\n");
        return status::unsupported;
    }
    arv_camera_set_frame_rate(camera_, FRAME_RATE, &error);
    if (report(error, "cannot set 30 frames per second")) return status::unsupported;
    frame_rate_ = FRAME_RATE;
    return 0;
}

int GenicamCamera::set_one_push(Feature /*feature*/, int on) {
    // One-push automatics are never asked for; refuse rather than pretend.
    return on == 0 ? 0 : status::unsupported;
}

int GenicamCamera::set_on_off(Feature feature, int on) {
    if (camera_ == nullptr) return status::not_initialised;
    GError* error = nullptr;
    if (feature == Feature::trigger && on == 0) {
        arv_camera_clear_triggers(camera_, &error);
        return status_of(error, "cannot switch triggering off");
    }
    if (feature == Feature::auto_exposure && on == 0) return set_auto_mode(feature, 0);
    return 0;  // brightness off, gain and shutter on: a GenICam camera has no such switch
}

int GenicamCamera::set_auto_mode(Feature feature, int on) {
    if (camera_ == nullptr) return status::not_initialised;
    if (on != 0) return status::unsupported;
    GError* error = nullptr;
    switch (feature) {
        case Feature::brightness:
            if (arv_camera_is_black_level_auto_available(camera_, nullptr)) {
                arv_camera_set_string(camera_, "BlackLevelAuto", "Off", &error);
            }
            return status_of(error, "cannot switch automatic black level off");
        case Feature::auto_exposure:
        case Feature::shutter:
            if (arv_camera_is_exposure_auto_available(camera_, nullptr)) {
                arv_camera_set_exposure_time_auto(camera_, ARV_AUTO_OFF, &error);
            }
            return status_of(error, "cannot switch automatic exposure off");
        case Feature::gain:
            if (arv_camera_is_gain_auto_available(camera_, nullptr)) {
                arv_camera_set_gain_auto(camera_, ARV_AUTO_OFF, &error);
            }
            return status_of(error, "cannot switch automatic gain off");
        default:
            return 0;
    }
}

int GenicamCamera::set_abs_control(Feature /*feature*/, int /*on*/) {
    return 0;
}

int GenicamCamera::set_value_absolute(Feature feature, float value) {
    if (camera_ == nullptr) return status::not_initialised;
    if (feature != Feature::brightness) return status::unsupported;
    // Brightness is the black level, where the camera has one.
    if (!feature_available(camera_, "BlackLevel")) return 0;
    GError* error = nullptr;
    arv_camera_set_black_level(camera_, value, &error);
    return status_of(error, "cannot set the black level");
}

int GenicamCamera::set_value(Feature feature, std::uint16_t value, std::uint16_t /*value2*/) {
    if (camera_ == nullptr) return status::not_initialised;
    GError* error = nullptr;
    switch (feature) {
        case Feature::gain: {
            if (!arv_camera_is_gain_available(camera_, &error)) {
                report(error, "cannot read the gain");
                return value == 0 ? 0 : status::unsupported;
            }
            const double db = gain_to_db(value);
            double min = 0.0, max = 0.0;
            arv_camera_get_gain_bounds(camera_, &min, &max, &error);
            if (report(error, "cannot read the gain's range")) return status::failed;
            if (db < min || db > max) {
                std::fprintf(
                    stderr,
                    "camavg: genicam: gain %.10g is outside the camera's range %.10g ... %.10g\n",
                    db, min, max);
                return status::invalid_value;
            }
            arv_camera_set_gain(camera_, db, &error);
            if (report(error, "cannot set the gain")) return status::failed;
            const double used = arv_camera_get_gain(camera_, &error);
            if (report(error, "cannot read the gain back")) return status::failed;
            note("gain %g asked, the camera reports %g", db, used);
            description_.gain_db = used;
            return 0;
        }
        case Feature::shutter: {
            // A GenICam camera takes an exposure time: the register value's own time.
            const float ms = shutter_register_to_ms(value);
            if (std::isnan(ms)) {
                std::fprintf(stderr, "camavg: genicam: shutter value %u has no exposure time\n",
                             unsigned{value});
                return status::invalid_value;
            }
            // Every defined time is a whole number of microseconds; rounding drops the
            // single-precision noise of the conversion (1.15f ms is 1149.99998 us).
            const double us = std::round(static_cast<double>(ms) * 1000.0);
            double min = 0.0, max = 0.0;
            arv_camera_get_exposure_time_bounds(camera_, &min, &max, &error);
            if (report(error, "cannot read the exposure time's range")) return status::failed;
            if (!(us >= min && us <= max)) {
                std::fprintf(stderr,
                             "camavg: genicam: an exposure of %.0f us (shutter %u) is outside the "
                             "camera's range %.10g ... %.10g us\n",
                             us, unsigned{value}, min, max);
                return status::invalid_value;
            }
            arv_camera_set_exposure_time(camera_, us, &error);
            if (report(error, "cannot set the exposure time")) return status::failed;
            // The camera may round to its own step: the time it reports is the one it uses.
            const double used = arv_camera_get_exposure_time(camera_, &error);
            if (report(error, "cannot read the exposure time back")) return status::failed;
            if (used != us) {
                note("exposure %g us asked, the camera rounded it to %g us", us, used);
            } else {
                note("exposure %g us", used);
            }
            exposure_us_ = used;
            description_.exposure_us = used;
            return 0;
        }
        case Feature::auto_exposure:
            return 0;  // its value means nothing once it is off
        default:
            return status::unsupported;
    }
}

int GenicamCamera::set_trigger_mode(std::uint16_t mode, std::uint16_t /*parameter*/) {
    // Mode 0 is the plain exposure; with triggering off there is nothing else to set.
    return mode == 0 ? 0 : status::unsupported;
}

int GenicamCamera::start_acquisition() {
    if (!initialised_) return status::not_initialised;
    if (stream_ != nullptr) return 0;
    GError* error = nullptr;
    const guint payload = arv_camera_get_payload(camera_, &error);
    if (report(error, "cannot read the payload size")) return status::failed;
    stream_ = arv_camera_create_stream(camera_, nullptr, nullptr, &error);
    if (stream_ == nullptr) {
        report(error, "cannot open a stream");
        return status::failed;
    }
    if (ARV_IS_GV_STREAM(stream_)) {
        // Lost packets are asked for again; a frame that stays incomplete is dropped. The
        // receive buffer holds a few whole frames from the first one on: sized only as frames
        // arrive, it lost the first frames' packets (seen under wine).
        g_object_set(stream_, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_ALWAYS, "socket-buffer",
                     ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                     static_cast<gint>(4 * payload), nullptr);
    }
    const std::size_t bytes = settings_.buffer_bytes != 0 ? settings_.buffer_bytes : payload;
    for (int i = 0; i < settings_.stream_buffers; ++i) {
        arv_stream_push_buffer(stream_, arv_buffer_new_allocate(bytes));
    }
    arv_camera_start_acquisition(camera_, &error);
    if (report(error, "cannot start acquisition")) {
        close_stream();
        return status::failed;
    }
    return 0;
}

std::uint64_t GenicamCamera::frame_timeout_us() const {
    return static_cast<std::uint64_t>(exposure_us_ + 1e6 / frame_rate_ + 1e6);
}

int GenicamCamera::acquire_image() {
    if (stream_ == nullptr) return status::not_acquiring;
    if (current_ != nullptr) {
        arv_stream_push_buffer(stream_, current_);
        current_ = nullptr;
    }
    // Until the frame's deadline, in slices: a cancelled run or a lost camera ends the wait,
    // and a damaged frame is dropped while the wait goes on.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(frame_timeout_us());
    dropped_in_wait_ = 0;
    for (;;) {
        if (lost_.load()) return report_lost();
        if (wait_cancelled()) return FRAME_TIMEOUT;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            report_more_dropped();
            return camera_lost() ? report_lost() : FRAME_TIMEOUT;
        }
        const auto slice = static_cast<guint64>(std::min<long long>(left, WAIT_SLICE_MS * 1000));
        ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream_, slice);
        if (buffer == nullptr) continue;
        if (take_frame(buffer)) {
            report_more_dropped();
            return 0;
        }
    }
}

void GenicamCamera::report_more_dropped() {
    if (dropped_in_wait_ > 1) {
        std::fprintf(stderr, "camavg: genicam: %d more frames dropped while waiting for this one\n",
                     dropped_in_wait_ - 1);
    }
    dropped_in_wait_ = 0;
}

int GenicamCamera::report_lost() {
    std::fprintf(stderr, "camavg: genicam: the camera was lost (it no longer answers)\n");
    return status::failed;
}

bool GenicamCamera::take_frame(ArvBuffer* buffer) {
    const ArvBufferStatus status = arv_buffer_get_status(buffer);
    const auto id = static_cast<unsigned long long>(arv_buffer_get_frame_id(buffer));
    std::size_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(arv_buffer_get_data(buffer, &size));
    const char* problem = nullptr;
    if (status != ARV_BUFFER_STATUS_SUCCESS) {
        problem = buffer_problem(status);
    } else if (arv_buffer_get_image_width(buffer) != IMAGE_WIDTH ||
               arv_buffer_get_image_height(buffer) != IMAGE_HEIGHT) {
        problem = "it is not 640 x 480";
    } else if (format_ == nullptr || arv_buffer_get_image_pixel_format(buffer) != format_->code) {
        problem = "it has another pixel format";
    } else if (data == nullptr || size < packed_bytes(*format_, IMAGE_PIXELS)) {
        problem = "it is shorter than a frame";
    }
    if (problem != nullptr) {
        // The first in a wait is described; the rest are counted (a camera whose every frame
        // is damaged would otherwise write one line per frame).
        if (++dropped_in_wait_ == 1) {
            std::fprintf(stderr, "camavg: genicam: frame %llu dropped: %s\n", id, problem);
        }
        ++frames_dropped_;
        arv_stream_push_buffer(stream_, buffer);
        return false;
    }
    unpack_to_be16(*format_, data, IMAGE_PIXELS, frame_.data());
    note("frame %llu", id);  // which of the camera's frames was taken
    frame_id_ = id;
    current_ = buffer;
    return true;
}

void GenicamCamera::close_stream() {
    if (current_ != nullptr) {
        g_object_unref(current_);
        current_ = nullptr;
    }
    if (stream_ != nullptr) {
        // Closing a GigE Vision stream tells the camera so, which for a camera that is gone
        // means waiting for the message to time out: then the stream is left to the system.
        if (!lost_.load()) g_object_unref(stream_);
        stream_ = nullptr;
    }
}

int GenicamCamera::stop_acquisition() {
    if (stream_ == nullptr) return 0;
    // A camera that is gone cannot be told to stop; the stream is closed all the same.
    GError* error = nullptr;
    if (!lost_.load()) arv_camera_stop_acquisition(camera_, &error);
    const int status = status_of(error, "cannot stop acquisition");
    close_stream();
    return status;
}

}  // namespace genicam
