#include "live_camera.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "acquisition.h"
#include "backends.h"
#include "exit_status.h"
#include "interrupt.h"
#include "live_json.h"
#include "measurement_outputs.h"
#include "plain_run.h"
#include "run.h"
#include "run_inputs.h"
#include "session.h"
#include "setup.h"

namespace fs = std::filesystem;

namespace {

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg live: %s\n", printable(problem).c_str());
}

// The acquisition's stop test: a signal, or a page's request for the camera thread.
const std::atomic<bool>* requests_waiting = nullptr;
bool acquisition_should_end() {
    return interrupted() || (requests_waiting != nullptr && requests_waiting->load());
}

// A request that waited longer than its page waits for the reply is not served: the page
// has been told it timed out.
constexpr auto REPLY_WAIT = std::chrono::seconds(10);

std::string extension_of(FileFormat format) {
    switch (format) {
        case FileFormat::png:
            return ".png";
        case FileFormat::tiff:
            return ".tif";
        case FileFormat::fits:
            return ".fits";
    }
    return ".png";
}

std::string number_text(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// The answer to a control: whether the camera took it, what was asked, the value read back
// (`key`) and the refusal, if any.
LiveReply control_reply(int status, const std::string& asked, const char* key,
                        const std::optional<double>& read_back, const std::string& refused) {
    LiveReply reply;
    reply.http_status = status == 0 ? 200 : 422;
    reply.json = std::string("{\"ok\":") + (status == 0 ? "true" : "false") +
                 ",\"asked\":" + json_text(asked) + ",\"" + key + "\":" + json_optional(read_back) +
                 ",\"refused\":" + json_text(refused) + "}";
    return reply;
}

// "camavg --camera sim -n 16 --exposure 40us -o average-001.png": the plain run that stores
// the same files.
std::string plain_run_command(const Options& o, const std::string& exposure_asked,
                              const std::string& gain_asked) {
    std::string c = "camavg --camera " + o.camera;
    if (o.scenario) c += " --scenario " + o.scenario->string();
    const RegionRequest& r = o.frame_format.region;
    if (r.kind == RegionRequest::Kind::full) {
        c += " --roi full";
    } else if (r.kind == RegionRequest::Kind::at) {
        c += " --roi " + std::to_string(r.width) + "x" + std::to_string(r.height) + "+" +
             std::to_string(r.offset_x) + "+" + std::to_string(r.offset_y);
    } else if (r.width != DEFAULT_WIDTH || r.height != DEFAULT_HEIGHT) {
        c += " --roi " + std::to_string(r.width) + "x" + std::to_string(r.height);
    }
    if (o.frame_format.binning != 1) c += " --binning " + std::to_string(o.frame_format.binning);
    if (o.exposure_us) {
        c += " --exposure " + exposure_asked;
    } else if (o.shutter_given) {
        c += " -s " + std::to_string(o.shutter);
    }
    if (o.gain_db) c += " --gain " + gain_asked;
    c += " -n " + std::to_string(o.frames);
    c += " -o " + fs::path(o.output).filename().string();
    if (!o.noise.empty()) c += " --noise " + fs::path(o.noise).filename().string();
    if (!o.saturation.empty()) c += " --saturation " + fs::path(o.saturation).filename().string();
    return c;
}

class LiveCamera final : public FrameSink, private AcquisitionEvents, private PlainRunObserver {
  public:
    LiveCamera(const LiveOptions& options, LiveHub& hub) : options_(options), hub_(hub) {
        settings_ = options.run;
        exposure_asked_ = settings_.exposure_us ? number_text(*settings_.exposure_us) + "us" : "";
        gain_asked_ = settings_.gain_db ? number_text(*settings_.gain_db) : "";
        requests_waiting = &hub.attention_flag();
    }
    ~LiveCamera() override { requests_waiting = nullptr; }

    int run(std::unique_ptr<CameraBackend> backend);

  private:
    // --- the frames ---
    bool take(const FrameView& frame, std::string& error) override {
        if (frame.width != shape_.width || frame.height != shape_.height) {
            error = "a frame of another size arrived";
            return false;
        }
        FrameStamp stamp;
        stamp.sequence = ++sequence_;
        stamp.taken_ns = steady_ns();
        stamp.dropped = session_->camera().stats().dropped;
        stamp.timed_out = timed_out_;
        stamp.acquisition = acquisition_;
        hub_.frames().put(frame, stamp);
        hub_.handover_took(steady_ns() - stamp.taken_ns);
        return true;
    }
    void start_timed_out() override {}
    void start_failed(int status) override { failed_status_ = status; }
    void frame_timed_out(int, bool) override { ++timed_out_; }
    void frame_failed(int, int status) override { failed_status_ = status; }
    void stop_failed(int status) override { report_refused_call(session_->camera(), status); }
    void frames_taken(int done, int frames) override;

    int open_session(std::unique_ptr<CameraBackend> backend);
    int apply_settings();
    void publish_camera_state();
    void serve_requests();
    LiveReply set_exposure(const LiveRequest& request);
    LiveReply set_gain(const LiveRequest& request);
    // The average's files and the plain run that stores them; false with why not.
    bool plan_average(const AverageRequest& request, Options& run, int& id, std::string& error);
    void run_average(const Options& run, int id);
    int stopped();
    // Waits up to `ms` for a request or a signal.
    void pause(int ms);
    std::string refusal(int status) const;

    const LiveOptions& options_;
    LiveHub& hub_;
    Options settings_;  // the plain run's options with the page's exposure and gain
    std::string exposure_asked_;
    std::string gain_asked_;
    std::unique_ptr<Session> session_;
    bool first_session_ = true;
    FrameShape shape_;
    std::uint64_t sequence_ = 0;
    std::uint64_t timed_out_ = 0;
    std::uint64_t acquisition_ = 0;
    int failed_status_ = 0;
    int next_average_ = 1;
    std::int64_t progress_ns_ = 0;
    // An average asked for, run once the requests before it are served.
    std::optional<std::pair<Options, int>> average_;
};

std::string LiveCamera::refusal(int status) const {
    return std::string("the camera refused ") + session_->camera().last_call() + ": " +
           std::to_string(status) + " (" + status_meaning(status) + ")";
}

void LiveCamera::pause(int ms) {
    for (int left = ms; left > 0 && !interrupted() && !hub_.attention(); left -= 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int LiveCamera::stopped() {
    session_.reset();  // the camera stopped, its stop traced
    hub_.update_status([](LiveStatus& s) {
        s.phase = "stopped";
        s.message = "camavg live was stopped";
    });
    std::fprintf(stderr, "camavg live: interrupted; the camera and the server are stopped\n");
    return interrupt_exit_status();
}

void LiveCamera::publish_camera_state() {
    Camera& camera = session_->camera();
    const CameraDescription d = camera.describe();
    const std::optional<Range> range = camera.exposure_range_us();
    const Geometry geometry = camera.format()->geometry;
    hub_.update_status([&](LiveStatus& s) {
        s.description = d;
        s.simulated = session_->simulated();
        s.shape = shape_;
        s.geometry = geometry;
        s.exposure_us = d.exposure_us;
        s.exposure_range_us = range;
        s.exposure_asked = exposure_asked_;
        s.gain_db = d.gain_db;
        s.gain_asked = gain_asked_;
    });
}

int LiveCamera::apply_settings() {
    if (const char* refused = apply_exposure_and_gain(session_->camera(), settings_.exposure_us,
                                                      settings_.shutter, settings_.gain_db)) {
        complain(std::string("the ") + refused + " could not be set");
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int LiveCamera::open_session(std::unique_ptr<CameraBackend> backend) {
    std::string error;
    if (!backend) backend = make_backend(settings_.camera, settings_.scenario, error);
    if (!backend) {
        complain(error);
        return EXIT_USAGE;
    }
    SessionRequest request;
    request.format = settings_.frame_format;
    request.trace_header =
        std::string("camavg ") + CAMAVG_VERSION + ", camera " + settings_.camera + ", live";
    request.append_trace = !first_session_;
    const bool simulated = backend->simulated();
    session_ = Session::open(std::move(backend), request, error);
    if (!session_) {
        complain(error);
        return EXIT_USAGE;
    }
    if (simulated && first_session_) {
        std::fprintf(stderr, "camavg live: simulated camera: these frames are not a measurement\n");
    }
    first_session_ = false;
    hub_.update_status([](LiveStatus& s) { s.phase = "starting"; });
    Camera& camera = session_->camera();
    CameraSettings setup;
    if (setup_camera(camera, setup) != 0 || interrupted()) {
        if (interrupted()) return stopped();
        complain("the camera could not be set up");
        return EXIT_FAILED;
    }
    if (!camera.format()) {
        complain("the camera cannot take the frame format");
        return EXIT_FAILED;
    }
    if (const int refused = apply_settings()) return refused;
    const int bits = camera.bit_depth();
    if (bits < 1 || bits > 16) {
        complain("the camera reports " + std::to_string(bits) + "-bit samples");
        return EXIT_FAILED;
    }
    std::fflush(stdout);
    shape_ = FrameShape{camera.format()->width(), camera.format()->height(), bits};
    hub_.frames().reshape(shape_);
    publish_camera_state();
    return EXIT_OK;
}

LiveReply LiveCamera::set_exposure(const LiveRequest& request) {
    Camera& camera = session_->camera();
    const int status = camera.control(Feature::shutter).set_exposure_us(request.value);
    const CameraDescription d = camera.describe();
    std::string refused;
    if (status != 0) {
        report_refused_call(camera, status);
        refused = refusal(status);
        if (const std::optional<Range> range = camera.exposure_range_us()) {
            refused += "; the camera takes " + number_text(range->min) + " ... " +
                       number_text(range->max) + " us";
        }
    } else {
        settings_.exposure_us = request.value;
        settings_.shutter_given = false;
        exposure_asked_ = request.text;
    }
    hub_.update_status([&](LiveStatus& s) {
        s.exposure_us = d.exposure_us;
        s.exposure_refused = refused;
        s.exposure_asked = exposure_asked_;
    });
    return control_reply(status, request.text, "exposure_us", d.exposure_us, refused);
}

LiveReply LiveCamera::set_gain(const LiveRequest& request) {
    Camera& camera = session_->camera();
    const int status = camera.control(Feature::gain).set_gain_db(request.value);
    const CameraDescription d = camera.describe();
    std::string refused;
    if (status != 0) {
        report_refused_call(camera, status);
        refused = refusal(status);
    } else {
        settings_.gain_db = request.value;
        gain_asked_ = request.text;
    }
    hub_.update_status([&](LiveStatus& s) {
        s.gain_db = d.gain_db;
        s.gain_refused = refused;
        s.gain_asked = gain_asked_;
    });
    return control_reply(status, request.text, "gain_db", d.gain_db, refused);
}

bool LiveCamera::plan_average(const AverageRequest& request, Options& run, int& id,
                              std::string& error) {
    if (options_.output_dir.empty()) {
        error = "no folder for averages: start camavg live with --output-dir DIR";
        return false;
    }
    if (request.frames < 1 || request.frames > LIVE_AVERAGE_FRAMES_MAX) {
        error = "the frames to average are 1 ... " + std::to_string(LIVE_AVERAGE_FRAMES_MAX);
        return false;
    }
    run = settings_;
    run.frames = request.frames;
    run.format.clear();
    run.stats = false;
    const fs::path folder(options_.output_dir);
    // The next number none of whose names is in the folder.
    for (;; ++next_average_) {
        char stem[32];
        std::snprintf(stem, sizeof stem, "average-%03d", next_average_);
        run.output = (folder / (stem + extension_of(request.image))).string();
        run.noise =
            request.noise
                ? (folder / (std::string(stem) + "-noise" + extension_of(*request.noise))).string()
                : "";
        run.saturation =
            request.saturation
                ? (folder / (std::string(stem) + "-saturation" + extension_of(*request.saturation)))
                      .string()
                : "";
        std::error_code ec;
        bool taken = false;
        for (const std::string& path : output_paths(run)) {
            taken = taken || fs::symlink_status(path, ec).type() != fs::file_type::not_found;
        }
        if (!taken) break;
        if (next_average_ >= 99999) {
            error = "the output folder holds averages up to number 99999";
            return false;
        }
    }
    id = next_average_++;
    // As a plain run checks them: nothing it writes may be a file it reads.
    std::vector<RunInput> inputs;
    const char* trace_path = std::getenv("CAMAVG_TRACE");
    if (!list_run_inputs(run, inputs, error) ||
        !outputs_spare_inputs(run, trace_path != nullptr ? trace_path : "", inputs, error)) {
        return false;
    }
    MeasurementPlan plan;
    return plan_measurement(run, plan, error);
}

void LiveCamera::frames_taken(int done, int frames) {
    // The progress bar moves at most 20 times a second.
    const std::int64_t now = steady_ns();
    if (done < frames && now - progress_ns_ < 50'000'000) return;
    progress_ns_ = now;
    hub_.update_status([&](LiveStatus& s) { s.average_done = done; });
}

void LiveCamera::run_average(const Options& run, int id) {
    const std::string command = plain_run_command(run, exposure_asked_, gain_asked_);
    hub_.update_status([&](LiveStatus& s) {
        s.phase = "averaging";
        s.average_running = id;
        s.average_done = 0;
        s.average_frames = run.frames;
        s.average_outcome.clear();
    });
    // The live session ends (its camera stopped) and the average runs as a plain run on a
    // session of its own: the same setup, trace and files, and the simulated camera's noise
    // from its first frame, as a plain run has it.
    session_.reset();
    std::string error;
    int status = EXIT_FAILED;
    std::unique_ptr<CameraBackend> backend = make_backend(run.camera, run.scenario, error);
    MeasurementPlan plan;
    if (backend && plan_measurement(run, plan, error)) {
        SessionRequest request;
        request.format = run.frame_format;
        request.trace_header = std::string("camavg ") + CAMAVG_VERSION + ", camera " + run.camera;
        request.trace_must_not_be = output_paths(run);
        request.append_trace = true;
        const bool simulated = backend->simulated();
        std::unique_ptr<Session> session = Session::open(std::move(backend), request, error);
        if (session) {
            if (simulated) {
                std::fprintf(stderr, "camavg: simulated camera: this image is not a measurement\n");
            }
            std::string image_path;
            status = run_plain(*session, run, plan, image_path, this);
            session->stop_acquiring();
            if (!session->close_trace()) complain("the trace could not be written in full");
        }
    }
    std::fflush(stdout);
    AverageRecord record;
    record.id = id;
    record.frames = run.frames;
    record.command = command;
    const std::pair<const char*, const std::string*> files[] = {
        {"image", &run.output}, {"noise", &run.noise}, {"saturation", &run.saturation}};
    for (const auto& [kind, path] : files) {
        std::error_code ec;
        if (path->empty() || !fs::is_regular_file(*path, ec)) continue;
        record.files.push_back(AverageFile{kind, fs::path(*path).filename().string(), *path,
                                           fs::file_size(*path, ec)});
    }
    std::string outcome;
    if (!error.empty()) {
        outcome = "average " + std::to_string(id) + " was not taken: " + error;
        complain(outcome);
    } else if (status != EXIT_OK) {
        outcome = "average " + std::to_string(id) + " failed (exit status " +
                  std::to_string(status) + "; camavg's standard error says why)" +
                  (record.files.empty() ? "; nothing was stored" : "");
    } else {
        outcome = "average " + std::to_string(id) + " of " + std::to_string(run.frames) +
                  " frames stored";
    }
    hub_.update_status([&](LiveStatus& s) {
        s.phase = "starting";
        s.average_running = 0;
        s.average_outcome = outcome;
        if (!record.files.empty()) s.averages.push_back(record);
        // The pages offer the latest averages; the older ones stay in the folder.
        if (s.averages.size() > LIVE_AVERAGES_OFFERED) s.averages.erase(s.averages.begin());
    });
}

void LiveCamera::serve_requests() {
    std::uint64_t id = 0;
    LiveRequest request;
    while (hub_.next_request(id, request)) {
        if (steady_ns() - request.posted_ns >
            std::chrono::duration_cast<std::chrono::nanoseconds>(REPLY_WAIT).count()) {
            continue;  // its page gave up on it
        }
        switch (request.kind) {
            case LiveRequest::Kind::exposure:
                hub_.reply(id, set_exposure(request));
                break;
            case LiveRequest::Kind::gain:
                hub_.reply(id, set_gain(request));
                break;
            case LiveRequest::Kind::average: {
                Options run;
                int number = 0;
                std::string error;
                LiveReply reply;
                if (average_ || !plan_average(request.average, run, number, error)) {
                    if (average_) error = "an average is already asked for";
                    reply.http_status = 409;
                    reply.json = "{\"ok\":false,\"refused\":" + json_text(error) + "}";
                } else {
                    reply.http_status = 202;
                    reply.json = "{\"ok\":true,\"id\":" + std::to_string(number) + ",\"command\":" +
                                 json_text(plain_run_command(run, exposure_asked_, gain_asked_)) +
                                 "}";
                    average_.emplace(run, number);
                }
                hub_.reply(id, std::move(reply));
                break;
            }
        }
    }
}

int LiveCamera::run(std::unique_ptr<CameraBackend> backend) {
    hub_.update_status([&](LiveStatus& s) {
        s.camera = settings_.camera;
        s.averages_enabled = !options_.output_dir.empty();
    });
    int failures = 0;
    for (;;) {
        if (!session_) {
            if (const int status = open_session(std::move(backend)); status != EXIT_OK) {
                hub_.update_status([](LiveStatus& s) {
                    s.phase = "stopped";
                    s.message = "the camera could not be set up (camavg's standard error says why)";
                });
                return status;
            }
        }
        if (interrupted()) return stopped();
        serve_requests();
        if (average_) {
            const auto [run, id] = *average_;
            average_.reset();
            run_average(run, id);
            if (interrupted()) return stopped();
            continue;  // the live session anew
        }
        hub_.update_status([](LiveStatus& s) {
            s.phase = "live";
            s.message.clear();
        });
        ++acquisition_;
        failed_status_ = 0;
        FrameSink* const sinks[] = {this};
        const AcquisitionResult result =
            acquire(session_->camera(), AcquisitionPolicy{INT_MAX, 1, true}, sinks, *this,
                    acquisition_should_end);
        if (result.taken > 0) failures = 0;
        std::string problem;
        switch (result.end) {
            case AcquisitionResult::End::complete:
            case AcquisitionResult::End::interrupted:
                break;
            case AcquisitionResult::End::stalled:
                problem = "the camera answers but sent no frame for " +
                          std::to_string(STALL_DEADLINES) +
                          " frame deadlines in a row; trying again";
                break;
            case AcquisitionResult::End::start_failed:
            case AcquisitionResult::End::frame_failed:
                problem = refusal(failed_status_);
                ++failures;
                break;
            case AcquisitionResult::End::sink_failed:
                complain(result.sink_error);
                session_.reset();
                return EXIT_FAILED;
        }
        if (interrupted()) return stopped();
        if (problem.empty()) continue;
        complain(problem);
        if (failures >= 2) {
            hub_.update_status([&](LiveStatus& s) {
                s.phase = "stopped";
                s.message = problem;
            });
            complain("the camera failed twice in a row; camavg live ends");
            session_.reset();
            return EXIT_FAILED;
        }
        hub_.update_status([&](LiveStatus& s) {
            s.phase = "waiting";
            s.message = problem;
        });
        pause(1000);
    }
}

}  // namespace

int run_live_camera(const LiveOptions& options, LiveHub& hub,
                    std::unique_ptr<CameraBackend> backend) {
    LiveCamera camera(options, hub);
    return camera.run(std::move(backend));
}
