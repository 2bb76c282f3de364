#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "interrupt.h"
#include "output_file.h"

bool same_destination(const std::string& a, const std::string& b) {
    // Resolved as the writer resolves them: a dangling link is the file it would create.
    return outputs_coincide(a.c_str(), b.c_str());
}

namespace {

// Opens the file that CAMAVG_TRACE names, if any (trace stays null without it). false with
// the reason when it cannot be written or is one of the run's files.
bool open_camera_trace(const std::vector<std::string>& files, bool append, std::FILE*& trace,
                       std::string& path, std::string& error) {
    trace = nullptr;
    const char* named = std::getenv("CAMAVG_TRACE");
    if (named == nullptr || *named == '\0') return true;
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (same_destination(named, files[k])) {
            error = std::string("the trace file '") + named + "' (CAMAVG_TRACE) is the " +
                    (k == 0 ? "image's file" : "file '" + files[k] + "'");
            return false;
        }
    }
    trace = std::fopen(named, append ? "a" : "w");
    if (trace == nullptr) {
        error = std::string("cannot write the trace file '") + named +
                "' (CAMAVG_TRACE): " + std::strerror(errno);
        return false;
    }
    path = named;
    return true;
}

}  // namespace

std::unique_ptr<Session> Session::open(std::unique_ptr<CameraBackend> backend,
                                       const SessionRequest& request, std::string& error) {
    std::FILE* trace = nullptr;
    std::string trace_path;
    if (!open_camera_trace(request.trace_must_not_be, request.append_trace, trace, trace_path,
                           error))
        return nullptr;
    std::unique_ptr<Session> session(new Session);
    session->simulated_ = backend->simulated();
    session->trace_path_ = trace_path;
    session->camera_.set_trace(trace, request.trace_header.c_str());
    session->camera_.set_wait_cancel(interrupted);
    session->camera_.request_format(request.format);
    session->camera_.use_backend(std::move(backend));
    // A signal abandons a file before it replaces anything.
    set_output_commit_guard(interrupted);
    return session;
}

Session::~Session() {
    stop_acquiring();
    camera_.use_backend(nullptr);
    close_trace();
    set_output_commit_guard(nullptr);
}

void Session::stop_acquiring() {
    if (camera_.state() == Camera::State::acquiring) camera_.stop_acquisition();
}

bool Session::close_trace() {
    if (trace_closed_) return true;
    trace_closed_ = true;
    return camera_.set_trace(nullptr);
}
