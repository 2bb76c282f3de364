// What the live view's threads share: the camera thread's newest frame and state, the
// snapshot of the newest frame that the pages are sent (analysed on a thread of its own, at
// most at a display's rate and only while a page watches), and the requests from the pages
// to the camera thread, which alone calls the camera.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "live_frames.h"
#include "measurement_file.h"

// The newest frame as the pages get it.
struct LiveSnapshot {
    FrameShape shape;
    FrameStamp stamp;
    std::vector<std::uint16_t> samples;  // host order
    Histogram histogram;
    FrameFigures figures;
    double camera_fps = 0.0;  // frames per second the camera delivers, over the last second
};

struct AverageFile {
    std::string kind;  // "image", "noise" or "saturation"
    std::string name;  // in the output folder
    std::string path;
    std::uintmax_t bytes = 0;
};

struct AverageRecord {
    int id = 0;
    int frames = 0;
    std::string command;  // the plain run that stores the same files
    std::vector<AverageFile> files;
};

// The camera thread's state, as the pages show it.
struct LiveStatus {
    std::string phase = "starting";  // starting, live, averaging, waiting, stopped
    std::string message;             // the latest problem or note; empty for none
    std::string camera;              // --camera
    CameraDescription description;
    bool simulated = false;
    FrameShape shape;
    Geometry geometry;
    std::string exposure_asked;         // as the page or the command line gave it
    std::string exposure_refused;       // why the latest exposure asked for was refused, if it was
    std::optional<double> exposure_us;  // what the camera reports
    std::optional<Range> exposure_range_us;
    std::string gain_asked;
    std::string gain_refused;
    std::optional<double> gain_db;
    bool averages_enabled = false;  // an output folder was given
    int average_running = 0;        // its id while one runs
    int average_done = 0;
    int average_frames = 0;
    std::string average_outcome;  // of the latest average
    std::vector<AverageRecord> averages;
};

// The files one average stores.
struct AverageRequest {
    int frames = 16;
    FileFormat image = FileFormat::png;
    std::optional<FileFormat> noise;
    std::optional<FileFormat> saturation;
};

struct LiveRequest {
    enum class Kind { exposure, gain, average };
    Kind kind = Kind::exposure;
    double value = 0.0;  // µs or dB
    std::string text;    // as the page gave it
    AverageRequest average;
    std::int64_t posted_ns = 0;  // when the page asked (steady_ns)
};

struct LiveReply {
    int http_status = 200;
    std::string json;
};

inline constexpr int LIVE_REQUESTS_MAX = 8;  // waiting for the camera thread at once
inline constexpr int LIVE_PUBLISH_HZ = 60;   // snapshots per second at most

class LiveHub {
  public:
    LiveHub();
    ~LiveHub();
    LiveHub(const LiveHub&) = delete;
    LiveHub& operator=(const LiveHub&) = delete;

    // The publisher's thread, from the first page on.
    void start();
    // Ends every wait, for shutting down; the publisher is joined.
    void stop();
    bool stopping() const { return stopping_.load(); }

    NewestFrame& frames() { return frames_; }

    // --- state ---
    template <typename Change>
    void update_status(Change&& change) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            change(status_);
            ++status_version_;
        }
        changed_.notify_all();
    }
    LiveStatus status(std::uint64_t* version = nullptr) const;

    // --- snapshots ---
    std::shared_ptr<const LiveSnapshot> snapshot() const;
    // Waits up to `wait` for a snapshot newer than `sequence` (or new state when
    // status_version is given); the newest snapshot, which may be no newer.
    std::shared_ptr<const LiveSnapshot> wait_snapshot(std::uint64_t sequence,
                                                      std::chrono::milliseconds wait,
                                                      std::uint64_t status_version = UINT64_MAX);
    // A page asked for frames or figures: snapshots are made for a while.
    void viewer_seen();

    // The camera thread's hand-over of each frame to the slot (a copy and a swap): how long
    // it took, for the figures of the camera loop's own cost.
    void handover_took(std::int64_t ns) {
        handovers_.fetch_add(1, std::memory_order_relaxed);
        handover_ns_.fetch_add(ns, std::memory_order_relaxed);
        if (ns > handover_max_ns_.load(std::memory_order_relaxed))
            handover_max_ns_.store(ns, std::memory_order_relaxed);
    }
    struct Handovers {
        std::uint64_t count;
        std::int64_t total_ns;
        std::int64_t max_ns;
    };
    Handovers handovers() const {
        return {handovers_.load(), handover_ns_.load(), handover_max_ns_.load()};
    }

    // --- requests to the camera thread ---
    // 0 when too many wait already (or the view stops).
    std::uint64_t post(LiveRequest request);
    // The reply to a posted request, within `wait`; false when none came.
    bool wait_reply(std::uint64_t id, std::chrono::milliseconds wait, LiveReply& reply);
    // The camera thread: whether requests wait, the next one, and its reply.
    bool attention() const { return attention_.load(std::memory_order_relaxed); }
    const std::atomic<bool>& attention_flag() const { return attention_; }
    bool next_request(std::uint64_t& id, LiveRequest& request);
    void reply(std::uint64_t id, LiveReply reply);

  private:
    void publish_loop();

    mutable std::mutex mutex_;
    std::condition_variable changed_;  // state, snapshots or replies
    LiveStatus status_;
    std::uint64_t status_version_ = 1;
    std::shared_ptr<LiveSnapshot> published_;
    std::vector<std::shared_ptr<LiveSnapshot>> pool_;
    std::deque<std::pair<std::uint64_t, LiveRequest>> requests_;
    std::deque<std::pair<std::uint64_t, LiveReply>> replies_;
    std::uint64_t next_id_ = 1;
    std::atomic<bool> attention_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> viewer_seen_ns_{0};
    std::atomic<std::uint64_t> handovers_{0};
    std::atomic<std::int64_t> handover_ns_{0};
    std::atomic<std::int64_t> handover_max_ns_{0};

    NewestFrame frames_;
    std::thread publisher_;
};

// The steady clock in nanoseconds.
std::int64_t steady_ns();
