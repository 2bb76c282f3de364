// GigE Vision and USB3 Vision (GenICam) cameras through Aravis.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "backend.h"
#include "image_plane.h"
#include "pixel_format.h"

typedef struct _ArvCamera ArvCamera;
typedef struct _ArvStream ArvStream;
typedef struct _ArvBuffer ArvBuffer;

namespace genicam {

struct Settings {
    // Empty: the first camera Aravis finds. Otherwise an Aravis device id or a numeric IP
    // address; "Fake_1" names Aravis's in-process fake camera.
    std::string device_id;
    int stream_buffers = 4;
    std::size_t buffer_bytes = 0;  // 0: the camera's payload
};

// An id that cannot name a camera: a host name (not looked up), an IPv6 address, or an
// IPv4 address that is no single device's (0.0.0.0, multicast, broadcast). False, with the
// reason, for those.
bool check_device_id(const std::string& id, std::string& problem);

// How a device id is opened, and which Aravis interfaces take part.
struct OpenPlan {
    enum class By { discovery, address, local_id } by;
    bool gige_interface;  // GigE Vision: discovery broadcasts on the network interfaces
    bool fake_interface;  // Aravis's in-process fake camera
};

// Empty: the first camera of a discovery (the fake camera not among them). A numeric
// address: that GigE Vision camera, without discovery. Anything else: a device on a local
// interface, with nothing sent on the network; the fake interface only for an id naming it.
OpenPlan plan_open(const std::string& id);

class GenicamCamera final : public CameraBackend {
  public:
    explicit GenicamCamera(Settings settings);
    ~GenicamCamera() override;
    GenicamCamera(const GenicamCamera&) = delete;
    GenicamCamera& operator=(const GenicamCamera&) = delete;

    int check_link() override;
    int refresh_camera_list() override;
    int select_camera(int index) override;
    int init_camera(int reset) override;
    int set_video_format(unsigned long format) override;
    int set_video_mode(unsigned long mode) override;
    int set_video_frame_rate(unsigned long rate) override;
    int set_one_push(Feature feature, int on) override;
    int set_on_off(Feature feature, int on) override;
    int set_auto_mode(Feature feature, int on) override;
    int set_abs_control(Feature feature, int on) override;
    int set_value_absolute(Feature feature, float value) override;
    int set_value(Feature feature, std::uint16_t value, std::uint16_t value2) override;
    int set_trigger_mode(std::uint16_t mode, std::uint16_t parameter) override;
    int start_acquisition() override;
    int acquire_image() override;
    const std::uint8_t* raw_data() override { return frame_.data(); }
    int bit_depth() const override { return bits_; }
    CameraDescription describe() const override { return description_; }
    int stop_acquisition() override;

    // For tests: the open camera (null before the link check) and the current frame's id.
    ArvCamera* arv_camera() const { return camera_; }
    std::uint64_t frame_id() const { return frame_id_; }
    // Frames that arrived damaged and were left out.
    std::uint64_t frames_dropped() const { return frames_dropped_; }

  private:
    int open();
    // True when the camera is gone: its control was lost, or it no longer answers.
    bool camera_lost();
    int report_lost();
    // Makes a complete frame of the buffer current; a damaged one is reported and requeued.
    bool take_frame(ArvBuffer* buffer);
    void report_more_dropped();
    void close_stream();
    // The wait for one frame: the exposure, a frame period and a second of margin.
    std::uint64_t frame_timeout_us() const;

    Settings settings_;
    ArvCamera* camera_ = nullptr;
    ArvStream* stream_ = nullptr;
    ArvBuffer* current_ = nullptr;
    bool selected_ = false;
    bool initialised_ = false;
    double exposure_us_ = 0.0;
    double frame_rate_ = 30.0;
    std::uint64_t frame_id_ = 0;
    std::uint64_t frames_dropped_ = 0;
    int dropped_in_wait_ = 0;
    const PixelFormat* format_ = nullptr;
    int bits_ = 16;
    CameraDescription description_;
    std::atomic<bool> lost_{false};
    unsigned long lost_handler_ = 0;
    raw_frame frame_{};
};

}  // namespace genicam
