#include "run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends.h"
#include "camera.h"
#include "frame_accumulator.h"
#include "interrupt.h"
#include "png_export.h"
#include "progress.h"
#include "setup.h"
#include "terminal.h"

namespace {

int usage_error(const std::string& problem) {
    std::fprintf(stderr, "camavg: %s\n%s\n", problem.c_str(), usage_line());
    return EXIT_USAGE;
}

// Opens the file that CAMAVG_TRACE names, if any. Returns false with a reason when it
// cannot be written.
bool open_trace(std::FILE*& trace, std::string& error) {
    trace = nullptr;
    const char* path = std::getenv("CAMAVG_TRACE");
    if (path == nullptr || *path == '\0') return true;
    trace = std::fopen(path, "w");
    if (trace == nullptr) {
        error = std::string("cannot write the trace file '") + path +
                "' (CAMAVG_TRACE): " + std::strerror(errno);
        return false;
    }
    return true;
}

int stop_after_interrupt(Progress& progress) {
    progress.clear();
    camera.stop_acquisition();
    std::fprintf(stderr, "camavg: interrupted; nothing was stored\n");
    return EXIT_INTERRUPTED;
}

// The line after a "problem with taking pictures" line: what its status means.
void explain_failure(int status) {
    std::fprintf(stderr, "camavg: %s failed: %d (%s)\n", camera.last_call(), status,
                 status_meaning(status));
}

}  // namespace

int camavg_main(int argc, const char* const* argv) {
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
        std::fprintf(stderr, "camavg: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    std::FILE* trace = nullptr;
    if (!open_trace(trace, error)) {
        std::fprintf(stderr, "camavg: %s\n", error.c_str());
        return EXIT_USAGE;
    }
    if (backend->simulated()) {
        std::fprintf(stderr, "camavg: simulated camera: this image is not a measurement\n");
    }
    const std::string header =
        std::string("camavg ") + CAMAVG_VERSION + ", camera " + options.camera;
    camera.set_trace(trace, header.c_str());
    camera.use_backend(std::move(backend));
    install_interrupt_handlers();
    return capture_run(options);
}

int capture_run(const Options& options) {
    // 1. Echo the options.
    std::printf("Camera_ShutterControl = %d\n", options.shutter);
    std::printf("N_frames_to_grab = %d\n", options.frames);

    // 2. Clear the sum and configure the camera. A failed setup shows in the statuses of
    //    the calls that follow.
    frame_sum.fill(0.0);
    const bool set_up = setup_camera() == 0;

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

    // 4. Start acquiring.
    status = camera.start_acquisition();
    if (status == FRAME_TIMEOUT) {
        std::printf("camera frame timed out! 1 \n");
    } else if (status != 0) {
        std::printf("problem with taking pictures_1, error= %d\n", status);
        explain_failure(status);
        return EXIT_ACQUISITION_FAILED;
    }

    // 5. Grab and sum the frames. A timed-out frame is reported and left out.
    Progress progress(options.frames, stderr_is_terminal());
    int grabbed = 0;
    for (int i = 0; i < options.frames; ++i) {
        if (interrupted()) return stop_after_interrupt(progress);
        status = camera.acquire_image();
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
            accumulate_frame(camera.raw_data(nullptr));
            ++grabbed;
        }
        progress.update(i + 1);
    }
    progress.clear();

    if (interrupted()) return stop_after_interrupt(progress);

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
    scale_image(frame_sum, frame_sum, 16.0, grabbed);

    // 7. Saturation report and image.
    std::printf(
        "maximum value of pixels in the image is %f,\nif it >= 16*4095=65520 image is saturated\n",
        find_max_value(frame_sum));
    save_image_png(frame_sum, options.output.c_str());
    return EXIT_IMAGE_STORED;
}
