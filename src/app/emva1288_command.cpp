#include "emva1288_command.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "backends.h"
#include "camera.h"
#include "conversions.h"
#include "emva_analysis.h"
#include "emva_dataset.h"
#include "emva_output.h"
#include "emva_report.h"
#include "interrupt.h"
#include "measurement_file.h"
#include "options.h"
#include "output_file.h"
#include "png_export.h"
#include "progress.h"
#include "run.h"
#include "setup.h"
#include "terminal.h"

namespace fs = std::filesystem;

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int FRAME_ATTEMPTS = 3;
// zlib's fastest level: a camera's noisy frames hardly compress further, and a dataset of
// hundreds of frames should not wait on it.
constexpr int FRAME_COMPRESSION = 1;  // a frame that times out is asked for again, this often

struct CaptureOptions {
    fs::path folder;
    int shutter_from = 1;
    int shutter_to = 650;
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

int capture(const CaptureOptions& options);
int analyse(const CaptureOptions& options);

const Subcommand SUBCOMMANDS[] = {
    {"capture",
     "Takes a pair of frames at each of K exposure times spaced evenly in time from the\n"
     "shutter register FROM to TO, then L - 2 more at the step nearest half of saturation,\n"
     "and writes DIR/EMVA1288_Data.txt with the 16-bit PNG frames beside it. Run it again\n"
     "with --dark, the sensor covered, for the dark series.\n",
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
    {"capture", "--shutter", "FROM:TO", "shutter register range, 0 ... 3323 (default 1:650)",
     [](CaptureOptions& o, std::string_view v) {
         const auto colon = v.find(':');
         if (colon == std::string_view::npos ||
             !whole_number(v.substr(0, colon), 0, SHUTTER_MAX, o.shutter_from) ||
             !whole_number(v.substr(colon + 1), 0, SHUTTER_MAX, o.shutter_to))
             return std::string("--shutter needs FROM:TO, two register values 0 ... 4095");
         return std::string();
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
    std::fputs(
        "\nExit status: 0 done; 1 the camera failed or the dataset cannot be analysed;\n"
        "2 bad command line or folder; 130 interrupted (no descriptor names an incomplete\n"
        "series).\n",
        out);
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
    for (int s = 1; s <= SHUTTER_MAX; ++s) {
        const double t = register_us(s);
        if (!std::isfinite(t)) break;
        if (std::fabs(t - t_us) < std::fabs(register_us(best) - t_us)) best = s;
    }
    return best;
}

// One run of the camera: the frames of each planned series, stored as PNG files.
class Sweep {
  public:
    Sweep(const fs::path& folder, int total_frames)
        : folder_(folder),
          progress_(total_frames, stderr_is_terminal(),
                    stderr_is_terminal() && stderr_erases_lines()) {}

    // Sets the exposure, then takes `count` frames into the series, named PREFIX_NN.png from
    // `first`. The last two frames stay in pair_ for the statistics. false: the run ends (the
    // reason is printed; interrupted() tells a signal).
    bool take(int shutter, const std::string& prefix, int first, int count,
              std::vector<std::string>& images) {
        int status =
            camera.control(Feature::shutter).set_value(static_cast<std::uint16_t>(shutter), 0);
        if (status != 0) {
            progress_.clear();
            report_refused_call(status);
            return false;
        }
        status = camera.start_acquisition();
        if (interrupted()) return stop();
        if (status != 0) {
            progress_.clear();
            complain("the camera did not start: " + std::to_string(status) + " (" +
                     status_meaning(status) + ")");
            return false;
        }
        for (int k = first; k < first + count; ++k) {
            for (int attempt = 1;; ++attempt) {
                status = camera.acquire_image();
                if (interrupted()) return stop();
                if (status == 0) break;
                progress_.clear();
                if (status != FRAME_TIMEOUT || attempt == FRAME_ATTEMPTS) {
                    complain("frame " + std::to_string(k) + " of '" + prefix + "' failed: " +
                             std::to_string(status) + " (" + status_meaning(status) + ")");
                    camera.stop_acquisition();
                    return false;
                }
                complain("a frame timed out; asking for it again");
            }
            const unsigned char* raw = camera.raw_data(nullptr);
            char name[64];
            std::snprintf(name, sizeof name, "%s_%03d.png", prefix.c_str(), k);
            if (!write_png_file((folder_ / name).string().c_str(), raw, FRAME_COMPRESSION))
                return stop();
            images.emplace_back(name);
            std::memcpy(pair_[k % 2], raw, FRAME_BYTES);
            progress_.update(++done_);
        }
        if (const int stopped = camera.stop_acquisition(); stopped != 0) {
            progress_.clear();
            report_refused_call(stopped);
            return false;
        }
        return true;
    }

    // The statistics of the series' last two frames.
    emva::PairStatistics statistics() const {
        static std::uint16_t samples[2][IMAGE_PIXELS];
        for (int f = 0; f < 2; ++f) {
            for (std::size_t p = 0; p < IMAGE_PIXELS; ++p)
                samples[f][p] =
                    static_cast<std::uint16_t>((pair_[f][2 * p] << 8) | pair_[f][2 * p + 1]);
        }
        return emva::pair_statistics(samples[0], samples[1], IMAGE_PIXELS);
    }
    void clear() { progress_.clear(); }

  private:
    bool stop() {
        progress_.clear();
        camera.stop_acquisition();
        return false;
    }

    fs::path folder_;
    Progress progress_;
    int done_ = 0;
    static inline std::uint8_t pair_[2][FRAME_BYTES];
};

// Exposure time in ns the camera reports for the register just set, else the table's.
double exposure_ns(int shutter) {
    const CameraDescription d = camera.describe();
    if (d.exposure_us) return *d.exposure_us * 1000.0;
    return std::round(register_us(shutter) * 1000.0);
}

int interrupted_capture(const CaptureOptions& o) {
    std::fprintf(stderr,
                 o.dark ? "camavg emva1288: interrupted; the descriptor in '%s' is unchanged\n"
                        : "camavg emva1288: interrupted; '%s' holds frames but no descriptor\n",
                 printable(o.folder.string()).c_str());
    return interrupt_exit_status();
}

bool store_descriptor(const fs::path& folder, const std::string& text) {
    return store_bytes((folder / emva::DESCRIPTOR_NAME).string().c_str(),
                       reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

int capture(const CaptureOptions& o) {
    std::error_code ec;
    const fs::path descriptor = o.folder / emva::DESCRIPTOR_NAME;
    emva::Dataset dataset;
    std::vector<int> shutters;
    std::string error;

    // 1. What to take: a new sweep, or the dark series of the dataset already there.
    if (o.dark) {
        if (!emva::read_descriptor(o.folder, dataset, error)) {
            return usage_error(error + " (take the bright series first, without --dark)");
        }
        for (const emva::Series& s : dataset.series) {
            if (s.dark) return usage_error("'" + descriptor.string() + "' already has dark series");
        }
        for (const emva::Series& s : dataset.series) {
            if (s.shutter < 0)
                return usage_error("line " + std::to_string(s.line) + " of '" +
                                   descriptor.string() +
                                   "' notes no shutter register: it was not taken by camavg");
        }
    } else {
        if (fs::exists(descriptor, ec)) {
            return usage_error("'" + descriptor.string() +
                               "' exists: a new dataset needs a folder of its own");
        }
        const double from = register_us(o.shutter_from), to = register_us(o.shutter_to);
        if (!std::isfinite(from) || !std::isfinite(to) || o.shutter_from >= o.shutter_to) {
            return usage_error(
                "--shutter FROM:TO needs FROM < TO, both with an exposure time "
                "(0 ... 3323)");
        }
        for (int k = 0; k < o.steps; ++k) {
            const int s = nearest_register(from + (to - from) * k / (o.steps - 1));
            if (!shutters.empty() && shutters.back() == s) continue;
            shutters.push_back(s);
        }
        if (shutters.size() < 3) {
            return usage_error("--shutter " + std::to_string(o.shutter_from) + ":" +
                               std::to_string(o.shutter_to) +
                               " gives fewer than three distinct exposure times");
        }
        if (static_cast<int>(shutters.size()) < o.steps) {
            std::fprintf(stderr,
                         "camavg emva1288: the shutter register gives only %zu distinct "
                         "exposure times in %d:%d\n",
                         shutters.size(), o.shutter_from, o.shutter_to);
        }
    }
    fs::create_directories(o.folder, ec);
    if (!fs::is_directory(o.folder, ec))
        return usage_error("cannot make the folder '" + o.folder.string() + "'");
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
    std::FILE* trace = nullptr;
    if (!open_camera_trace({descriptor.string()}, "", trace, error)) {
        complain(error);
        return EXIT_USAGE;
    }
    const std::string header = std::string("camavg ") + CAMAVG_VERSION + ", camera " + o.camera +
                               ", emva1288 capture" + (o.dark ? " --dark" : "");
    camera.set_trace(trace, header.c_str());
    camera.use_backend(std::move(backend));
    set_output_commit_guard(interrupted);
    set_wait_cancel(interrupted);
    if (setup_camera() != 0) {
        complain("the camera could not be set up; nothing was taken");
        return EXIT_FAILED;
    }
    if (interrupted()) return interrupted_capture(o);
    const int bits = camera.bit_depth();
    if (bits < 1 || bits > 16) {
        complain("the camera reports " + std::to_string(bits) + "-bit samples");
        return EXIT_FAILED;
    }

    // 3. The series.
    if (o.dark) {
        int total = 0;
        for (const emva::Series& s : dataset.series) total += static_cast<int>(s.images.size());
        Sweep sweep(o.folder, total);
        emva::Dataset out = dataset;
        out.series.clear();
        for (std::size_t k = 0; k < dataset.series.size(); ++k) {
            const emva::Series& bright = dataset.series[k];
            emva::Series dark;
            dark.dark = true;
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "d%02zu", k);
            if (!sweep.take(bright.shutter, prefix, 0, static_cast<int>(bright.images.size()),
                            dark.images))
                return interrupted() ? interrupted_capture(o) : EXIT_FAILED;
            dark.exposure_ns = bright.exposure_ns;
            dark.shutter = bright.shutter;
            const emva::PairStatistics st = sweep.statistics();
            sweep.clear();
            std::printf("dark %zu/%zu: shutter %d, %zu frames, mean %.2f DN, variance %.3f DN^2\n",
                        k + 1, dataset.series.size(), bright.shutter, dark.images.size(), st.mean,
                        st.variance);
            out.series.push_back(bright);
            out.series.push_back(std::move(dark));
        }
        if (!store_descriptor(o.folder, emva::format_descriptor(out)))
            return interrupted_capture(o);
        std::printf("dataset: %s\n", descriptor.string().c_str());
        return EXIT_OK;
    }

    const int n = static_cast<int>(shutters.size());
    Sweep sweep(o.folder, 2 * n + (o.stack - 2));
    dataset.bits = bits;
    dataset.width = IMAGE_WIDTH;
    dataset.height = IMAGE_HEIGHT;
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
    for (int k = 0; k < n; ++k) {
        emva::Series s;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "b%02d", k);
        if (!sweep.take(shutters[k], prefix, 0, 2, s.images))
            return interrupted() ? interrupted_capture(o) : EXIT_FAILED;
        s.shutter = shutters[k];
        s.exposure_ns = exposure_ns(shutters[k]);
        const double us = s.exposure_ns / 1000.0;
        s.photons = o.photons_per_us > 0 ? o.photons_per_us * us : us;
        stats.push_back(sweep.statistics());
        sweep.clear();
        std::printf("step %d/%d: shutter %d, exposure %.6g us, mean %.2f DN, variance %.3f DN^2\n",
                    k + 1, n, shutters[k], us, stats.back().mean, stats.back().variance);
        dataset.series.push_back(std::move(s));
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
                     "may not reach saturation (raise TO in --shutter)\n");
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
    if (!sweep.take(shutters[stack], prefix, 2, o.stack - 2, stack_series.images))
        return interrupted() ? interrupted_capture(o) : EXIT_FAILED;
    dataset.series.push_back(std::move(stack_series));
    sweep.clear();
    std::printf("stack: %d frames at step %zu (shutter %d), saturation at step %zu\n", o.stack,
                stack + 1, shutters[stack], saturation + 1);
    if (!store_descriptor(o.folder, emva::format_descriptor(dataset)))
        return interrupted_capture(o);
    std::printf("dataset: %s\n", descriptor.string().c_str());
    std::fprintf(stderr,
                 "camavg emva1288: now cover the sensor and run 'camavg emva1288 capture %s "
                 "--dark'\n",
                 printable(o.folder.string()).c_str());
    return EXIT_OK;
}

// ---- analyse --------------------------------------------------------------------------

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
        emva::write_plots(folder, figures, plots, problems);
        for (const std::string& problem : problems) complain("no plots: " + problem);
    }
    const std::string report = emva::report_markdown(dataset, figures, plots);
    if (!emva::store_in_folder(folder, "report.md", report, error)) {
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
