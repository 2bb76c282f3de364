// The live view's HTTP server (cpp-httplib): the page, the frames as raw 16-bit samples, the
// figures and state as Server-Sent Events, the controls and the stored averages, each request
// judged by live_access.h first. Its threads are bounded (workers, queued connections, event
// streams), each request's bytes too, and none of them calls the camera: requests go to the
// camera thread through the hub.
#pragma once

#include <memory>
#include <string>

#include "live_access.h"
#include "live_hub.h"
#include "live_options.h"

inline constexpr int LIVE_WORKERS = 16;                       // requests served at once
inline constexpr int LIVE_QUEUED_CONNECTIONS = 16;            // accepted, waiting for a worker
inline constexpr int LIVE_EVENT_STREAMS = 8;                  // pages open at once
inline constexpr std::size_t LIVE_REQUEST_BYTES = 64 * 1024;  // request line, headers, body
inline constexpr std::size_t LIVE_FRAME_SAMPLES_MAX = std::size_t{1} << 21;  // per frame sent

class LiveServer {
  public:
    LiveServer(LiveHub& hub, AccessPolicy policy);
    ~LiveServer();
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    // Binds the listening socket; false with the system's reason.
    bool bind(const ListenAddress& address, std::string& error);
    int port() const;
    // Serves on a thread of its own (signals blocked there: they reach the camera thread).
    void start();
    // Stops accepting, ends the event streams and waits for the workers. Call after
    // hub.stop().
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
