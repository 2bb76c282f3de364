#include "run.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <new>
#include <string>

#include "backends.h"
#include "camera.h"
#include "conversions.h"
#include "emva1288_command.h"
#include "frame_accumulator.h"
#include "frame_moments.h"
#include "interrupt.h"
#include "measurement_outputs.h"
#include "output_file.h"
#include "png_export.h"
#include "progress.h"
#include "run_inputs.h"
#include "setup.h"
#include "terminal.h"

std::string printable(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg: %s\n", printable(problem).c_str());
}

int usage_error(const std::string& problem) {
    complain(problem);
    std::fprintf(stderr, "%s\n", usage_line());
    return EXIT_USAGE;
}

// What this run stores besides its PNG, and the dark and flat it applies.
MeasurementPlan plan;
FrameMoments moments;

// The UTC time now, ISO 8601 with milliseconds.
std::string utc_now() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(ms));
    return text;
}

// What the stored files say of the run: what the camera reported back where the backend
// could read it, else what was asked for.
Measurement describe_run(const Options& options, const std::string& started, int bits, int scale,
                         int grabbed) {
    const CameraDescription camera_said = camera.describe();
    Measurement m;
    m.content = "mean";
    m.unit = "counts";
    m.date_obs = started;
    if (camera_said.exposure_us) {
        m.exposure_s = *camera_said.exposure_us / 1e6;
    } else if (const float ms = shutter_register_to_ms(options.shutter); std::isfinite(ms)) {
        m.exposure_s = std::round(static_cast<double>(ms) * 1000.0) / 1e6;
    }
    m.gain_db =
        camera_said.gain_db ? *camera_said.gain_db : static_cast<double>(gain_to_db(SETUP_GAIN));
    m.shutter_register = options.shutter;
    m.gain_register = SETUP_GAIN;
    m.frames_asked = options.frames;
    m.frames_averaged = grabbed;
    m.frames_timed_out = options.frames - grabbed;
    m.bit_depth = bits;
    m.png_scale = scale;
    m.camera = options.camera;
    m.vendor = camera_said.vendor;
    m.model = camera_said.model;
    m.serial = camera_said.serial;
    m.software = std::string("camavg ") + CAMAVG_VERSION;
    m.dark = options.dark;
    m.flat = options.flat;
    return m;
}

// What the process has written, checked when it ends.
struct Outputs {
    std::string trace_path;  // empty: no trace
    std::string image_path;  // empty: no image stored
} outputs;

}  // namespace

bool open_camera_trace(const std::vector<std::string>& destinations, const std::string& image,
                       std::FILE*& trace, std::string& error) {
    trace = nullptr;
    const char* path = std::getenv("CAMAVG_TRACE");
    if (path == nullptr || *path == '\0') return true;
    for (const std::string& output : destinations) {
        if (same_destination(path, output)) {
            error = std::string("the trace file '") + path + "' (CAMAVG_TRACE) is the " +
                    (output == image ? "image's file" : "file '" + output + "'");
            return false;
        }
    }
    trace = std::fopen(path, "w");
    if (trace == nullptr) {
        error = std::string("cannot write the trace file '") + path +
                "' (CAMAVG_TRACE): " + std::strerror(errno);
        return false;
    }
    outputs.trace_path = path;
    return true;
}

namespace {

int stop_after_interrupt(Progress& progress, bool acquiring) {
    progress.clear();
    if (acquiring) camera.stop_acquisition();
    std::fprintf(stderr, "camavg: interrupted; nothing was stored\n");
    return interrupt_exit_status();
}

// The line after a "problem with taking pictures" line: what its status means.
void explain_failure(int status) {
    std::fprintf(stderr, "camavg: %s failed: %d (%s)\n", camera.last_call(), status,
                 status_meaning(status));
}

int run_command(int argc, const char* const* argv) {
    if (argc >= 2 && std::string_view(argv[1]) == EMVA1288_COMMAND) {
        return emva1288_main(argc - 1, argv + 1);
    }
    const ParsedCommandLine parsed = parse_options(argc, argv);
    switch (parsed.command) {
        case Command::help:
            print_help(stdout);
            return EXIT_IMAGE_STORED;
        case Command::version:
            std::printf("camavg %s\n", CAMAVG_VERSION);
            return EXIT_IMAGE_STORED;
        case Command::error:
            return usage_error(parsed.error);
        case Command::run:
            break;
    }

    Options options = parsed.options;
    if (options.camera.empty()) options.camera = default_camera_name();
    std::string error;
    std::unique_ptr<CameraBackend> backend = make_backend(options.camera, options.scenario, error);
    if (!backend) {
        complain(error);
        return EXIT_USAGE;
    }
    // Nothing the run writes may be a file it reads.
    std::vector<RunInput> inputs;
    const char* trace_path = std::getenv("CAMAVG_TRACE");
    if (!list_run_inputs(options, inputs, error) ||
        !outputs_spare_inputs(options, trace_path != nullptr ? trace_path : "", inputs, error)) {
        complain(error);
        return EXIT_USAGE;
    }
    // Every destination, and the dark and flat, are checked before the camera is touched: a
    // run of many frames must not end in a file that cannot be written.
    if (!plan_measurement(options, plan, error)) {
        complain(error);
        return EXIT_USAGE;
    }
    std::FILE* trace = nullptr;
    if (!open_camera_trace(output_paths(options), options.output, trace, error)) {
        // A FIFO's open waits for its reader: a signal there ends the run as anywhere else.
        if (interrupted()) {
            std::fprintf(stderr, "camavg: interrupted; nothing was stored\n");
            return interrupt_exit_status();
        }
        complain(error);
        return EXIT_USAGE;
    }
    if (backend->simulated()) {
        std::fprintf(stderr, "camavg: simulated camera: this image is not a measurement\n");
    }
    const std::string header =
        std::string("camavg ") + CAMAVG_VERSION + ", camera " + options.camera;
    camera.set_trace(trace, header.c_str());
    camera.use_backend(std::move(backend));
    set_output_commit_guard(interrupted);
    set_wait_cancel(interrupted);
    return capture_run(options);
}

// What is only known at the end: a trace or standard output that could not be written.
int finish(int status) {
    if (!camera.set_trace(nullptr)) {
        complain("the trace file '" + outputs.trace_path + "' could not be written in full");
    }
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::string message = "standard output could not be written";
        if (error != 0) message += std::string(": ") + std::strerror(error);
        if (!outputs.image_path.empty())
            message += "; the image was stored as '" + outputs.image_path + "'";
        complain(message);
        return status == EXIT_IMAGE_STORED ? EXIT_ACQUISITION_FAILED : status;
    }
    return status;
}

}  // namespace

int camavg_main(int argc, const char* const* argv) {
    install_interrupt_handlers();
    ensure_standard_descriptors();
    int status;
    try {
        status = run_command(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "camavg: out of memory; nothing was stored\n");
        if (camera.backend() != nullptr) camera.stop_acquisition();
        status = EXIT_ACQUISITION_FAILED;
    }
    return finish(status);
}

int capture_run(const Options& options) {
    // 1. Echo the options.
    std::printf("Camera_ShutterControl = %d\n", options.shutter);
    std::printf("N_frames_to_grab = %d\n", options.frames);

    // 2. Clear the sum and configure the camera. A failed setup shows in the statuses of
    //    the calls that follow.
    frame_sum.fill(0.0);
    const bool set_up = setup_camera() == 0;
    const bool terminal = stderr_is_terminal();
    Progress progress(options.frames, terminal, terminal && stderr_erases_lines());
    if (interrupted()) return stop_after_interrupt(progress, false);

    // 3. The exposure of this run. A camera that refuses it would take the image at
    //    another exposure than the one echoed above, so the run ends here. After a failed
    //    setup the start below reports the failure.
    int status =
        camera.control(Feature::shutter).set_value(static_cast<std::uint16_t>(options.shutter), 0);
    if (status != 0) {
        report_refused_call(status);
        if (set_up) {
            std::fprintf(stderr,
                         "camavg: the run's exposure could not be set; nothing was stored\n");
            return EXIT_ACQUISITION_FAILED;
        }
    }

    // The camera's bit depth, known once its video mode is set.
    const int bits = camera.bit_depth();
    if (bits < 1 || bits > 16) {
        std::fprintf(stderr, "camavg: the camera reports %d-bit samples; nothing was stored\n",
                     bits);
        return EXIT_ACQUISITION_FAILED;
    }
    if (bits != 12) {
        std::fprintf(stderr,
                     "camavg: the camera delivers %d-bit samples; the image holds %d x the "
                     "average\n",
                     bits, 1 << (16 - bits));
    }

    // Per-pixel moments only when a file or the summary needs them: otherwise each frame
    // costs what it always did.
    if (options.wants_moments()) moments.start(static_cast<std::uint16_t>((1u << bits) - 1));

    // 4. Start acquiring.
    if (interrupted()) return stop_after_interrupt(progress, false);
    const std::string started = utc_now();
    status = camera.start_acquisition();
    if (interrupted()) return stop_after_interrupt(progress, true);
    if (status == FRAME_TIMEOUT) {
        std::printf("camera frame timed out! 1 \n");
    } else if (status != 0) {
        std::printf("problem with taking pictures_1, error= %d\n", status);
        explain_failure(status);
        return EXIT_ACQUISITION_FAILED;
    }

    // 5. Grab and sum the frames. A timed-out frame is reported and left out.
    int grabbed = 0;
    for (int i = 0; i < options.frames; ++i) {
        if (interrupted()) return stop_after_interrupt(progress, true);
        status = camera.acquire_image();
        // A signal cuts the frame's wait short: that is no time-out.
        if (interrupted()) return stop_after_interrupt(progress, true);
        if (status == FRAME_TIMEOUT) {
            progress.clear();
            std::printf("camera frame timed out! 2, \n");
        } else if (status != 0) {
            progress.clear();
            std::printf("problem with taking pictures_2, error= %d \n", status);
            explain_failure(status);
            camera.stop_acquisition();
            return EXIT_ACQUISITION_FAILED;
        } else {
            const unsigned char* raw = camera.raw_data(nullptr);
            accumulate_frame(raw);
            if (moments.started()) moments.add(raw);
            ++grabbed;
        }
        progress.update(i + 1);
    }
    progress.clear();

    if (interrupted()) return stop_after_interrupt(progress, true);

    // 6. Stop, and average what arrived. The frames are in: a failed stop is only reported.
    if (const int stopped = camera.stop_acquisition(); stopped != 0) report_refused_call(stopped);
    if (grabbed == 0) {
        std::fprintf(stderr, "camavg: all %d frames timed out; nothing was stored\n",
                     options.frames);
        return EXIT_ACQUISITION_FAILED;
    }
    if (grabbed < options.frames) {
        std::fprintf(stderr, "camavg: %d of %d frames timed out; the image averages the other %d\n",
                     options.frames - grabbed, options.frames, grabbed);
    }
    // The mean in counts, corrected where asked. The image spans 16 bits whatever the
    // camera's depth (12-bit samples times 16); uncorrected it is (sum x scale) / N, each
    // whole-number average exact.
    // The mean plane is made only when a file or the summary needs it.
    const int scale = 1 << (16 - bits);
    static image_plane mean;
    const bool mean_needed =
        plan.corrects() || plan.image_format != FileFormat::png || moments.started();
    if (mean_needed) scale_image(frame_sum, mean, 1.0, grabbed);
    if (plan.corrects()) {
        apply_corrections(plan, mean);
        scale_image(mean, frame_sum, scale, 1.0);
    } else {
        scale_image(frame_sum, frame_sum, scale, grabbed);
    }

    // 7. Saturation report and image: full scale is the largest sample times the scale.
    const int largest = (1 << bits) - 1;
    std::printf(
        "maximum value of pixels in the image is %f,\nif it >= %d*%d=%d image is saturated\n",
        find_max_value(frame_sum), scale, largest, scale * largest);
    report_statistics(options, moments, mean, plan);
    if (plan.image_format == FileFormat::png) {
        if (!save_image_png(frame_sum, options.output.c_str())) {
            // A signal during the write: the new file is dropped before it replaces anything.
            return stop_after_interrupt(progress, false);
        }
        outputs.image_path = options.output;
    }
    std::vector<std::string> stored;
    const Measurement metadata = describe_run(options, started, bits, scale, grabbed);
    if (!store_measurement_files(options, plan, mean, moments, metadata, stored) || interrupted()) {
        if (!outputs.image_path.empty()) stored.insert(stored.begin(), outputs.image_path);
        if (stored.empty()) return stop_after_interrupt(progress, false);
        progress.clear();
        std::string list;
        for (const auto& path : stored) list += (list.empty() ? "'" : ", '") + path + "'";
        std::fprintf(stderr, "camavg: interrupted; only %s stored\n", printable(list).c_str());
        return interrupt_exit_status();
    }
    if (outputs.image_path.empty()) outputs.image_path = options.output;
    return EXIT_IMAGE_STORED;
}
