#include "plain_run.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "acquisition.h"
#include "averager.h"
#include "combine_run.h"
#include "conversions.h"
#include "exact_scale.h"
#include "exit_status.h"
#include "frame_accumulator.h"
#include "interrupt.h"
#include "png_export.h"
#include "progress.h"
#include "run.h"
#include "setup.h"
#include "staged_files.h"
#include "terminal.h"

namespace {

void complain(const std::string& problem) {
    std::fprintf(stderr, "camavg: %s\n", printable(problem).c_str());
}

// The plain run on its session: setup, exposure, acquisition, averaging, the saturation
// report and the files.
class PlainRun final : private AcquisitionEvents {
  public:
    PlainRun(Session& session, const Options& options, MeasurementPlan& plan,
             PlainRunObserver* observer)
        : session_(session),
          camera_(session.camera()),
          options_(options),
          plan_(plan),
          observer_(observer),
          progress_(options.frames, stderr_is_terminal(),
                    stderr_is_terminal() && stderr_erases_lines()) {}

    int run(std::string& image_path);

  private:
    int stop_after_interrupt() {
        progress_.clear();
        session_.stop_acquiring();
        std::fprintf(stderr, "camavg: interrupted; nothing was stored\n");
        return interrupt_exit_status();
    }
    // The line after a "problem with taking pictures" line: what its status means.
    void explain_failure(int status) const {
        std::fprintf(stderr, "camavg: %s failed: %d (%s)\n", camera_.last_call(), status,
                     status_meaning(status));
    }

    void start_timed_out() override { std::printf("camera frame timed out! 1 \n"); }
    void start_failed(int status) override {
        std::printf("problem with taking pictures_1, error= %d\n", status);
        explain_failure(status);
    }
    void frame_timed_out(int, bool) override {
        progress_.clear();
        std::printf("camera frame timed out! 2, \n");
    }
    void frame_failed(int, int status) override {
        progress_.clear();
        std::printf("problem with taking pictures_2, error= %d \n", status);
        explain_failure(status);
    }
    void frame_done(int done) override {
        progress_.update(done);
        if (observer_ != nullptr) observer_->frames_taken(done, options_.frames);
    }
    void stop_failed(int status) override { report_refused_call(camera_, status); }

    // The run's own exposure and gain, after setup's: a camera that refuses them would take
    // the image at another exposure than the one echoed, so the run ends there.
    int apply_exposure_and_gain();
    Measurement describe_run(const std::string& started, int bits, int scale, int grabbed) const;

    Session& session_;
    Camera& camera_;
    const Options& options_;
    MeasurementPlan& plan_;
    PlainRunObserver* observer_;
    Progress progress_;
    CameraSettings settings_;
    std::unique_ptr<FrameStore> store_;  // a combine's frames (--combine), sized before the run
};

int PlainRun::apply_exposure_and_gain() {
    if (const char* refused = ::apply_exposure_and_gain(camera_, options_.exposure_us,
                                                        options_.shutter, options_.gain_db)) {
        std::fprintf(stderr, "camavg: the run's %s could not be set; nothing was stored\n",
                     refused);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// What the stored files say of the run: what the camera reported back where the backend
// could read it, else what was asked for.
Measurement PlainRun::describe_run(const std::string& started, int bits, int scale,
                                   int grabbed) const {
    const CameraDescription camera_said = camera_.describe();
    Measurement m;
    m.content = "mean";
    m.unit = "counts";
    m.date_obs = started;
    if (camera_said.exposure_us) {
        m.exposure_s = *camera_said.exposure_us / 1e6;
    } else if (options_.exposure_us) {
        m.exposure_s = *options_.exposure_us / 1e6;
    } else if (const float ms = shutter_register_to_ms(options_.shutter); std::isfinite(ms)) {
        m.exposure_s = std::round(static_cast<double>(ms) * 1000.0) / 1e6;
    }
    if (camera_said.gain_db) {
        m.gain_db = *camera_said.gain_db;
    } else {
        m.gain_db =
            options_.gain_db ? *options_.gain_db : static_cast<double>(gain_to_db(SETUP_GAIN));
    }
    if (!options_.exposure_us) m.shutter_register = options_.shutter;
    if (!options_.gain_db) m.gain_register = SETUP_GAIN;
    m.frames_asked = options_.frames;
    m.frames_averaged = grabbed;
    m.frames_timed_out = options_.frames - grabbed;
    m.bit_depth = bits;
    m.png_scale = scale;
    if (const auto& format = camera_.format()) {
        m.geometry = format->geometry;
        if (format->pixel_format != nullptr) m.pixel_format = format->pixel_format->name;
        m.cfa = format->cfa;
    }
    m.camera = options_.camera;
    m.vendor = camera_said.vendor;
    m.model = camera_said.model;
    m.serial = camera_said.serial;
    m.software = std::string("camavg ") + CAMAVG_VERSION;
    m.dark = options_.dark;
    m.flat = options_.flat;
    return m;
}

int PlainRun::run(std::string& image_path) {
    // 0. A combine keeps every frame: their room is found before the camera is touched
    //    (for the whole sensor, whose size only the camera knows, once it is set up).
    const bool combining = options_.keeps_frames();
    if (const auto pixels = pixels_before_setup(options_); combining && pixels) {
        std::string error;
        if (!(store_ = keep_frames(options_, *pixels, error))) {
            complain(error);
            return EXIT_USAGE;
        }
    }

    // 1. Echo the options.
    if (options_.exposure_us) {
        std::printf("Camera_ExposureTime = %.10g us\n", *options_.exposure_us);
    } else {
        std::printf("Camera_ShutterControl = %d\n", options_.shutter);
    }
    std::printf("N_frames_to_grab = %d\n", options_.frames);
    if (options_.gain_db) std::printf("Camera_Gain = %.10g dB\n", *options_.gain_db);

    // 2. Configure the camera. After a failed link check or initialisation nothing is set
    //    on it: the start below reports the failure.
    const bool set_up = setup_camera(camera_, settings_) == 0;
    if (interrupted()) return stop_after_interrupt();

    int bits = 12;
    if (set_up) {
        // A frame format the camera refused would give no frame, or the wrong ones.
        if (!camera_.format()) {
            std::fprintf(stderr,
                         "camavg: the camera cannot take the run's frame format; nothing was "
                         "stored\n");
            return EXIT_FAILED;
        }
        // 3. The exposure and gain of this run.
        if (const int refused = apply_exposure_and_gain()) return refused;
        std::string mismatch;
        if (!calibration_matches(plan_, camera_.format()->geometry, mismatch)) {
            complain(mismatch);
            return EXIT_USAGE;
        }
        // The camera's bit depth, known once its video mode is set.
        bits = camera_.bit_depth();
        if (bits < 1 || bits > 16) {
            std::fprintf(stderr, "camavg: the camera reports %d-bit samples; nothing was stored\n",
                         bits);
            return EXIT_FAILED;
        }
        if (bits != 12) {
            std::fprintf(stderr,
                         "camavg: the camera delivers %d-bit samples; the image holds %d x the "
                         "average\n",
                         bits, 1 << (16 - bits));
        }
    }

    // Per-pixel moments only when a file or the summary needs them: otherwise each frame
    // costs what it always did. A combine takes the frames into its store instead.
    const FrameFormat format =
        camera_.format().value_or(FrameFormat{Geometry{Region{}, Binning{}}});
    Averager averager(combining ? 0 : format.width(), combining ? 0 : format.height(),
                      static_cast<std::uint64_t>(options_.frames),
                      !combining && options_.wants_moments(),
                      static_cast<std::uint16_t>((1u << bits) - 1));
    if (combining && (!store_ || store_->pixels() != format.pixels())) {
        std::string error;
        if (!(store_ = keep_frames(options_, format.pixels(), error))) {
            complain(error);
            return EXIT_USAGE;
        }
    }

    // 4. Acquire: start, grab and sum the frames, stop. A timed-out frame is reported and
    //    left out.
    if (interrupted()) return stop_after_interrupt();
    const std::string started = utc_now();
    FrameSink* const sinks[] = {combining ? static_cast<FrameSink*>(store_.get()) : &averager};
    const AcquisitionResult acquired =
        acquire(camera_, AcquisitionPolicy{options_.frames, 1}, sinks, *this, interrupted);
    progress_.clear();
    switch (acquired.end) {
        case AcquisitionResult::End::complete:
            break;
        case AcquisitionResult::End::interrupted:
            return stop_after_interrupt();
        case AcquisitionResult::End::start_failed:
        case AcquisitionResult::End::frame_failed:
            return EXIT_FAILED;
        case AcquisitionResult::End::stalled:
            std::fprintf(stderr,
                         "camavg: the camera answers but sent no frame for %d frame deadlines in "
                         "a row; nothing was stored (%d of %d frames had arrived)\n",
                         STALL_DEADLINES, acquired.taken, options_.frames);
            return EXIT_FAILED;
        case AcquisitionResult::End::sink_failed:
            complain(acquired.sink_error + "; nothing was stored");
            return EXIT_FAILED;
    }

    // 5. Average what arrived.
    const int grabbed = acquired.taken;
    if (grabbed == 0) {
        std::fprintf(stderr, "camavg: all %d frames timed out; nothing was stored\n",
                     options_.frames);
        return EXIT_FAILED;
    }
    if (grabbed < options_.frames) {
        std::fprintf(stderr, "camavg: %d of %d frames timed out; the image averages the other %d\n",
                     options_.frames - grabbed, options_.frames, grabbed);
    }
    // A combine makes each pixel's value in counts from the kept frames, on all cores.
    CombinedFrames combined;
    if (combining) {
        std::string error;
        switch (combined.combine(*store_, options_, format, bits, error)) {
            case CombineEnd::done:
                break;
            case CombineEnd::cancelled:
                return stop_after_interrupt();
            case CombineEnd::failed:
                complain(error + "; nothing was stored");
                return EXIT_FAILED;
        }
        store_.reset();  // the frames, and any temporary file, are no longer needed
    }
    const MomentFigures moments(averager.moments());
    const PixelFigures& figures = combining ? static_cast<const PixelFigures&>(combined) : moments;

    // The mean in counts, corrected where asked. The image spans 16 bits whatever the
    // camera's depth (12-bit samples times 16); uncorrected it is (sum x scale) / N, each
    // whole-number average exact. The mean plane is made only when a file or the summary
    // needs it. A combine's values are in counts already (scaling by the power of two is
    // exact, so the image is the same as scaling its exact sums).
    const int scale = 1 << (16 - bits);
    Plane<double>& image = combining ? combined.value() : averager.sum();
    const double divisor = combining ? 1.0 : grabbed;
    const bool mean_needed =
        plan_.corrects() || plan_.image_format != FileFormat::png || figures.started();
    Plane<double> mean;
    if (mean_needed) {
        mean = Plane<double>(format.width(), format.height());
        scale_image(image.samples(), mean.samples(), 1.0, divisor);
    }
    // The stored image's samples, big-endian, and its maximum: uncorrected, straight from the
    // sums in one exact pass; corrected, from the corrected mean.
    std::vector<std::uint8_t> packed(2 * image.size());
    double maximum = 0;
    if (plan_.corrects()) {
        apply_corrections(plan_, mean.samples());
        scale_image(mean.samples(), image.samples(), scale, 1.0);
        maximum = find_max_value(image.samples());
        pack_samples_be16(image.samples(), packed.data());
    } else {
        if (combining) {
            // A combine's values need not be whole numbers of counts.
            scale_image(image.samples(), image.samples(), scale, divisor);
            maximum = find_max_value(image.samples());
            pack_samples_be16(image.samples(), packed.data());
        } else {
            maximum = scale_sums_to_be16(image.samples(), scale, grabbed, packed);
        }
    }

    // 6. Saturation report and image: full scale is the largest sample times the scale.
    const int largest = (1 << bits) - 1;
    std::printf(
        "maximum value of pixels in the image is %f,\nif it >= %d*%d=%d image is saturated\n",
        maximum, scale, largest, scale * largest);
    report_statistics(options_, figures, mean.samples(), plan_);
    if (combining) combined.report(options_);
    // The image is taken from the sums: their memory goes back before the files are written
    // (the PNG encoder's threads and buffers then come out of it).
    averager.release_sum();
    // 7. The files: each written whole and held back, then all moved into place together, so
    //    that a file that cannot be written leaves every earlier file of the run's names as it
    //    was.
    StagedFiles staged;
    const auto failed_write = [&staged](const Stored& failure) {
        const bool others = !staged.empty();
        staged.discard_all();
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        if (failure.system_error != 0) {
            std::fprintf(stderr, "camavg: %s\n", std::strerror(failure.system_error));
        }
        if (others) std::fprintf(stderr, "camavg: none of the run's files was stored\n");
        std::fflush(stderr);
        std::abort();
    };
    if (plan_.image_format == FileFormat::png) {
        const Stored written = write_png_file(options_.output.c_str(), packed.data(),
                                              format.width(), format.height(), -1, &staged);
        if (written.failed()) failed_write(written);
    }
    Measurement metadata = describe_run(started, bits, scale, grabbed);
    if (combining) combined.describe(metadata);
    const Stored written =
        store_measurement_files(options_, plan_, mean.samples(), figures, metadata, staged);
    if (written.failed()) failed_write(written);
    if (combining) {
        const Stored rejected = combined.store_rejected(options_, plan_, metadata, staged);
        if (rejected.failed()) failed_write(rejected);
    }
    std::vector<std::string> stored;
    const Stored moved =
        interrupted() ? Stored{Stored::Outcome::abandoned, "", 0} : staged.commit_all(stored);
    staged.discard_all();
    if (!stored.empty() && plan_.image_format == FileFormat::png &&
        stored.front() == options_.output) {
        image_path = options_.output;
    }
    if (moved.failed()) {
        std::string list;
        for (const auto& path : stored) list += (list.empty() ? "'" : ", '") + path + "'";
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", moved.message.c_str());
        if (moved.system_error != 0)
            std::fprintf(stderr, "camavg: %s\n", std::strerror(moved.system_error));
        std::fprintf(stderr, "camavg: %s\n",
                     list.empty() ? "none of the run's files was stored"
                                  : ("only " + printable(list) + " stored").c_str());
        std::fflush(stderr);
        std::abort();
    }
    if (moved.abandoned() || interrupted()) {
        if (stored.empty()) return stop_after_interrupt();
        progress_.clear();
        std::string list;
        for (const auto& path : stored) list += (list.empty() ? "'" : ", '") + path + "'";
        std::fprintf(stderr, "camavg: interrupted; only %s stored\n", printable(list).c_str());
        return interrupt_exit_status();
    }
    if (image_path.empty()) image_path = options_.output;
    return EXIT_OK;
}

}  // namespace

int run_plain(Session& session, const Options& options, MeasurementPlan& plan,
              std::string& image_path, PlainRunObserver* observer) {
    PlainRun run(session, options, plan, observer);
    return run.run(image_path);
}
