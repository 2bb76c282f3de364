// GigE Vision and USB3 Vision (GenICam) cameras through Aravis.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend.h"
#include "backends.h"
#include "pixel_format.h"

typedef struct _ArvCamera ArvCamera;
typedef struct _ArvStream ArvStream;
typedef struct _ArvBuffer ArvBuffer;

namespace genicam {

struct Settings {
    // Empty: the first camera Aravis finds. Otherwise a numeric IPv4 address (that GigE Vision
    // camera, without discovery), or a camera's serial number, Aravis device id or physical
    // id, found by discovery; "Fake_1" names Aravis's in-process fake camera.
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
    enum class By { discovery, address, fake } by;
    bool gige_interface;  // GigE Vision: discovery broadcasts on the network interfaces
    bool fake_interface;  // Aravis's in-process fake camera
};

// Empty: the first camera of a discovery (the fake camera not among them). A numeric
// address: that GigE Vision camera, without discovery. An id naming the fake camera: that
// one, with nothing sent on the network. Any other id: the camera of that serial number,
// device id or physical id among those a discovery finds.
OpenPlan plan_open(const std::string& id);

// The table's factory (backends.h): the camera that `request.id` names, once check_device_id
// accepts it.
std::unique_ptr<CameraBackend> make_camera(const BackendRequest& request, std::string& error);

class GenicamCamera final : public CameraBackend {
  public:
    explicit GenicamCamera(Settings settings);
    ~GenicamCamera() override;
    GenicamCamera(const GenicamCamera&) = delete;
    GenicamCamera& operator=(const GenicamCamera&) = delete;

    int find() override;
    int list() override;
    int select(int index) override;
    int open() override;
    Configuration configure(const FormatRequest& request) override;
    int set_frame_rate(double frames_per_second) override;
    int disable_automatic(Automatic which) override;
    int set_black_level(double level) override;
    int set_exposure_us(double microseconds) override;
    int set_gain_db(double decibels) override;
    int set_trigger(bool on) override;
    std::optional<Range> exposure_range_us() const override;
    int start() override;
    int next_frame() override;
    FrameView frame() const override;
    int stop() override;
    AcquisitionStats stats() const override { return {frames_completed_, frames_dropped_}; }
    CameraDescription describe() const override { return description_; }

    // For tests: the open camera (null before find) and the current frame's id.
    ArvCamera* arv_camera() const { return camera_; }
    std::uint64_t frame_id() const { return frame_id_; }
    // Frames that arrived damaged and were left out.
    std::uint64_t frames_dropped() const { return frames_dropped_; }

  private:
    int connect();
    // The deepest monochrome format the camera offers, else its deepest raw Bayer one.
    const PixelFormat* choose_pixel_format(std::string& problem);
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
    bool opened_ = false;
    double exposure_us_ = 0.0;
    double frame_rate_ = 30.0;
    std::uint64_t frame_id_ = 0;
    std::uint64_t frames_completed_ = 0;
    std::uint64_t frames_dropped_ = 0;
    int dropped_in_wait_ = 0;
    const PixelFormat* format_ = nullptr;
    FrameFormat frame_format_;
    CameraDescription description_;
    std::atomic<bool> lost_{false};
    unsigned long lost_handler_ = 0;
    // The current frame's samples, in the buffer current_ or, once the stream is closed, in
    // kept_frame_, as the camera laid them out.
    const std::uint8_t* frame_data_ = nullptr;
    std::vector<std::uint8_t> kept_frame_;
};

}  // namespace genicam
