#include "live_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "live_camera.h"
#include "live_json.h"
#include "live_page.h"
#include "options.h"

namespace {

using httplib::Request;
using httplib::Response;

constexpr int READ_TIMEOUT_MS = 5000;
constexpr int WRITE_TIMEOUT_MS = 5000;
constexpr int KEEP_ALIVE_MS = 5000;
constexpr int KEEP_ALIVE_REQUESTS = 100000;
constexpr int WAIT_SLICE_MS = 100;  // how soon a wait sees the server stop
constexpr std::size_t POST_BYTES_MAX = 4096;
constexpr auto FRAME_WAIT = std::chrono::milliseconds(1000);
constexpr auto REPLY_WAIT = std::chrono::seconds(10);
constexpr std::uint32_t FRAME_MAGIC = 0x464D4143;  // "CAMF", little-endian
constexpr std::uint32_t FRAME_HEADER_BYTES = 80;

void name_thread(const char* name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

// --- the connections ------------------------------------------------------------------

// A worker's socket: reads bounded per request, every wait bounded and cut short when the
// server stops, writes that never raise SIGPIPE.
class BoundedStream final : public httplib::Stream {
  public:
    BoundedStream(int fd, const LiveHub& hub) : fd_(fd), hub_(hub) {}

    void begin_request() { budget_ = LIVE_REQUEST_BYTES; }
    bool wait_request(int ms) const { return have_ < got_ || wait(POLLIN, ms); }

    bool is_readable() const override { return have_ < got_ || wait(POLLIN, READ_TIMEOUT_MS); }
    bool is_writable() const override { return wait(POLLOUT, WRITE_TIMEOUT_MS); }

    ssize_t read(char* ptr, size_t size) override {
        if (budget_ == 0) return -1;  // the request is too large: the connection ends
        if (have_ == got_) {
            if (!wait(POLLIN, READ_TIMEOUT_MS)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            have_ = 0;
            got_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min({size, got_ - have_, budget_});
        std::memcpy(ptr, buffer_ + have_, n);
        have_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!wait(POLLOUT, WRITE_TIMEOUT_MS)) return -1;
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    bool wait(short events, int ms) const {
        for (int left = ms; left > 0 && !hub_.stopping(); left -= WAIT_SLICE_MS) {
            pollfd p{fd_, events, 0};
            const int n = ::poll(&p, 1, std::min(left, WAIT_SLICE_MS));
            if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (n < 0 && errno != EINTR) return false;
        }
        return false;
    }

    template <typename Name>
    void address(Name name, std::string& ip, int& port) const {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        ip.clear();
        port = 0;
        if (name(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return;
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int fd_;
    const LiveHub& hub_;
    char buffer_[4096];
    std::size_t have_ = 0;
    std::size_t got_ = 0;
    std::size_t budget_ = LIVE_REQUEST_BYTES;
};

// The workers: a fixed number, and a bounded queue of accepted connections. When it is full
// the accepting thread waits, so further clients wait in the kernel's backlog instead of
// costing memory here.
class BoundedPool final : public httplib::TaskQueue {
  public:
    explicit BoundedPool(const LiveHub& hub) : hub_(hub) {
        for (int k = 0; k < LIVE_WORKERS; ++k) {
            threads_.emplace_back([this] { work(); });
        }
    }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        while (jobs_.size() >= static_cast<std::size_t>(LIVE_QUEUED_CONNECTIONS) && !shutdown_ &&
               !hub_.stopping()) {
            room_.wait_for(lock, std::chrono::milliseconds(WAIT_SLICE_MS));
        }
        // Even when stopping: the job closes its socket (at once, the server being stopped).
        jobs_.push_back(std::move(fn));
        lock.unlock();
        ready_.notify_one();
    }

    void shutdown() override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_) t.join();
    }

  private:
    void work() {
        name_thread("camavg-http");
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            try {
                fn();
            } catch (...) {
                // A request that failed (out of memory) ends its connection, not the worker.
            }
        }
    }

    const LiveHub& hub_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool shutdown_ = false;
};

class LiveHttpServer final : public httplib::Server {
  public:
    explicit LiveHttpServer(const LiveHub& hub) : hub_(hub) {}

  private:
    bool process_and_close_socket(socket_t sock) override {
        const int on = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        BoundedStream stream(sock, hub_);
        bool ok = false;
        for (int left = KEEP_ALIVE_REQUESTS; left > 0 && !hub_.stopping(); --left) {
            if (!stream.wait_request(left == KEEP_ALIVE_REQUESTS ? READ_TIMEOUT_MS : KEEP_ALIVE_MS))
                break;
            stream.begin_request();
            bool closed = false;
            ok = process_request(stream, left == 1 || hub_.stopping(), closed, nullptr);
            if (!ok || closed) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    const LiveHub& hub_;
};

// --- answers --------------------------------------------------------------------------

std::string status_json(const LiveStatus& s) {
    std::string j = "{\"phase\":" + json_text(s.phase) + ",\"message\":" + json_text(s.message);
    j += ",\"camera\":" + json_text(s.camera) + ",\"vendor\":" + json_text(s.description.vendor) +
         ",\"model\":" + json_text(s.description.model) +
         ",\"serial\":" + json_text(s.description.serial) +
         ",\"simulated\":" + (s.simulated ? "true" : "false");
    j += ",\"width\":" + std::to_string(s.shape.width) +
         ",\"height\":" + std::to_string(s.shape.height) +
         ",\"bits\":" + std::to_string(s.shape.bits) +
         ",\"offset_x\":" + std::to_string(s.geometry.region.offset_x) +
         ",\"offset_y\":" + std::to_string(s.geometry.region.offset_y) +
         ",\"binning\":" + std::to_string(s.geometry.binning.horizontal);
    j += ",\"exposure\":{\"asked\":" + json_text(s.exposure_asked) +
         ",\"us\":" + json_optional(s.exposure_us) +
         ",\"refused\":" + json_text(s.exposure_refused) + ",\"min_us\":" +
         json_optional(s.exposure_range_us ? std::optional(s.exposure_range_us->min)
                                           : std::nullopt) +
         ",\"max_us\":" +
         json_optional(s.exposure_range_us ? std::optional(s.exposure_range_us->max)
                                           : std::nullopt) +
         "}";
    j += ",\"gain\":{\"asked\":" + json_text(s.gain_asked) + ",\"db\":" + json_optional(s.gain_db) +
         ",\"refused\":" + json_text(s.gain_refused) + "}";
    j += ",\"averages\":{\"enabled\":" + std::string(s.averages_enabled ? "true" : "false") +
         ",\"running\":" + std::to_string(s.average_running) +
         ",\"done\":" + std::to_string(s.average_done) +
         ",\"frames\":" + std::to_string(s.average_frames) +
         ",\"outcome\":" + json_text(s.average_outcome) + ",\"runs\":[";
    for (std::size_t k = 0; k < s.averages.size(); ++k) {
        const AverageRecord& r = s.averages[k];
        if (k > 0) j += ',';
        j += "{\"id\":" + std::to_string(r.id) + ",\"frames\":" + std::to_string(r.frames) +
             ",\"command\":" + json_text(r.command) + ",\"files\":[";
        for (std::size_t f = 0; f < r.files.size(); ++f) {
            if (f > 0) j += ',';
            j += "{\"kind\":" + json_text(r.files[f].kind) +
                 ",\"name\":" + json_text(r.files[f].name) +
                 ",\"bytes\":" + std::to_string(r.files[f].bytes) + ",\"url\":" +
                 json_text("/average/" + std::to_string(r.id) + "/" + r.files[f].kind) + "}";
        }
        j += "]}";
    }
    return j + "]}}";
}

std::string figures_json(const LiveSnapshot& s) {
    return "{\"sequence\":" + std::to_string(s.stamp.sequence) +
           ",\"mean\":" + json_number(s.figures.mean) +
           ",\"maximum\":" + std::to_string(s.figures.maximum) +
           ",\"saturated\":" + std::to_string(s.figures.saturated) +
           ",\"pixels\":" + std::to_string(s.samples.size()) +
           ",\"full_scale\":" + std::to_string((1u << s.shape.bits) - 1) +
           ",\"fps\":" + json_number(s.camera_fps) +
           ",\"dropped\":" + std::to_string(s.stamp.dropped) +
           ",\"timed_out\":" + std::to_string(s.stamp.timed_out) + "}";
}

void put_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

void put_f64(std::string& out, std::size_t at, double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) out[at + k] = static_cast<char>((bits >> (8 * k)) & 0xFF);
}

// The frame as the page draws it: the header, the whole frame's histogram, and the crop's
// samples as little-endian 16-bit words.
std::string frame_body(const LiveSnapshot& s, const FrameCrop& crop) {
    const std::size_t bins = s.histogram.counts.size();
    std::string out(FRAME_HEADER_BYTES + 4 * bins + 2 * crop.out_pixels(), '\0');
    const std::uint32_t words[] = {
        FRAME_MAGIC,
        FRAME_HEADER_BYTES,
        static_cast<std::uint32_t>(s.stamp.sequence),
        static_cast<std::uint32_t>(s.stamp.sequence >> 32),
        static_cast<std::uint32_t>(s.shape.width),
        static_cast<std::uint32_t>(s.shape.height),
        static_cast<std::uint32_t>(s.shape.bits),
        static_cast<std::uint32_t>(crop.x),
        static_cast<std::uint32_t>(crop.y),
        static_cast<std::uint32_t>(crop.step),
        static_cast<std::uint32_t>(crop.out_width()),
        static_cast<std::uint32_t>(crop.out_height()),
        static_cast<std::uint32_t>(bins),
        static_cast<std::uint32_t>(s.histogram.bin_width),
        s.figures.maximum,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(s.figures.saturated, UINT32_MAX))};
    for (std::size_t k = 0; k < std::size(words); ++k) put_u32(out, 4 * k, words[k]);
    put_f64(out, 64, s.figures.mean);
    put_f64(out, 72, s.camera_fps);
    for (std::size_t b = 0; b < bins; ++b)
        put_u32(out, FRAME_HEADER_BYTES + 4 * b, s.histogram.counts[b]);
    copy_crop(s.samples.data(), s.shape.width, crop,
              reinterpret_cast<std::uint8_t*>(out.data()) + FRAME_HEADER_BYTES + 4 * bins);
    return out;
}

long long integer_param(const Request& req, const char* name, long long fallback) {
    if (!req.has_param(name)) return fallback;
    const std::string v = req.get_param_value(name);
    long long parsed = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), parsed);
    return ec == std::errc() && end == v.data() + v.size() ? parsed : fallback;
}

void json_reply(Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
}

void refuse_json(Response& res, int status, const std::string& why) {
    json_reply(res, status, "{\"ok\":false,\"refused\":" + json_text(why) + "}");
}

LiveResource resource_of(const Request& req) {
    if (req.method == "POST") return LiveResource::control;
    if (req.path == "/") return LiveResource::page;
    if (req.path == "/live.js" || req.path == "/live.css" || req.path == "/favicon.ico")
        return LiveResource::asset;
    return LiveResource::view;
}

}  // namespace

struct LiveServer::Impl {
    Impl(LiveHub& h, AccessPolicy p) : hub(h), policy(std::move(p)) {
        // cpp-httplib ignores SIGPIPE for the whole process when a server is made; camavg
        // keeps its own handling (a closed standard output ends the run) and the workers'
        // sockets never raise it (MSG_NOSIGNAL).
        struct sigaction previous {};
        sigaction(SIGPIPE, nullptr, &previous);
        server = std::make_unique<LiveHttpServer>(hub);
        sigaction(SIGPIPE, &previous, nullptr);
        server->new_task_queue = [this] { return new BoundedPool(hub); };
        routes();
    }

    void routes();
    void page(const Request& req, Response& res);
    void events(const Request& req, Response& res);
    void frame(const Request& req, Response& res);
    void download(const Request& req, Response& res);
    void control(const Request& req, Response& res, LiveRequest::Kind kind);
    void average(const Request& req, Response& res);
    void post_and_wait(LiveRequest request, Response& res);

    LiveHub& hub;
    AccessPolicy policy;
    std::unique_ptr<LiveHttpServer> server;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<int> streams{0};
    int port = 0;
};

void LiveServer::Impl::routes() {
    LiveHttpServer& s = *server;
    s.set_payload_max_length(POST_BYTES_MAX);
    s.set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    s.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self'; frame-ancestors 'none'; form-action 'none'; base-uri 'none'"},
    });
    s.set_pre_routing_handler([this](const Request& req, Response& res) {
        if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
            res.status = 405;
            res.set_content("refused: only GET and POST\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string host = req.get_header_value("Host");
        const std::string origin = req.get_header_value("Origin");
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        const std::string mode = req.get_header_value("Sec-Fetch-Mode");
        const std::string token = req.has_header("X-Camavg-Token")
                                      ? req.get_header_value("X-Camavg-Token")
                                      : req.get_param_value("token");
        const RequestHeaders headers{req.method, host, origin, site, mode, token};
        const Access access = judge_request(policy, resource_of(req), headers);
        if (access != Access::allowed) {
            res.status = 403;
            res.set_content(refusal_text(access), "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "POST" &&
            req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) !=
                0) {
            refuse_json(res, 415, "controls take application/x-www-form-urlencoded");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    s.Get("/", [this](const Request& req, Response& res) { page(req, res); });
    for (const LivePageFile& file : live_page_files()) {
        if (file.path == "/") continue;
        s.Get(std::string(file.path), [&file](const Request&, Response& res) {
            res.set_content(file.bytes.data(), file.bytes.size(), std::string(file.content_type));
        });
    }
    s.Get("/favicon.ico", [](const Request&, Response& res) { res.status = 204; });
    s.Get("/state", [this](const Request&, Response& res) {
        std::string json = status_json(hub.status());
        // The camera loop's own cost of handing frames over, for measurements.
        const LiveHub::Handovers h = hub.handovers();
        json.insert(
            json.size() - 1,
            ",\"handovers\":{\"count\":" + std::to_string(h.count) + ",\"mean_us\":" +
                json_number(h.count ? h.total_ns / 1e3 / static_cast<double>(h.count) : 0.0) +
                ",\"max_us\":" + json_number(h.max_ns / 1e3) + "}");
        json_reply(res, 200, json);
    });
    s.Get("/events", [this](const Request& req, Response& res) { events(req, res); });
    s.Get("/frame", [this](const Request& req, Response& res) { frame(req, res); });
    s.Get(R"(/average/(\d{1,6})/(image|noise|saturation))",
          [this](const Request& req, Response& res) { download(req, res); });
    s.Post("/api/exposure", [this](const Request& req, Response& res) {
        control(req, res, LiveRequest::Kind::exposure);
    });
    s.Post("/api/gain", [this](const Request& req, Response& res) {
        control(req, res, LiveRequest::Kind::gain);
    });
    s.Post("/api/average", [this](const Request& req, Response& res) { average(req, res); });
}

void LiveServer::Impl::page(const Request&, Response& res) {
    for (const LivePageFile& file : live_page_files()) {
        if (file.path != "/") continue;
        std::string html(file.bytes);
        const std::string placeholder = "@CAMAVG_TOKEN@";
        if (const auto at = html.find(placeholder); at != std::string::npos) {
            html.replace(at, placeholder.size(), policy.token);
        }
        res.set_content(html, std::string(file.content_type));
    }
}

void LiveServer::Impl::events(const Request&, Response& res) {
    if (streams.fetch_add(1) >= LIVE_EVENT_STREAMS) {
        streams.fetch_sub(1);
        res.status = 503;
        res.set_content("refused: too many pages are open\n", "text/plain; charset=utf-8");
        return;
    }
    struct Seen {
        std::uint64_t version = 0;   // state sent
        std::uint64_t sequence = 0;  // figures sent
        std::int64_t figures_ns = 0;
        std::int64_t written_ns = 0;
    };
    auto seen = std::make_shared<Seen>();
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, seen](std::size_t, httplib::DataSink& sink) {
            hub.viewer_seen();
            const auto snapshot =
                hub.wait_snapshot(seen->sequence, std::chrono::milliseconds(250), seen->version);
            if (hub.stopping()) {
                const std::string last =
                    "event: state\ndata: " + status_json(hub.status()) + "\n\n";
                sink.write(last.data(), last.size());
                sink.done();
                return true;
            }
            std::string out;
            std::uint64_t version = 0;
            const LiveStatus status = hub.status(&version);
            if (version != seen->version) {
                out += "event: state\ndata: " + status_json(status) + "\n\n";
                seen->version = version;
            }
            const std::int64_t now = steady_ns();
            // Figures at most ten times a second.
            if (snapshot && snapshot->stamp.sequence > seen->sequence &&
                now - seen->figures_ns >= 100'000'000) {
                out += "event: figures\ndata: " + figures_json(*snapshot) + "\n\n";
                seen->sequence = snapshot->stamp.sequence;
                seen->figures_ns = now;
            } else if (snapshot && snapshot->stamp.sequence > seen->sequence) {
                std::this_thread::sleep_for(
                    std::chrono::nanoseconds(100'000'000 - (now - seen->figures_ns)));
            }
            if (out.empty() && now - seen->written_ns > 5'000'000'000) out = ": still here\n\n";
            if (out.empty()) return true;
            seen->written_ns = now;
            return sink.write(out.data(), out.size());
        },
        [this](bool) { streams.fetch_sub(1); });
}

void LiveServer::Impl::frame(const Request& req, Response& res) {
    hub.viewer_seen();
    const long long after = integer_param(req, "after", 0);
    const auto snapshot =
        hub.wait_snapshot(static_cast<std::uint64_t>(std::max(after, 0LL)), FRAME_WAIT);
    if (!snapshot || snapshot->stamp.sequence <= static_cast<std::uint64_t>(std::max(after, 0LL))) {
        res.status = 204;  // none newer yet: ask again
        return;
    }
    const auto clamp_int = [](long long v) {
        return static_cast<int>(std::clamp<long long>(v, INT32_MIN / 2, INT32_MAX / 2));
    };
    const FrameCrop crop =
        fit_crop(snapshot->shape.width, snapshot->shape.height,
                 clamp_int(integer_param(req, "x", 0)), clamp_int(integer_param(req, "y", 0)),
                 clamp_int(integer_param(req, "w", 0)), clamp_int(integer_param(req, "h", 0)),
                 clamp_int(integer_param(req, "step", 1)), LIVE_FRAME_SAMPLES_MAX);
    res.set_content(frame_body(*snapshot, crop), "application/octet-stream");
}

void LiveServer::Impl::download(const Request& req, Response& res) {
    const int id = std::stoi(req.matches[1].str());
    const std::string kind = req.matches[2].str();
    const LiveStatus status = hub.status();
    for (const AverageRecord& record : status.averages) {
        if (record.id != id) continue;
        for (const AverageFile& file : record.files) {
            if (file.kind != kind) continue;
            std::ifstream in(file.path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
            if (!in.good() && !in.eof()) break;
            const std::string ext = file.name.substr(file.name.rfind('.'));
            const char* type = ext == ".png"   ? "image/png"
                               : ext == ".tif" ? "image/tiff"
                                               : "application/fits";
            res.set_header("Content-Disposition", "attachment; filename=\"" + file.name + "\"");
            res.set_content(bytes, type);
            return;
        }
    }
    res.status = 404;
    res.set_content("no such file\n", "text/plain; charset=utf-8");
}

void LiveServer::Impl::post_and_wait(LiveRequest request, Response& res) {
    if (hub.status().average_running != 0) {
        refuse_json(res, 409, "an average is running");
        return;
    }
    const std::uint64_t id = hub.post(std::move(request));
    if (id == 0) {
        refuse_json(res, 503, "the camera has too many requests waiting");
        return;
    }
    LiveReply reply;
    if (!hub.wait_reply(id, REPLY_WAIT, reply)) {
        refuse_json(res, 504, "the camera did not answer in time");
        return;
    }
    json_reply(res, reply.http_status, reply.json);
}

void LiveServer::Impl::control(const Request& req, Response& res, LiveRequest::Kind kind) {
    const std::string text = req.get_param_value("value");
    if (text.size() > 64) {
        refuse_json(res, 400, "the value is too long");
        return;
    }
    // The plain run's own parser, so that the page takes what the command line takes.
    const char* option = kind == LiveRequest::Kind::exposure ? "--exposure" : "--gain";
    const char* argv[] = {"camavg", option, text.c_str()};
    const ParsedCommandLine parsed = parse_options(3, argv);
    if (parsed.command != Command::run) {
        refuse_json(res, 400, parsed.command == Command::error ? parsed.error : "not a value");
        return;
    }
    LiveRequest request;
    request.kind = kind;
    request.text = text;
    request.value =
        kind == LiveRequest::Kind::exposure ? *parsed.options.exposure_us : *parsed.options.gain_db;
    post_and_wait(std::move(request), res);
}

void LiveServer::Impl::average(const Request& req, Response& res) {
    LiveRequest request;
    request.kind = LiveRequest::Kind::average;
    const long long frames = integer_param(req, "frames", -1);
    if (frames < 1 || frames > LIVE_AVERAGE_FRAMES_MAX) {
        refuse_json(res, 400,
                    "frames: a whole number 1 ... " + std::to_string(LIVE_AVERAGE_FRAMES_MAX));
        return;
    }
    request.average.frames = static_cast<int>(frames);
    const std::string image = req.get_param_value("image");
    const std::string noise = req.get_param_value("noise");
    const std::string saturation = req.get_param_value("saturation");
    const auto format = [](const std::string& name, std::optional<FileFormat>& out,
                           std::initializer_list<FileFormat> allowed) {
        if (name.empty() || name == "none") return true;
        for (const FileFormat f : allowed) {
            const FileFormatEntry* entry = find_file_format(name);
            if (entry != nullptr && entry->format == f) {
                out = f;
                return true;
            }
        }
        return false;
    };
    std::optional<FileFormat> image_format;
    if (!format(image.empty() ? "png" : image, image_format,
                {FileFormat::png, FileFormat::tiff, FileFormat::fits}) ||
        !image_format ||
        !format(noise, request.average.noise, {FileFormat::tiff, FileFormat::fits}) ||
        !format(saturation, request.average.saturation, {FileFormat::png, FileFormat::tiff})) {
        refuse_json(res, 400,
                    "image: png, tiff or fits; noise: none, tiff or fits; saturation: none, png "
                    "or tiff");
        return;
    }
    request.average.image = *image_format;
    if (!hub.status().averages_enabled) {
        refuse_json(res, 409, "no folder for averages: start camavg live with --output-dir DIR");
        return;
    }
    post_and_wait(std::move(request), res);
}

LiveServer::LiveServer(LiveHub& hub, AccessPolicy policy)
    : impl_(std::make_unique<Impl>(hub, std::move(policy))) {}

LiveServer::~LiveServer() {
    stop();
}

bool LiveServer::bind(const ListenAddress& address, std::string& error) {
    if (address.ipv6) impl_->server->set_address_family(AF_INET6);
    if (address.port == 0) {
        impl_->port = impl_->server->bind_to_any_port(address.host);
        if (impl_->port > 0) return true;
    } else if (impl_->server->bind_to_port(address.host, address.port)) {
        impl_->port = address.port;
        return true;
    }
    // The library does not say why: the same bind again, for the system's reason.
    const int fd = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    error = "cannot listen on " + (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" +
            std::to_string(address.port);
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        int failed = 0;
        if (address.ipv6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<std::uint16_t>(address.port));
            inet_pton(AF_INET6, address.host.c_str(), &a.sin6_addr);
            failed = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(address.port));
            inet_pton(AF_INET, address.host.c_str(), &a.sin_addr);
            failed = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        if (failed != 0) error += std::string(": ") + std::strerror(errno);
        ::close(fd);
    }
    return false;
}

int LiveServer::port() const {
    return impl_->port;
}

void LiveServer::start() {
    Impl& impl = *impl_;
    impl.thread = std::thread([&impl] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);  // the workers it starts inherit this
        name_thread("camavg-accept");
        impl.server->listen_after_bind();
        impl.done = true;
    });
}

void LiveServer::stop() {
    Impl& impl = *impl_;
    if (!impl.thread.joinable()) return;
    // The accepting thread may not be listening yet: stop until it has ended.
    while (!impl.done) {
        impl.server->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    impl.thread.join();
}
