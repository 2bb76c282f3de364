#include "setup.h"

#include <cstdio>

namespace {

// Every status line is composed in a buffer of this size and printed with "%s".
constexpr int LINE_BUFFER = 200;

void print_line(const char* text) {
    char line[LINE_BUFFER];
    std::snprintf(line, sizeof line, "%s", text);
    std::printf("%s", line);
}

void print_status_line(const char* format, int status) {
    char line[LINE_BUFFER];
    std::snprintf(line, sizeof line, format, status);
    std::printf("%s", line);
}

// The calls of one setup, each checked as it returns.
struct Sequence {
    Camera& camera;
    CameraSettings& settings;

    // A camera-level call: any failure is reported.
    int checked(int status) const {
        if (status != 0) report_refused_call(camera, status);
        return status;
    }

    // A feature or trigger call: "unsupported" means the camera lacks that feature or
    // control, which the setup can do without; every other failure is reported.
    int checked_feature(int status) const {
        if (status != 0 && status != status::unsupported) report_refused_call(camera, status);
        return status;
    }

    FeatureControl& control(Feature feature) const { return camera.control(feature); }

    void configure_features() const;
};

void Sequence::configure_features() const {
    checked_feature(control(Feature::brightness).set_one_push(0));
    checked_feature(control(Feature::brightness).set_on_off(0));
    checked_feature(control(Feature::brightness).set_auto_mode(0));
    checked_feature(control(Feature::brightness).set_abs_control(0));
    checked_feature(control(Feature::brightness).set_value_absolute(0.0f));

    settings.gain = SETUP_GAIN;
    checked_feature(control(Feature::gain).set_one_push(0));
    checked_feature(control(Feature::gain).set_on_off(1));
    checked_feature(control(Feature::gain).set_auto_mode(0));
    checked_feature(control(Feature::gain).set_value(static_cast<std::uint16_t>(settings.gain), 0));

    checked_feature(control(Feature::auto_exposure).set_one_push(0));
    checked_feature(control(Feature::auto_exposure).set_on_off(0));
    checked_feature(control(Feature::auto_exposure).set_auto_mode(0));
    checked_feature(control(Feature::auto_exposure).set_value(0, 0));

    settings.shutter = SETUP_SHUTTER;
    checked_feature(control(Feature::shutter).set_one_push(0));
    checked_feature(control(Feature::shutter).set_on_off(1));
    checked_feature(control(Feature::shutter).set_auto_mode(0));
    checked_feature(
        control(Feature::shutter).set_value(static_cast<std::uint16_t>(settings.shutter), 0));
}

}  // namespace

void report_refused_call(const Camera& camera, int status) {
    std::fprintf(stderr, "camavg: the camera refused %s: %d (%s)\n", camera.last_call(), status,
                 status_meaning(status));
}

const char* apply_exposure_and_gain(Camera& camera, const std::optional<double>& exposure_us,
                                    int shutter, const std::optional<double>& gain_db) {
    int status =
        exposure_us
            ? camera.control(Feature::shutter).set_exposure_us(*exposure_us)
            : camera.control(Feature::shutter).set_value(static_cast<std::uint16_t>(shutter), 0);
    if (status != 0) {
        report_refused_call(camera, status);
        return "exposure";
    }
    if (gain_db) {
        status = camera.control(Feature::gain).set_gain_db(*gain_db);
        if (status != 0) {
            report_refused_call(camera, status);
            return "gain";
        }
    }
    return nullptr;
}

int setup_camera(Camera& camera, CameraSettings& settings) {
    const Sequence sequence{camera, settings};
    const auto checked = [&sequence](int status) { return sequence.checked(status); };
    const auto checked_feature = [&sequence](int status) {
        return sequence.checked_feature(status);
    };
    if (checked(camera.check_link()) != 0) {
        print_line("Camera Checklink failed! \n");
        return 1;
    }
    print_line("Camera Checklink succeeded. \n");

    checked(camera.refresh_camera_list());
    checked(camera.select_camera(0));
    if (checked(camera.init_camera(1)) != 0) {
        print_line("Camera InitCamera failed! \n");
        return 1;
    }
    print_line("Camera InitCamera succeeded. \n\n");

    print_status_line("Camera SetVideoFormat status = %d\n", checked(camera.set_video_format(0)));
    print_status_line("Camera SetVideoMode status = %d\n", checked(camera.set_video_mode(6)));
    print_status_line("Camera SetVideoFrameRate status = %d\n\n",
                      checked(camera.set_video_frame_rate(4)));

    sequence.configure_features();

    // The trigger's control is asked for once and used for both calls.
    TriggerControl& trigger = camera.trigger();
    checked_feature(trigger.set_on_off(0));
    checked_feature(trigger.set_mode(0, 0));
    return 0;
}
