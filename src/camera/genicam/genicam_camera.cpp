#include "genicam_camera.h"

#include <arv.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "conversions.h"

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

OpenPlan plan_open(const std::string& id) {
    if (id.empty()) return {OpenPlan::By::discovery, true, false};
    if (is_numeric_address(id)) return {OpenPlan::By::address, false, false};
    return {OpenPlan::By::local_id, false, id.rfind("Fake", 0) == 0};
}

GenicamCamera::GenicamCamera(Settings settings) : settings_(std::move(settings)) {}

GenicamCamera::~GenicamCamera() {
    if (stream_ != nullptr) stop_acquisition();
    if (camera_ != nullptr) g_object_unref(camera_);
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
        return status::failed;
    }
    return 0;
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
    arv_camera_set_pixel_format(camera_, ARV_PIXEL_FORMAT_MONO_16, &error);
    if (report(error, "cannot set Mono16")) return status::unsupported;
    arv_camera_set_region(camera_, 0, 0, IMAGE_WIDTH, IMAGE_HEIGHT, &error);
    if (report(error, "cannot set a 640 x 480 region")) return status::unsupported;
    gint x = -1, y = -1, width = 0, height = 0;
    arv_camera_get_region(camera_, &x, &y, &width, &height, &error);
    if (report(error, "cannot read the region")) return status::failed;
    if (x != 0 || y != 0 || width != IMAGE_WIDTH || height != IMAGE_HEIGHT ||
        arv_camera_get_pixel_format(camera_, nullptr) != ARV_PIXEL_FORMAT_MONO_16) {
        std::fprintf(stderr, "camavg: genicam: the camera cannot deliver 640 x 480 Mono16\n");
        return status::unsupported;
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
            arv_camera_set_gain(camera_, gain_to_db(value), &error);
            return status_of(error, "cannot set the gain");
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
            arv_camera_set_exposure_time(camera_, us, &error);
            if (report(error, "cannot set the exposure time")) return status::failed;
            exposure_us_ = us;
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
    ArvBuffer* buffer = arv_stream_timeout_pop_buffer(stream_, frame_timeout_us());
    if (buffer == nullptr) return FRAME_TIMEOUT;

    const ArvBufferStatus status = arv_buffer_get_status(buffer);
    std::size_t size = 0;
    const auto* data = static_cast<const std::uint8_t*>(arv_buffer_get_data(buffer, &size));
    const bool good = status == ARV_BUFFER_STATUS_SUCCESS &&
                      arv_buffer_get_image_width(buffer) == IMAGE_WIDTH &&
                      arv_buffer_get_image_height(buffer) == IMAGE_HEIGHT &&
                      arv_buffer_get_image_pixel_format(buffer) == ARV_PIXEL_FORMAT_MONO_16 &&
                      data != nullptr && size >= FRAME_BYTES;
    if (!good) {
        std::fprintf(stderr, "camavg: genicam: frame %llu unusable (buffer status %d)\n",
                     static_cast<unsigned long long>(arv_buffer_get_frame_id(buffer)),
                     static_cast<int>(status));
        arv_stream_push_buffer(stream_, buffer);
        return status::failed;
    }
    // GenICam Mono16 is little-endian; frames are handed out most significant byte first.
    for (std::size_t k = 0; k < IMAGE_PIXELS; ++k) {
        frame_[2 * k] = data[2 * k + 1];
        frame_[2 * k + 1] = data[2 * k];
    }
    frame_id_ = arv_buffer_get_frame_id(buffer);
    current_ = buffer;
    return 0;
}

void GenicamCamera::close_stream() {
    if (current_ != nullptr) {
        g_object_unref(current_);
        current_ = nullptr;
    }
    if (stream_ != nullptr) {
        g_object_unref(stream_);
        stream_ = nullptr;
    }
}

int GenicamCamera::stop_acquisition() {
    if (stream_ == nullptr) return 0;
    GError* error = nullptr;
    arv_camera_stop_acquisition(camera_, &error);
    const int status = status_of(error, "cannot stop acquisition");
    close_stream();
    return status;
}

}  // namespace genicam
