#include "genicam_camera.h"

#include <arv.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gvcp_probe.h"

namespace genicam {

namespace {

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

// GLib's and Aravis's own messages (warnings, criticals) as one prefixed line each on standard
// error, control bytes and line ends shown as spaces; debug output is dropped.
GLogWriterOutput log_line(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    if ((level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) != 0) return G_LOG_WRITER_HANDLED;
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize k = 0; k < count; ++k) {
        if (std::strcmp(fields[k].key, "GLIB_DOMAIN") == 0) {
            domain = static_cast<const char*>(fields[k].value);
        }
        if (std::strcmp(fields[k].key, "MESSAGE") == 0) {
            message = static_cast<const char*>(fields[k].value);
        }
    }
    std::string line = message != nullptr ? message : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    for (char& c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    if (domain != nullptr) {
        std::fprintf(stderr, "camavg: genicam: %s: %s\n", domain, line.c_str());
    } else {
        std::fprintf(stderr, "camavg: genicam: %s\n", line.c_str());
    }
    return G_LOG_WRITER_HANDLED;
}

void route_library_logs() {
    static const bool routed = [] {
        g_log_set_writer_func(log_line, nullptr, nullptr);
        return true;
    }();
    (void)routed;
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

std::unique_ptr<CameraBackend> make_camera(const BackendRequest& request, std::string& error) {
    std::string problem;
    if (!check_device_id(std::string(request.id), problem)) {
        error = "--camera genicam: " + problem;
        return nullptr;
    }
    return std::make_unique<GenicamCamera>(Settings{std::string(request.id)});
}

OpenPlan plan_open(const std::string& id) {
    if (is_numeric_address(id)) return {OpenPlan::By::address, false, false};
    if (id.rfind("Fake", 0) == 0) return {OpenPlan::By::fake, false, true};
    return {OpenPlan::By::discovery, true, false};
}

GenicamCamera::GenicamCamera(Settings settings) : settings_(std::move(settings)) {
    route_library_logs();
}

GenicamCamera::~GenicamCamera() {
    if (stream_ != nullptr) stop();
    if (camera_ != nullptr) {
        if (lost_handler_ != 0) {
            g_signal_handler_disconnect(arv_camera_get_device(camera_), lost_handler_);
        }
        // Releasing a GigE Vision camera that is gone waits for its goodbye to time out;
        // the process is about to end, so it is left to the system.
        if (!lost_.load()) g_object_unref(camera_);
    }
}

namespace {

// Whether a GigE Vision camera at this IPv4 address names a description that may be read
// (gvcp_probe.h); the reason on standard error when not.
bool description_acceptable(const std::string& address) {
    GInetAddress* ip = g_inet_address_new_from_string(address.c_str());
    if (ip == nullptr) return true;  // not a GigE Vision camera: a local interface's
    GSocketAddress* device = g_inet_socket_address_new(ip, 3956);
    std::string problem;
    const bool acceptable = genicam_xml_url_acceptable(device, problem);
    g_object_unref(device);
    g_object_unref(ip);
    if (!acceptable) std::fprintf(stderr, "camavg: genicam: %s\n", problem.c_str());
    return acceptable;
}

// The device id of the camera a discovery found that `id` names (its serial number, device
// id, physical id or address), or of the first one when id is empty, with its address (empty
// when it has none); nullptr with a message on standard error when there is none.
const char* discovered_camera(const std::string& id, std::string& address) {
    arv_update_device_list();
    const unsigned found = arv_get_n_devices();
    const auto text = [](const char* s) { return s != nullptr ? s : ""; };
    for (unsigned i = 0; i < found; ++i) {
        const bool named = id.empty() || id == text(arv_get_device_id(i)) ||
                           id == text(arv_get_device_serial_nbr(i)) ||
                           id == text(arv_get_device_physical_id(i)) ||
                           id == text(arv_get_device_address(i));
        if (!named) continue;
        std::fprintf(stderr,
                     "camavg: genicam: %u camera%s found; taking %s %s, serial %s (%s at %s)\n",
                     found, found == 1 ? "" : "s", text(arv_get_device_vendor(i)),
                     text(arv_get_device_model(i)), text(arv_get_device_serial_nbr(i)),
                     text(arv_get_device_id(i)), text(arv_get_device_address(i)));
        address = std::string(text(arv_get_device_protocol(i))) == "GigEVision"
                      ? text(arv_get_device_address(i))
                      : "";
        return arv_get_device_id(i);
    }
    if (found == 0) {
        std::fprintf(stderr, "camavg: genicam: no camera found\n");
    } else {
        std::fprintf(stderr,
                     "camavg: genicam: no camera has the serial number or id '%s'; found:\n",
                     id.c_str());
        for (unsigned i = 0; i < found; ++i) {
            std::fprintf(stderr, "camavg: genicam:   %s %s, serial %s (%s at %s)\n",
                         text(arv_get_device_vendor(i)), text(arv_get_device_model(i)),
                         text(arv_get_device_serial_nbr(i)), text(arv_get_device_id(i)),
                         text(arv_get_device_address(i)));
        }
    }
    return nullptr;
}

}  // namespace

int GenicamCamera::connect() {
    if (camera_ != nullptr) return 0;
    GError* error = nullptr;
    const std::string& id = settings_.device_id;
    const OpenPlan plan = plan_open(id);
    if (!plan.gige_interface) arv_disable_interface("GigEVision");
    if (plan.fake_interface) arv_enable_interface("Fake");
    if (plan.by == OpenPlan::By::discovery) {
        // The camera a discovery finds: this one discovery is what was asked for.
        std::string address;
        const char* device_id = discovered_camera(id, address);
        if (device_id == nullptr) return status::failed;
        if (!address.empty() && !description_acceptable(address)) return status::failed;
        camera_ = arv_camera_new(device_id, &error);
    } else if (plan.by == OpenPlan::By::address) {
        // Straight to that address, without discovery. The camera streams to the address
        // the device is opened with, so it must be the local address that routes to it:
        // with "any" the camera would be told to stream to 0.0.0.0.
        if (!description_acceptable(id)) return status::failed;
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
        // Aravis's fake camera lives in this process: nothing is sent on the network.
        camera_ = arv_camera_new(id.c_str(), &error);
    }
    if (camera_ == nullptr) {
        if (!report(error, "cannot open the camera")) {
            std::fprintf(stderr, "camavg: genicam: no camera found\n");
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

int GenicamCamera::find() {
    const int status = connect();
    if (status != 0) {
        selected_ = false;
        opened_ = false;
    }
    return status;
}

int GenicamCamera::list() {
    return camera_ != nullptr ? 0 : status::failed;
}

int GenicamCamera::select(int index) {
    selected_ = index == 0 && camera_ != nullptr;
    return selected_ ? 0 : status::invalid_value;
}

int GenicamCamera::open() {
    if (!selected_) return status::not_initialised;
    if (stream_ != nullptr) stop();  // a stream left running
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
    opened_ = true;
    return 0;
}

const PixelFormat* GenicamCamera::choose_pixel_format(std::string& problem) {
    GError* error = nullptr;
    guint count = 0;
    gint64* offered = arv_camera_dup_available_pixel_formats(camera_, &count, &error);
    if (error != nullptr) {
        problem = std::string("cannot read the pixel formats: ") + error->message;
        g_clear_error(&error);
        return nullptr;
    }
    const PixelFormat* chosen = nullptr;
    for (const PixelFormat& candidate : pixel_formats()) {
        for (guint i = 0; i < count && chosen == nullptr; ++i) {
            if (static_cast<std::uint32_t>(offered[i]) == candidate.code) chosen = &candidate;
        }
        if (chosen != nullptr) break;
    }
    g_free(offered);
    if (chosen == nullptr) problem = "the camera offers no monochrome or raw Bayer pixel format";
    return chosen;
}

Configuration GenicamCamera::configure(const FormatRequest& request) {
    Configuration c;
    if (!opened_) {
        c.status = status::not_initialised;
        return c;
    }
    const auto refuse = [&c](int status, std::string problem) {
        c.status = status;
        c.problem = std::move(problem);
        return c;
    };
    const auto failure = [&](GError*& error, const char* what) {
        std::string problem = std::string(what) + ": " + error->message;
        g_clear_error(&error);
        return refuse(status::failed, std::move(problem));
    };
    GError* error = nullptr;
    frame_format_ = FrameFormat{};

    // Binning first: it decides how large a frame may be. Binning an earlier program left is
    // reset to the run's.
    const int b = request.binning;
    Binning binning;
    if (arv_camera_is_binning_available(camera_, nullptr)) {
        arv_camera_set_binning(camera_, b, b, &error);
        if (error != nullptr) return failure(error, "cannot set the binning");
        arv_camera_get_binning(camera_, &binning.horizontal, &binning.vertical, &error);
        if (error != nullptr) return failure(error, "cannot read the binning back");
        if (binning.horizontal != b || binning.vertical != b) {
            return refuse(status::invalid_value, "the camera took binning " +
                                                     std::to_string(binning.horizontal) + " x " +
                                                     std::to_string(binning.vertical) + " for " +
                                                     std::to_string(b) + " x " + std::to_string(b));
        }
    } else if (b != 1) {
        return refuse(status::invalid_value, "the camera has no binning");
    }

    std::string problem;
    format_ = choose_pixel_format(problem);
    if (format_ == nullptr) return refuse(status::unsupported, problem);
    arv_camera_set_pixel_format(camera_, format_->code, &error);
    if (error != nullptr) return failure(error, "cannot set the pixel format");

    // The limits with the offsets at 0, where the whole sensor is open to the width.
    for (const char* offset : {"OffsetX", "OffsetY"}) {
        if (feature_available(camera_, offset)) {
            arv_camera_set_integer(camera_, offset, 0, &error);
            if (error != nullptr) return failure(error, "cannot set the offsets to 0");
        }
    }
    RegionLimits limits;
    arv_camera_get_width_bounds(camera_, &limits.width_min, &limits.width_max, &error);
    if (error == nullptr) {
        arv_camera_get_height_bounds(camera_, &limits.height_min, &limits.height_max, &error);
    }
    if (error != nullptr) return failure(error, "cannot read the frame size's range");
    const auto increment = [this](gint (*get)(ArvCamera*, GError**)) {
        GError* e = nullptr;
        const gint step = get(camera_, &e);
        g_clear_error(&e);
        return step > 0 ? step : 1;
    };
    limits.width_step = increment(arv_camera_get_width_increment);
    limits.height_step = increment(arv_camera_get_height_increment);
    limits.offset_x_step = increment(arv_camera_get_x_offset_increment);
    limits.offset_y_step = increment(arv_camera_get_y_offset_increment);
    const RegionChoice choice = choose_region(request.region, limits);
    if (choice.validity == RegionChoice::Validity::invalid) {
        return refuse(status::invalid_value, choice.problem);
    }
    const Region& want = choice.region;
    // The size before the place: a camera takes an offset only where the frame still fits.
    arv_camera_set_integer(camera_, "Width", want.width, &error);
    if (error == nullptr) arv_camera_set_integer(camera_, "Height", want.height, &error);
    if (error == nullptr && want.offset_x != 0) {
        arv_camera_set_integer(camera_, "OffsetX", want.offset_x, &error);
    }
    if (error == nullptr && want.offset_y != 0) {
        arv_camera_set_integer(camera_, "OffsetY", want.offset_y, &error);
    }
    if (error != nullptr) return failure(error, "cannot set the region");
    Region got;
    arv_camera_get_region(camera_, &got.offset_x, &got.offset_y, &got.width, &got.height, &error);
    if (error != nullptr) return failure(error, "cannot read the region back");
    if (got != want) {
        return refuse(status::invalid_value, "the camera took the region " + describe_region(got) +
                                                 " for " + describe_region(want));
    }
    if (arv_camera_get_pixel_format(camera_, nullptr) != format_->code) {
        return refuse(status::unsupported,
                      std::string("the camera did not keep the pixel format ") + format_->name);
    }
    gint sensor_width = 0, sensor_height = 0;
    arv_camera_get_sensor_size(camera_, &sensor_width, &sensor_height, nullptr);
    note("region %s of the sensor's %d x %d, binning %d x %d", describe_region(got).c_str(),
         sensor_width, sensor_height, b, b);

    // The true depth: the camera's dynamic range where it reports one, else the format's.
    int bits = format_->bits;
    if (feature_available(camera_, "PixelDynamicRangeMax")) {
        const gint64 max = arv_camera_get_integer(camera_, "PixelDynamicRangeMax", &error);
        if (!report(error, "cannot read PixelDynamicRangeMax") && max > 0) {
            bits = std::min(bits, bits_for(static_cast<std::uint64_t>(max)));
            note("pixel format %s, PixelDynamicRangeMax %lld: %d-bit samples", format_->name,
                 static_cast<long long>(max), bits);
        }
    } else {
        note("pixel format %s: %d-bit samples", format_->name, bits);
    }
    arv_camera_set_acquisition_mode(camera_, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
    if (error != nullptr) return failure(error, "cannot set continuous acquisition");

    frame_format_ = FrameFormat{Geometry{got, Binning{b, b}}, format_, bits, format_->cfa};
    frame_data_ = nullptr;
    description_.format = frame_format_;
    c.format = frame_format_;
    c.adjustments = choice.adjustments;
    return c;
}

int GenicamCamera::set_frame_rate(double frames_per_second) {
    if (!opened_) return status::not_initialised;
    GError* error = nullptr;
    if (!arv_camera_is_frame_rate_available(camera_, &error)) {
        report(error, "cannot read the frame rate");
        std::fprintf(stderr, "camavg: genicam: the camera has no frame rate control\n");
        return status::unsupported;
    }
    arv_camera_set_frame_rate(camera_, frames_per_second, &error);
    if (report(error, "cannot set the frame rate")) return status::unsupported;
    frame_rate_ = frames_per_second;
    return 0;
}

int GenicamCamera::disable_automatic(Automatic which) {
    if (!opened_) return status::not_initialised;
    GError* error = nullptr;
    switch (which) {
        case Automatic::black_level:
            if (arv_camera_is_black_level_auto_available(camera_, nullptr)) {
                arv_camera_set_string(camera_, "BlackLevelAuto", "Off", &error);
            }
            return status_of(error, "cannot switch automatic black level off");
        case Automatic::exposure:
            if (arv_camera_is_exposure_auto_available(camera_, nullptr)) {
                arv_camera_set_exposure_time_auto(camera_, ARV_AUTO_OFF, &error);
            }
            return status_of(error, "cannot switch automatic exposure off");
        case Automatic::gain:
            if (arv_camera_is_gain_auto_available(camera_, nullptr)) {
                arv_camera_set_gain_auto(camera_, ARV_AUTO_OFF, &error);
            }
            return status_of(error, "cannot switch automatic gain off");
    }
    return status::unsupported;
}

int GenicamCamera::set_black_level(double level) {
    if (!opened_) return status::not_initialised;
    // Brightness is the black level, where the camera has one.
    if (!feature_available(camera_, "BlackLevel")) return 0;
    GError* error = nullptr;
    arv_camera_set_black_level(camera_, level, &error);
    return status_of(error, "cannot set the black level");
}

int GenicamCamera::set_gain_db(double db) {
    if (!opened_) return status::not_initialised;
    GError* error = nullptr;
    if (!arv_camera_is_gain_available(camera_, &error)) {
        report(error, "cannot read the gain");
        return db == 0 ? 0 : status::unsupported;
    }
    double min = 0.0, max = 0.0;
    arv_camera_get_gain_bounds(camera_, &min, &max, &error);
    if (report(error, "cannot read the gain's range")) return status::failed;
    if (db < min || db > max) {
        std::fprintf(stderr,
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

std::optional<Range> GenicamCamera::exposure_range_us() const {
    if (camera_ == nullptr) return std::nullopt;
    GError* error = nullptr;
    Range range;
    arv_camera_get_exposure_time_bounds(camera_, &range.min, &range.max, &error);
    if (error != nullptr) {
        g_clear_error(&error);
        return std::nullopt;
    }
    return range;
}

int GenicamCamera::set_exposure_us(double us) {
    if (!opened_) return status::not_initialised;
    GError* error = nullptr;
    double min = 0.0, max = 0.0;
    arv_camera_get_exposure_time_bounds(camera_, &min, &max, &error);
    if (report(error, "cannot read the exposure time's range")) return status::failed;
    if (!(us >= min && us <= max)) {
        std::fprintf(stderr,
                     "camavg: genicam: an exposure of %.10g us is outside the camera's range "
                     "%.10g ... %.10g us\n",
                     us, min, max);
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

int GenicamCamera::set_trigger(bool on) {
    if (!opened_) return status::not_initialised;
    if (on) return status::unsupported;
    GError* error = nullptr;
    arv_camera_clear_triggers(camera_, &error);
    return status_of(error, "cannot switch triggering off");
}

int GenicamCamera::start() {
    if (!opened_ || format_ == nullptr) return status::not_initialised;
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
                     static_cast<gint>(std::min<guint64>(4ull * payload, G_MAXINT)), nullptr);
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

int GenicamCamera::next_frame() {
    if (stream_ == nullptr) return status::not_acquiring;
    if (current_ != nullptr) {
        arv_stream_push_buffer(stream_, current_);
        current_ = nullptr;
        frame_data_ = nullptr;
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
    } else if (arv_buffer_get_image_width(buffer) != frame_format_.width() ||
               arv_buffer_get_image_height(buffer) != frame_format_.height()) {
        problem = "it is not of the configured size";
    } else if (format_ == nullptr || arv_buffer_get_image_pixel_format(buffer) != format_->code) {
        problem = "it has another pixel format";
    } else if (data == nullptr || size < packed_bytes(*format_, frame_format_.pixels())) {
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
    // Handed out as it is: the sinks read every layout straight from the camera's buffer.
    frame_data_ = data;
    note("frame %llu", id);  // which of the camera's frames was taken
    frame_id_ = id;
    current_ = buffer;
    ++frames_completed_;
    return true;
}

FrameView GenicamCamera::frame() const {
    return FrameView{frame_data_, frame_format_.width(), frame_format_.height(), format_};
}

void GenicamCamera::close_stream() {
    if (current_ != nullptr) {
        // The last frame stays readable after the stream is gone.
        kept_frame_.assign(frame_data_,
                           frame_data_ + packed_bytes(*format_, frame_format_.pixels()));
        frame_data_ = kept_frame_.data();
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

int GenicamCamera::stop() {
    if (stream_ == nullptr) return 0;
    // A camera that is gone cannot be told to stop; the stream is closed all the same.
    GError* error = nullptr;
    if (!lost_.load()) arv_camera_stop_acquisition(camera_, &error);
    const int status = status_of(error, "cannot stop acquisition");
    close_stream();
    return status;
}

}  // namespace genicam
