#include "live_hub.h"

#include <pthread.h>

#include <algorithm>

namespace {

// Snapshots are made while a page has asked for frames or figures this recently.
constexpr std::int64_t VIEWER_LINGER_NS = 3'000'000'000;
// Snapshots a slow page may still hold, besides the one published.
constexpr std::size_t SNAPSHOTS_MAX = 6;
constexpr std::size_t REPLIES_KEPT = 32;

}  // namespace

std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LiveHub::LiveHub() = default;

LiveHub::~LiveHub() {
    stop();
}

void LiveHub::start() {
    if (!publisher_.joinable()) publisher_ = std::thread([this] { publish_loop(); });
}

void LiveHub::stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    frames_.wake();
    if (publisher_.joinable()) publisher_.join();
}

LiveStatus LiveHub::status(std::uint64_t* version) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (version != nullptr) *version = status_version_;
    return status_;
}

std::shared_ptr<const LiveSnapshot> LiveHub::snapshot() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

std::shared_ptr<const LiveSnapshot> LiveHub::wait_snapshot(std::uint64_t sequence,
                                                           std::chrono::milliseconds wait,
                                                           std::uint64_t status_version) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, wait, [&] {
        return stopping_ || (published_ && published_->stamp.sequence > sequence) ||
               (status_version != UINT64_MAX && status_version_ != status_version);
    });
    return published_;
}

void LiveHub::viewer_seen() {
    viewer_seen_ns_.store(steady_ns(), std::memory_order_relaxed);
}

std::uint64_t LiveHub::post(LiveRequest request) {
    std::uint64_t id = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || requests_.size() >= LIVE_REQUESTS_MAX) return 0;
        id = next_id_++;
        request.posted_ns = steady_ns();
        requests_.emplace_back(id, std::move(request));
        attention_.store(true);
    }
    return id;
}

bool LiveHub::wait_reply(std::uint64_t id, std::chrono::milliseconds wait, LiveReply& reply) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto found = [&] {
        return std::find_if(replies_.begin(), replies_.end(),
                            [id](const auto& r) { return r.first == id; });
    };
    if (!changed_.wait_for(lock, wait, [&] { return stopping_ || found() != replies_.end(); }))
        return false;
    const auto at = found();
    if (at == replies_.end()) return false;
    reply = std::move(at->second);
    replies_.erase(at);
    return true;
}

bool LiveHub::next_request(std::uint64_t& id, LiveRequest& request) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (requests_.empty()) {
        attention_.store(false);
        return false;
    }
    id = requests_.front().first;
    request = std::move(requests_.front().second);
    requests_.pop_front();
    attention_.store(!requests_.empty());
    return true;
}

void LiveHub::reply(std::uint64_t id, LiveReply reply) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        replies_.emplace_back(id, std::move(reply));
        while (replies_.size() > REPLIES_KEPT) replies_.pop_front();
    }
    changed_.notify_all();
}

void LiveHub::publish_loop() {
    using namespace std::chrono;
#ifdef __linux__
    pthread_setname_np(pthread_self(), "camavg-frames");
#endif
    constexpr std::int64_t PERIOD_NS = 1'000'000'000 / LIVE_PUBLISH_HZ;
    std::uint64_t seen = 0;
    std::int64_t last_publish_ns = 0;
    std::uint64_t rate_sequence = 0;
    std::uint64_t rate_acquisition = 0;
    std::int64_t rate_ns = 0;
    double fps = 0.0;
    while (!stopping_) {
        const std::int64_t since = steady_ns() - last_publish_ns;
        if (since < PERIOD_NS) std::this_thread::sleep_for(nanoseconds(PERIOD_NS - since));
        if (!frames_.take(seen, milliseconds(200))) continue;
        const FrameStamp stamp = frames_.stamp();
        const FrameShape shape = frames_.shape();
        seen = stamp.sequence;
        // The camera's rate from its own stamps, over about a second.
        // (Not across a pause, such as an average's: from a restart on.)
        if (rate_ns == 0 || stamp.acquisition != rate_acquisition) {
            rate_acquisition = stamp.acquisition;
            rate_sequence = stamp.sequence;
            rate_ns = stamp.taken_ns;
        } else if (stamp.taken_ns - rate_ns >= 500'000'000) {
            fps = static_cast<double>(stamp.sequence - rate_sequence) * 1e9 /
                  static_cast<double>(stamp.taken_ns - rate_ns);
            rate_sequence = stamp.sequence;
            rate_ns = stamp.taken_ns;
        }
        if (steady_ns() - viewer_seen_ns_.load(std::memory_order_relaxed) > VIEWER_LINGER_NS) {
            frames_.release();
            continue;
        }
        // A snapshot that no page holds any more, else a new one.
        std::shared_ptr<LiveSnapshot> target;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& s : pool_) {
                if (s != published_ && s.use_count() == 1) {
                    target = s;
                    break;
                }
            }
            if (!target && pool_.size() < SNAPSHOTS_MAX) {
                target = std::make_shared<LiveSnapshot>();
                pool_.push_back(target);
            }
        }
        if (!target) {
            frames_.release();
            continue;
        }
        const std::size_t pixels = shape.bytes() / 2;
        if (target->samples.size() != pixels) target->samples.assign(pixels, 0);
        analyse_frame(frames_.data(), pixels, shape.bits, target->samples.data(), target->histogram,
                      target->figures);
        frames_.release();
        target->shape = shape;
        target->stamp = stamp;
        target->camera_fps = fps;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            published_ = target;
        }
        changed_.notify_all();
        last_publish_ns = steady_ns();
    }
    frames_.release();
}
