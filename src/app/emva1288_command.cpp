#include "emva1288_command.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition.h"
#include "backends.h"
#include "conversions.h"
#include "emva_analysis.h"
#include "emva_dataset.h"
#include "emva_output.h"
#include "emva_report.h"
#include "exit_status.h"
#include "interrupt.h"
#include "measurement_file.h"
#include "options.h"
#include "output_file.h"
#include "png_export.h"
#include "progress.h"
#include "run.h"
#include "run_inputs.h"
#include "session.h"
#include "setup.h"
#include "terminal.h"

namespace fs = std::filesystem;

namespace {

// A frame that times out is asked for again, up to this many calls in all.
constexpr int FRAME_ATTEMPTS = 3;
// zlib's fastest level: a camera's noisy frames hardly compress further, and a dataset of
// hundreds of frames should not wait on it.
constexpr int FRAME_COMPRESSION = 1;
// The default sweep ends at 2 ms and starts at the camera's shortest exposure.
constexpr double DEFAULT_LONGEST_US = 2000.0;

struct CaptureOptions {
    fs::path folder;
    // The sweep: shutter registers (--shutter), or exposure times (--exposure; by default
    // from the camera's shortest to 2 ms).
    std::optional<std::pair<int, int>> shutters;
    std::optional<std::pair<double, double>> exposures_us;
    FormatRequest format;
    int steps = 20;
    int stack = 100;
    bool dark = false;
    double photons_per_us = 0.0;  // 0: not calibrated
    std::string camera;
    std::optional<fs::path> scenario;
    bool plots = true;  // analyse
    unsigned threads = 0;
};

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg emva1288: %s\n", printable(problem).c_str());
}

bool whole_number(std::string_view text, int low, int high, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// The subcommands and their options, once: the parser and the help read these tables.
struct Subcommand {
    const char* name;
    const char* help;
    int (*run)(const CaptureOptions&);
};

// The trace may name neither a file the capture reads (the scenario, its frame file), nor the
// dataset's descriptor or images, through any link, nor any file in the dataset's folder
// (which must exist), whose names are the dataset's: false with the reason.
bool trace_spares_inputs(const CaptureOptions& o, const emva::Dataset& dataset,
                         const std::string& trace, std::string& error) {
    Options reads;
    reads.scenario = o.scenario;
    std::vector<RunInput> inputs;
    if (!list_run_inputs(reads, inputs, error)) return false;
    inputs.push_back({"dataset's descriptor", (o.folder / emva::DESCRIPTOR_NAME).string()});
    for (const emva::Series& series : dataset.series) {
        for (const std::string& entry : series.images) {
            inputs.push_back({"dataset's image", emva::image_path(o.folder, entry).string()});
        }
    }
    for (const RunInput& input : inputs) {
        if (output_writes_to(trace.c_str(), input.path.c_str())) {
            error = "the trace file '" + trace + "' (CAMAVG_TRACE) is the " + input.role + " '" +
                    input.path + "': an input is never overwritten";
            return false;
        }
    }
    fs::path parent = fs::path(trace).parent_path();
    if (parent.empty()) parent = ".";
    std::error_code ec;
    if (fs::equivalent(parent, o.folder, ec)) {
        error = "the trace file '" + trace + "' (CAMAVG_TRACE) is in the dataset's folder '" +
                o.folder.string() + "': every file there is the dataset's";
        return false;
    }
    return true;
}

int capture(const CaptureOptions& options);
int analyse(const CaptureOptions& options);

const Subcommand SUBCOMMANDS[] = {
    {"capture",
     "Takes a pair of frames at each of K exposure times spaced evenly in time (by default\n"
     "from the camera's shortest exposure to 2 ms), then L - 2 more at the step nearest\n"
     "half of saturation, and writes DIR/EMVA1288_Data.txt with the 16-bit PNG frames\n"
     "beside it; DIR must be new or empty. Run it again with --dark, the sensor covered,\n"
     "for the dark series.\n",
     capture},
    {"analyse",
     "Computes the EMVA 1288 figures (linear model) of the dataset in DIR, camavg's or any\n"
     "other with an EMVA1288_Data.txt, prints them and writes DIR/report.md and its plots.\n",
     analyse},
};

// Sets the option from its value (empty for a switch); "" or what is wrong.
using ApplyOption = std::string (*)(CaptureOptions&, std::string_view value);

struct SubcommandOption {
    const char* subcommand;
    const char* name;
    const char* value;  // nullptr for a switch
    const char* help;
    ApplyOption apply;
};

bool positive_number(std::string_view text, double& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value > 0 &&
           std::isfinite(value);
}

const SubcommandOption SUBCOMMAND_OPTIONS[] = {
    {"capture", "--exposure", "FROM:TO",
     "exposure times with their units, e.g. 10us:2ms (default:\n"
     "the camera's shortest to 2ms)",
     [](CaptureOptions& o, std::string_view v) {
         const auto colon = v.find(':');
         std::pair<double, double> range;
         std::string error;
         if (colon == std::string_view::npos ||
             !parse_duration_us(v.substr(0, colon), "--exposure", range.first, error) ||
             !parse_duration_us(v.substr(colon + 1), "--exposure", range.second, error))
             return error.empty() ? std::string(
                                        "--exposure needs FROM:TO, two times such as "
                                        "10us:2ms")
                                  : error;
         if (range.first >= range.second) return std::string("--exposure FROM:TO needs FROM < TO");
         o.exposures_us = range;
         return std::string();
     }},
    {"capture", "--shutter", "FROM:TO",
     "shutter register range instead, 0 ... 3323 (the\n"
     "registers with an exposure time)",
     [](CaptureOptions& o, std::string_view v) {
         const auto colon = v.find(':');
         std::pair<int, int> range;
         if (colon == std::string_view::npos ||
             !whole_number(v.substr(0, colon), 0, HIGHEST_TIMED_SHUTTER, range.first) ||
             !whole_number(v.substr(colon + 1), 0, HIGHEST_TIMED_SHUTTER, range.second))
             return std::string("--shutter needs FROM:TO, two register values 0 ... 3323");
         if (range.first >= range.second) return std::string("--shutter FROM:TO needs FROM < TO");
         o.shutters = range;
         return std::string();
     }},
    {"capture", "--roi", "REGION", "the sensor's region, as for a plain run",
     [](CaptureOptions& o, std::string_view v) {
         std::string error;
         return parse_region(v, o.format.region, error) ? std::string() : error;
     }},
    {"capture", "--binning", "N", "binning, as for a plain run",
     [](CaptureOptions& o, std::string_view v) {
         return whole_number(v, 1, 16, o.format.binning)
                    ? std::string()
                    : std::string("--binning needs a whole number from 1 to 16");
     }},
    {"capture", "--steps", "K", "exposure steps, 3 ... 1000 (default 20)",
     [](CaptureOptions& o, std::string_view v) {
         return whole_number(v, 3, 1000, o.steps)
                    ? std::string()
                    : std::string("--steps needs a whole number from 3 to 1000");
     }},
    {"capture", "--stack", "L", "frames of the spatial stack, 3 ... 65536 (default 100)",
     [](CaptureOptions& o, std::string_view v) {
         return whole_number(v, 3, 65536, o.stack)
                    ? std::string()
                    : std::string("--stack needs a whole number from 3 to 65536");
     }},
    {"capture", "--photons-per-us", "X",
     "calibrated photons per pixel per microsecond; without it\n"
     "the photon counts are placeholders",
     [](CaptureOptions& o, std::string_view v) {
         return positive_number(v, o.photons_per_us)
                    ? std::string()
                    : std::string("--photons-per-us needs a number above 0");
     }},
    {"capture", "--dark", nullptr, "add the dark series to the dataset in DIR",
     [](CaptureOptions& o, std::string_view) {
         o.dark = true;
         return std::string();
     }},
    {"capture", "--camera", "NAME", "the camera, as for a plain run",
     [](CaptureOptions& o, std::string_view v) {
         if (v.empty()) return std::string("--camera needs a name");
         o.camera = v;
         return std::string();
     }},
    {"capture", "--scenario", "FILE", "scenario for the simulated camera",
     [](CaptureOptions& o, std::string_view v) {
         if (v.empty()) return std::string("--scenario needs a file");
         o.scenario = fs::path(std::string(v));
         return std::string();
     }},
    {"analyse", "--no-plots", nullptr, "write the report without plots",
     [](CaptureOptions& o, std::string_view) {
         o.plots = false;
         return std::string();
     }},
    {"analyse", "--threads", "N", "read images on N threads (default one per core)",
     [](CaptureOptions& o, std::string_view v) {
         int t = 0;
         if (!whole_number(v, 1, 1024, t))
             return std::string("--threads needs a whole number from 1 to 1024");
         o.threads = static_cast<unsigned>(t);
         return std::string();
     }},
};

void print_emva_help(std::FILE* out) {
    std::fputs("usage: camavg emva1288 capture|analyse DIR [OPTIONS]\n", out);
    for (const Subcommand& s : SUBCOMMANDS) {
        std::fprintf(out, "\ncamavg emva1288 %s DIR\n%s", s.name, s.help);
        for (const SubcommandOption& option : SUBCOMMAND_OPTIONS) {
            if (std::string_view(option.subcommand) != s.name) continue;
            std::string left = std::string("  ") + option.name;
            if (option.value != nullptr) left += std::string(" ") + option.value;
            std::string help = option.help;
            for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += 24)
                help.insert(at + 1, std::string(23, ' '));
            std::fprintf(out, "%-23s%s\n", left.c_str(), help.c_str());
        }
    }
    std::fputc('\n', out);
    print_exit_statuses(out, false);
}

int usage_error(const std::string& problem) {
    complain(problem);
    std::fprintf(stderr, "usage: camavg emva1288 capture|analyse DIR ... (see --help)\n");
    return EXIT_USAGE;
}

// ---- capture --------------------------------------------------------------------------

// The exposure time in microseconds the shutter register gives; NaN where none is defined.
double register_us(int shutter) {
    return static_cast<double>(shutter_register_to_ms(shutter)) * 1000.0;
}

// The register whose exposure time is nearest t_us.
int nearest_register(double t_us) {
    int best = 0;
    for (int s = 1; s <= HIGHEST_TIMED_SHUTTER; ++s) {
        const double t = register_us(s);
        if (std::fabs(t - t_us) < std::fabs(register_us(best) - t_us)) best = s;
    }
    return best;
}

// One exposure of a sweep: a shutter register, or a time.
struct Exposure {
    int shutter = -1;  // the register, where >= 0
    double us = 0.0;   // else this time
};

// The capture's frame sink: each frame stored as it comes, as a 16-bit PNG of the camera's
// samples named PREFIX_NNN.png, and the last two kept for the pair's statistics.
class SeriesWriter final : public FrameSink {
  public:
    SeriesWriter(const fs::path& folder, int width, int height)
        : folder_(folder.string()), width_(width), height_(height) {
        const std::size_t pixels =
            static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
        for (auto& frame : pair_) frame.assign(2 * pixels, 0);
    }

    void begin(const char* prefix, int first, std::vector<std::string>& images) {
        std::snprintf(prefix_, sizeof prefix_, "%s", prefix);
        next_ = first;
        images_ = &images;
    }

    bool take(const FrameView& frame, std::string& error) override {
        if (frame.width != width_ || frame.height != height_) {
            error = "a frame of another size arrived";
            return false;
        }
        char name[48];
        std::snprintf(name, sizeof name, "%s_%03d.png", prefix_, next_);
        char path[OUTPUT_PATH_MAX];
        const int n = std::snprintf(path, sizeof path, "%s/%s", folder_.c_str(), name);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) {
            error = "the frame's path is too long";
            return false;
        }
        // The frame as big-endian words, the PNG's own layout, kept for the pair's statistics.
        std::uint8_t* const words = pair_[next_ % 2].data();
        frame_to_be16(frame, words);
        const Stored stored = encoder_.write(path, words, width_, height_, FRAME_COMPRESSION);
        if (!stored.stored()) {
            error = stored.abandoned() ? "interrupted" : stored.message;
            if (stored.system_error != 0)
                error += std::string(": ") + std::strerror(stored.system_error);
            return false;
        }
        images_->emplace_back(name);
        ++next_;
        return true;
    }

    // The statistics of the series' last two frames.
    emva::PairStatistics statistics() const {
        const std::size_t pixels = pair_[0].size() / 2;
        std::vector<std::uint16_t> samples[2];
        for (int f = 0; f < 2; ++f) {
            samples[f].resize(pixels);
            for (std::size_t p = 0; p < pixels; ++p) {
                samples[f][p] =
                    static_cast<std::uint16_t>((pair_[f][2 * p] << 8) | pair_[f][2 * p + 1]);
            }
        }
        return emva::pair_statistics(samples[0].data(), samples[1].data(), pixels);
    }

  private:
    std::string folder_;
    int width_;
    int height_;
    char prefix_[16] = "";
    int next_ = 0;
    std::vector<std::string>* images_ = nullptr;
    std::vector<std::uint8_t> pair_[2];
    // Frames larger than 640 x 480 are encoded on every core; its threads and buffers serve
    // the whole capture.
    PngEncoder encoder_;
};

// One run of the camera: the frames of each planned series, through the acquisition that a
// plain run uses.
class Sweep final : private AcquisitionEvents {
  public:
    Sweep(Session& session, const fs::path& folder, int total_frames, const FrameFormat& format)
        : session_(session),
          writer_(folder, format.width(), format.height()),
          progress_(total_frames, stderr_is_terminal(),
                    stderr_is_terminal() && stderr_erases_lines()) {}

    // Sets the exposure, then takes `count` frames into the series, named PREFIX_NNN.png
    // from `first`. false: the run ends (the reason is printed; interrupted() tells a
    // signal).
    bool take(const Exposure& exposure, const char* prefix, int first, int count,
              std::vector<std::string>& images) {
        Camera& camera = session_.camera();
        const int status = exposure.shutter >= 0
                               ? camera.control(Feature::shutter)
                                     .set_value(static_cast<std::uint16_t>(exposure.shutter), 0)
                               : camera.control(Feature::shutter).set_exposure_us(exposure.us);
        if (status != 0) {
            progress_.clear();
            report_refused_call(camera, status);
            return false;
        }
        prefix_ = prefix;
        first_ = first;
        writer_.begin(prefix, first, images);
        FrameSink* const sinks[] = {&writer_};
        AcquisitionPolicy policy{count, FRAME_ATTEMPTS};
        policy.leave_out_timed_out = false;
        const AcquisitionResult result = acquire(camera, policy, sinks, *this, interrupted);
        progress_.clear();
        switch (result.end) {
            case AcquisitionResult::End::complete:
                return true;
            case AcquisitionResult::End::stalled:
                complain("the camera answers but sent no frame for " +
                         std::to_string(STALL_DEADLINES) + " frame deadlines in a row");
                return false;
            case AcquisitionResult::End::sink_failed:
                if (!interrupted()) complain("cannot store a frame: " + result.sink_error);
                return false;
            default:
                return false;
        }
    }

    emva::PairStatistics statistics() const { return writer_.statistics(); }
    void clear() { progress_.clear(); }
    int frames_stored() const { return done_ - removed_; }
    // Frames stored and then removed again (a step the camera rounded onto the one before).
    void forget_frames(int count) { removed_ += count; }

  private:
    void start_timed_out() override {
        progress_.clear();
        complain("the camera's start timed out; the frames are waited for all the same");
    }
    void start_failed(int status) override {
        progress_.clear();
        complain("the camera did not start: " + std::to_string(status) + " (" +
                 status_meaning(status) + ")");
    }
    void frame_timed_out(int, bool asking_again) override {
        progress_.clear();
        if (asking_again) complain("a frame timed out; asking for it again");
    }
    void frame_failed(int frame, int status) override {
        progress_.clear();
        complain("frame " + std::to_string(first_ + frame) + " of '" + prefix_ +
                 "' failed: " + std::to_string(status) + " (" + status_meaning(status) + ")");
    }
    void frame_done(int) override { progress_.update(++done_); }
    void stop_failed(int status) override {
        progress_.clear();
        report_refused_call(session_.camera(), status);
    }

    Session& session_;
    SeriesWriter writer_;
    Progress progress_;
    std::string prefix_;
    int first_ = 0;
    int done_ = 0;
    int removed_ = 0;
};

// After a signal: what the folder holds, where the frames stored are known (frames >= 0).
int interrupted_capture(const CaptureOptions& o, int frames = -1) {
    const std::string folder = printable(o.folder.string());
    if (o.dark) {
        std::fprintf(stderr, "camavg emva1288: interrupted; the descriptor in '%s' is unchanged",
                     folder.c_str());
        if (frames > 0)
            std::fprintf(stderr, "; the %d dark frames stored before it stay beside it", frames);
        std::fputc('\n', stderr);
    } else if (frames == 0) {
        std::fprintf(stderr, "camavg emva1288: interrupted; '%s' holds no frames\n",
                     folder.c_str());
    } else if (frames > 0) {
        std::fprintf(stderr,
                     "camavg emva1288: interrupted; '%s' holds the %d frames stored before it "
                     "but no descriptor\n",
                     folder.c_str(), frames);
    } else {
        std::fprintf(stderr, "camavg emva1288: interrupted; '%s' holds frames but no descriptor\n",
                     folder.c_str());
    }
    return interrupt_exit_status();
}

// After a series that ended early, its reason printed: what the folder holds, as after a
// signal.
int ended_capture(const CaptureOptions& o, const Sweep& sweep) {
    if (interrupted()) return interrupted_capture(o, sweep.frames_stored());
    std::fprintf(stderr,
                 o.dark ? "camavg emva1288: the descriptor in '%s' is unchanged; the %d dark "
                          "frames stored before the failure stay beside it\n"
                        : "camavg emva1288: '%s' holds the %d frames stored before the failure "
                          "but no descriptor\n",
                 printable(o.folder.string()).c_str(), sweep.frames_stored());
    return EXIT_FAILED;
}

Stored store_descriptor(const fs::path& folder, const std::string& text) {
    return store_bytes((folder / emva::DESCRIPTOR_NAME).string().c_str(),
                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The descriptor stored, or why not (exit status 1), or the interrupt's status.
int descriptor_stored(const CaptureOptions& o, const std::string& text) {
    const Stored stored = store_descriptor(o.folder, text);
    if (stored.abandoned()) return interrupted_capture(o);
    if (stored.failed()) {
        std::string message = stored.message;
        if (stored.system_error != 0)
            message += std::string(": ") + std::strerror(stored.system_error);
        complain("the descriptor was not stored: " + message);
        return EXIT_FAILED;
    }
    std::printf("dataset: %s\n", (o.folder / emva::DESCRIPTOR_NAME).string().c_str());
    return EXIT_OK;
}

// The sweep's exposures when they are shutter registers: spaced evenly in time from FROM
// to TO, each the register nearest its time, duplicates dropped.
bool plan_registers(const CaptureOptions& o, std::vector<Exposure>& exposures, std::string& error) {
    const auto [low, high] = *o.shutters;
    const double from = register_us(low), to = register_us(high);
    for (int k = 0; k < o.steps; ++k) {
        const int s = nearest_register(from + (to - from) * k / (o.steps - 1));
        if (!exposures.empty() && exposures.back().shutter == s) continue;
        exposures.push_back(Exposure{s, register_us(s)});
    }
    if (exposures.size() < 3) {
        error = "--shutter " + std::to_string(low) + ":" + std::to_string(high) +
                " gives fewer than three distinct exposure times";
        return false;
    }
    if (static_cast<int>(exposures.size()) < o.steps) {
        std::fprintf(stderr,
                     "camavg emva1288: the shutter register gives only %zu distinct exposure "
                     "times in %d:%d\n",
                     exposures.size(), low, high);
    }
    return true;
}

int capture(const CaptureOptions& given) {
    CaptureOptions o = given;
    std::error_code ec;
    const fs::path descriptor = o.folder / emva::DESCRIPTOR_NAME;
    emva::Dataset dataset;
    std::vector<Exposure> exposures;
    std::string error;

    // 1. What to take: a new sweep, or the dark series of the dataset already there, at
    //    each series' own register, or its exposure time where it notes none.
    if (o.dark) {
        if (!emva::read_descriptor(o.folder, dataset, error)) {
            return usage_error(error + " (take the bright series first, without --dark)");
        }
        for (const emva::Series& s : dataset.series) {
            if (s.dark) return usage_error("'" + descriptor.string() + "' already has dark series");
        }
        for (std::size_t k = 0; k < dataset.series.size(); ++k) {
            // A name already in the folder could be a link that leads elsewhere.
            for (std::size_t i = 0; i < dataset.series[k].images.size(); ++i) {
                char name[48];
                std::snprintf(name, sizeof name, "d%02zu_%03zu.png", k, i);
                if (fs::symlink_status(o.folder / name, ec).type() != fs::file_type::not_found) {
                    return usage_error("'" + (o.folder / name).string() +
                                       "' is in the way of the dark series");
                }
            }
        }
    } else {
        if (o.shutters && o.exposures_us) {
            return usage_error(
                "give the sweep either as shutter registers (--shutter) or as times "
                "(--exposure), not both");
        }
        if (o.shutters && !plan_registers(o, exposures, error)) return usage_error(error);
        if (fs::exists(o.folder, ec) && !fs::is_empty(o.folder, ec)) {
            return usage_error("'" + o.folder.string() +
                               "' is not empty: a new dataset needs a new or empty folder");
        }
    }
    const bool made = fs::create_directories(o.folder, ec);
    if (!fs::is_directory(o.folder, ec))
        return usage_error("cannot make the folder '" + o.folder.string() + "'");
    if (const char* trace = std::getenv("CAMAVG_TRACE"); trace != nullptr && *trace != '\0') {
        if (!trace_spares_inputs(o, dataset, trace, error)) {
            if (made) fs::remove(o.folder, ec);  // the empty folder this run made
            return usage_error(error);
        }
    }
    if (const char* what = nullptr;
        const int problem = check_output(descriptor.string().c_str(), &what)) {
        return usage_error(std::string(what) + " '" + descriptor.string() +
                           "': " + std::strerror(problem));
    }

    // 2. The camera, set up as for an ordinary run.
    std::unique_ptr<CameraBackend> backend = make_backend(o.camera, o.scenario, error);
    if (!backend) {
        complain(error);
        return EXIT_USAGE;
    }
    if (backend->simulated()) {
        std::fprintf(stderr,
                     "camavg emva1288: simulated camera: this dataset is not a measurement\n");
    }
    SessionRequest request;
    request.format = o.format;
    request.trace_header = std::string("camavg ") + CAMAVG_VERSION + ", camera " + o.camera +
                           ", emva1288 capture" + (o.dark ? " --dark" : "");
    request.trace_must_not_be = {descriptor.string()};
    std::unique_ptr<Session> session = Session::open(std::move(backend), request, error);
    if (!session) {
        complain(error);
        return EXIT_USAGE;
    }
    Camera& camera = session->camera();
    CameraSettings settings;
    if (setup_camera(camera, settings) != 0) {
        complain("the camera could not be set up; nothing was taken");
        return EXIT_FAILED;
    }
    if (interrupted()) return interrupted_capture(o, 0);
    if (!camera.format()) {
        complain("the camera cannot take the frame format; nothing was taken");
        return EXIT_FAILED;
    }
    const FrameFormat format = *camera.format();
    const int bits = camera.bit_depth();
    if (bits < 1 || bits > 16) {
        complain("the camera reports " + std::to_string(bits) + "-bit samples");
        return EXIT_FAILED;
    }
    // The exposure the camera reports for what was just set, else the one asked for.
    const auto exposure_ns = [&camera](const Exposure& e) {
        const CameraDescription d = camera.describe();
        if (d.exposure_us) return *d.exposure_us * 1000.0;
        return std::round((e.shutter >= 0 ? register_us(e.shutter) : e.us) * 1000.0);
    };

    // 3. The series.
    if (o.dark) {
        int total = 0;
        for (const emva::Series& s : dataset.series) total += static_cast<int>(s.images.size());
        Sweep sweep(*session, o.folder, total, format);
        emva::Dataset out = dataset;
        out.series.clear();
        for (std::size_t k = 0; k < dataset.series.size(); ++k) {
            const emva::Series& bright = dataset.series[k];
            const Exposure exposure{bright.shutter, bright.exposure_ns / 1000.0};
            emva::Series dark;
            dark.dark = true;
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "d%02zu", k);
            if (!sweep.take(exposure, prefix, 0, static_cast<int>(bright.images.size()),
                            dark.images))
                return ended_capture(o, sweep);
            dark.exposure_ns = bright.exposure_ns;
            dark.shutter = bright.shutter;
            const emva::PairStatistics st = sweep.statistics();
            sweep.clear();
            if (bright.shutter >= 0) {
                std::printf(
                    "dark %zu/%zu: shutter %d, %zu frames, mean %.2f DN, variance %.3f DN^2\n",
                    k + 1, dataset.series.size(), bright.shutter, dark.images.size(), st.mean,
                    st.variance);
            } else {
                std::printf(
                    "dark %zu/%zu: exposure %.6g us, %zu frames, mean %.2f DN, variance %.3f "
                    "DN^2\n",
                    k + 1, dataset.series.size(), bright.exposure_ns / 1000.0, dark.images.size(),
                    st.mean, st.variance);
            }
            out.series.push_back(bright);
            out.series.push_back(std::move(dark));
        }
        return descriptor_stored(o, emva::format_descriptor(out));
    }

    if (exposures.empty()) {
        // Times, spaced evenly, from FROM (the camera's shortest exposure unless given) to TO.
        std::pair<double, double> range{1.0, DEFAULT_LONGEST_US};
        if (o.exposures_us) {
            range = *o.exposures_us;
        } else if (const std::optional<Range> camera_range = camera.exposure_range_us()) {
            range.first = std::max(camera_range->min, 0.0);
            if (range.first >= range.second) {
                complain("the camera's shortest exposure, " + std::to_string(range.first) +
                         " us, is not below 2 ms: give the sweep with --exposure FROM:TO");
                return EXIT_FAILED;
            }
        } else {
            // A camera that cannot tell its times: the shutter register's sweep.
            o.shutters = std::pair<int, int>{1, 650};
            if (!plan_registers(o, exposures, error)) return usage_error(error);
        }
        for (int k = 0; !o.shutters && k < o.steps; ++k) {
            exposures.push_back(
                Exposure{-1, range.first + (range.second - range.first) * k / (o.steps - 1)});
        }
    }

    const int n = static_cast<int>(exposures.size());
    Sweep sweep(*session, o.folder, 2 * n + (o.stack - 2), format);
    dataset.bits = bits;
    dataset.width = format.width();
    dataset.height = format.height();
    if (o.photons_per_us <= 0) dataset.comments.emplace_back(emva::PLACEHOLDER_PHOTONS_NOTE);
    // The camera and its operating point, for the report's camera section.
    {
        const CameraDescription d = camera.describe();
        auto label = [&dataset](const char* name, const std::string& value) {
            if (!value.empty()) dataset.comments.push_back(std::string("l ") + name + " " + value);
        };
        label("vendor", d.vendor);
        label("model", d.model);
        label("serial", d.serial);
        label("camera", o.camera);
        if (d.gain_db) {
            char gain[32];
            std::snprintf(gain, sizeof gain, "%.4g dB", *d.gain_db);
            label("gain", gain);
        }
        label("bits", std::to_string(bits));
    }
    std::vector<emva::PairStatistics> stats;
    std::vector<Exposure> taken;
    for (int k = 0; k < n; ++k) {
        emva::Series s;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "b%02zu", dataset.series.size());
        if (!sweep.take(exposures[k], prefix, 0, 2, s.images)) return ended_capture(o, sweep);
        s.shutter = exposures[k].shutter;
        s.exposure_ns = exposure_ns(exposures[k]);
        if (!dataset.series.empty() && dataset.series.back().exposure_ns == s.exposure_ns) {
            // The camera rounded two times to one: the step adds nothing.
            std::fprintf(stderr,
                         "camavg emva1288: the camera took %.6g us for two steps; one is left "
                         "out\n",
                         s.exposure_ns / 1000.0);
            int removed = 0;
            for (const std::string& image : s.images) removed += fs::remove(o.folder / image, ec);
            sweep.forget_frames(removed);
            continue;
        }
        const double us = s.exposure_ns / 1000.0;
        s.photons = o.photons_per_us > 0 ? o.photons_per_us * us : us;
        stats.push_back(sweep.statistics());
        sweep.clear();
        if (s.shutter >= 0) {
            std::printf(
                "step %d/%d: shutter %d, exposure %.6g us, mean %.2f DN, variance %.3f "
                "DN^2\n",
                k + 1, n, s.shutter, us, stats.back().mean, stats.back().variance);
        } else {
            std::printf("step %d/%d: exposure %.6g us, mean %.2f DN, variance %.3f DN^2\n", k + 1,
                        n, us, stats.back().mean, stats.back().variance);
        }
        taken.push_back(exposures[k]);
        dataset.series.push_back(std::move(s));
    }
    if (stats.size() < 3) {
        complain("the camera gave fewer than three distinct exposure times");
        return EXIT_FAILED;
    }
    // Saturation is where the variance peaks; the stack goes to the step nearest half of it,
    // counted from the shortest exposure.
    std::size_t saturation = 0;
    for (std::size_t k = 1; k < stats.size(); ++k) {
        if (stats[k].variance > stats[saturation].variance) saturation = k;
    }
    if (saturation + 1 == stats.size()) {
        std::fprintf(stderr,
                     "camavg emva1288: the variance still grows at the last step: the sweep "
                     "may not reach saturation (raise TO)\n");
    }
    const double half = (stats[0].mean + stats[saturation].mean) / 2.0;
    std::size_t stack = 0;
    for (std::size_t k = 1; k <= saturation; ++k) {
        if (std::fabs(stats[k].mean - half) < std::fabs(stats[stack].mean - half)) stack = k;
    }
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "b%02zu", stack);
    // The stack is a series of its own (more than two images: the spatial measurement),
    // beginning with the step's pair.
    emva::Series stack_series = dataset.series[stack];
    if (!sweep.take(taken[stack], prefix, 2, o.stack - 2, stack_series.images))
        return ended_capture(o, sweep);
    dataset.series.push_back(std::move(stack_series));
    sweep.clear();
    if (taken[stack].shutter >= 0) {
        std::printf("stack: %d frames at step %zu (shutter %d), saturation at step %zu\n", o.stack,
                    stack + 1, taken[stack].shutter, saturation + 1);
    } else {
        std::printf("stack: %d frames at step %zu (exposure %.6g us), saturation at step %zu\n",
                    o.stack, stack + 1, dataset.series[stack].exposure_ns / 1000.0, saturation + 1);
    }
    if (const int status = descriptor_stored(o, emva::format_descriptor(dataset)); status != 0)
        return status;
    std::fprintf(stderr,
                 "camavg emva1288: now cover the sensor and run 'camavg emva1288 capture %s "
                 "--dark'\n",
                 printable(o.folder.string()).c_str());
    return EXIT_OK;
}

// ---- analyse --------------------------------------------------------------------------

// The names in `folder` that are the dataset's own images, which a plot of the same name
// would replace. An image is there when its own folder is the same directory, however
// its entry spells it ("./snr.png", "sub/../snr.png", a link to the folder), or when its entry
// is a link, anywhere, to a file there.
std::vector<std::string> images_in_folder(const fs::path& folder, const emva::Dataset& dataset) {
    std::vector<std::string> names;
    const fs::path here = folder.empty() ? fs::path(".") : folder;
    for (const emva::Series& series : dataset.series) {
        for (const std::string& entry : series.images) {
            // The entry as spelled, and the file it leads to through any link.
            const fs::path image = emva::image_path(folder, entry);
            std::error_code ec;
            const fs::path target = fs::canonical(image, ec);
            for (const fs::path& name : {image, ec ? image : target}) {
                const fs::path parent = name.has_parent_path() ? name.parent_path() : ".";
                std::error_code same_ec;
                if (fs::equivalent(parent, here, same_ec))
                    names.push_back(name.filename().string());
            }
        }
    }
    return names;
}

int analyse(const CaptureOptions& o) {
    // 1. The descriptor, read whole (a read error is an error, never an early end).
    emva::Dataset dataset;
    std::string error;
    if (!emva::read_descriptor(o.folder, dataset, error)) {
        complain(error);
        return EXIT_FAILED;
    }
    std::error_code ec;
    const fs::path folder = fs::is_directory(o.folder, ec) ? o.folder : o.folder.parent_path();

    // 2. The images, on all cores, each buffer sized from the image's own header.
    std::vector<emva::SeriesStatistics> statistics;
    emva::ReadReport read;
    if (!emva::dataset_statistics(folder, dataset, statistics, error, o.threads, &read)) {
        complain(error);
        return EXIT_FAILED;
    }
    if (!read.memory_note.empty()) complain(read.memory_note);

    // 3. The figures.
    emva::Figures figures;
    if (!emva::compute_figures(dataset, statistics, figures, error)) {
        complain(error);
        return EXIT_FAILED;
    }
    if (!read.alignment_note.empty())
        figures.notes.insert(figures.notes.begin(), read.alignment_note);
    std::fputs(emva::figures_text(figures).c_str(), stdout);
    for (const std::string& note : figures.notes) complain("note: " + note);
    for (const std::string& warning : figures.warnings) complain("warning: " + warning);
    if (figures.placeholder_photons) {
        std::fprintf(stderr,
                     "camavg emva1288: the photon counts are placeholders: R, QE and the "
                     "photon figures are meaningless\n");
    }

    // 4. The report and plots go beside the dataset, each written whole beside its name and
    //    never through a link planted there: a folder that cannot take them (a published
    //    dataset on a read-only disk) keeps the figures above as the only result.
    const fs::path report_path = folder / "report.md";
    // A link planted as report.md is replaced, not followed: then the folder itself is checked.
    const fs::path check_path =
        fs::is_symlink(report_path, ec) ? folder / ".camavg-report-check" : report_path;
    const char* what = nullptr;
    if (const int problem = check_output(check_path.string().c_str(), &what); problem != 0) {
        complain(std::string("no report: ") + what + " '" + report_path.string() +
                 "': " + std::strerror(problem));
        return EXIT_FAILED;
    }
    std::vector<std::string> plots;
    if (o.plots) {
        std::vector<std::string> problems;
        emva::write_plots(folder, figures, images_in_folder(folder, dataset), plots, problems);
        for (const std::string& problem : problems) complain("no plots: " + problem);
    }
    const std::string report = emva::report_markdown(dataset, figures, plots);
    if (!emva::store_in_folder(folder, "report.md", report, error)) {
        if (interrupted()) return interrupt_exit_status();
        complain("no report: " + error);
        return EXIT_FAILED;
    }
    std::fprintf(stderr, "camavg emva1288: report in '%s'\n",
                 printable(report_path.string()).c_str());
    return EXIT_OK;
}

}  // namespace

int emva1288_main(int argc, const char* const* argv) {
    if (argc < 2) return usage_error("capture or analyse?");
    const std::string_view word = argv[1];
    if (word == "-h" || word == "--help") {
        print_emva_help(stdout);
        return EXIT_OK;
    }
    const Subcommand* sub = nullptr;
    for (const Subcommand& s : SUBCOMMANDS) {
        if (word == s.name) sub = &s;
    }
    if (sub == nullptr) return usage_error("unknown subcommand '" + std::string(word) + "'");
    CaptureOptions o;
    bool have_folder = false;
    for (int j = 2; j < argc; ++j) {
        const std::string_view arg = argv[j];
        if (arg == "-h" || arg == "--help") {
            print_emva_help(stdout);
            return EXIT_OK;
        }
        if (!arg.starts_with("-")) {
            if (have_folder) return usage_error("unexpected argument '" + std::string(arg) + "'");
            if (arg.empty()) return usage_error("the folder's name is empty");
            o.folder = fs::path(std::string(arg));
            have_folder = true;
            continue;
        }
        const SubcommandOption* option = nullptr;
        for (const SubcommandOption& candidate : SUBCOMMAND_OPTIONS) {
            if (arg == candidate.name && std::string_view(candidate.subcommand) == sub->name)
                option = &candidate;
        }
        if (option == nullptr) {
            return usage_error("unknown option '" + std::string(arg) + "' for " + sub->name);
        }
        std::string_view value;
        if (option->value != nullptr) {
            if (j + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
            value = argv[++j];
        }
        if (std::string problem = option->apply(o, value); !problem.empty()) {
            return usage_error(problem);
        }
    }
    if (!have_folder) return usage_error(std::string(sub->name) + " needs the dataset's folder");
    if (o.dark && o.photons_per_us > 0)
        return usage_error("--photons-per-us belongs to the bright series, not to --dark");
    if (o.camera.empty()) o.camera = default_camera_name();
    return sub->run(o);
}
