#include "sim_camera.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#endif

namespace sim {

namespace {

// Waits like a camera exposing a frame, in slices, so that a cancelled run ends the wait
// as it would end a real camera's.
void wait_ms(int ms, bool (*cancelled)()) {
    for (int left = ms; left > 0 && !(cancelled != nullptr && cancelled()); left -= WAIT_SLICE_MS) {
        const int slice = left < WAIT_SLICE_MS ? left : WAIT_SLICE_MS;
#ifdef _WIN32
        Sleep(static_cast<DWORD>(slice));
#else
        const timespec wait{0, slice * 1000000L};
        nanosleep(&wait, nullptr);
#endif
    }
}

void store_be16(std::uint8_t* p, unsigned v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::size_t sensor_pixels(const SensorParameters& s) {
    return static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height);
}

}  // namespace

SimCamera::SimCamera(Scenario scenario)
    : scenario_(std::move(scenario)),
      scene_(scenario_.seed, scenario_.sensor.width, scenario_.sensor.height) {
    if (scenario_.uniform_scene) {
        uniform_.emplace(scenario_.uniform, scenario_.seed, sensor_pixels(scenario_.sensor));
    }
}

std::optional<int> SimCamera::inject(int site, bool (*cancelled)()) {
    if (const auto delay = scenario_.delay_ms.find(site); delay != scenario_.delay_ms.end()) {
        wait_ms(delay->second, cancelled);
    }
    const long long call = ++call_counts_.at(static_cast<std::size_t>(site));
    return scenario_.injected_status(site, call);
}

CameraDescription SimCamera::describe() const {
    CameraDescription d{"camavg",     "simulated camera", "0",
                        std::nullopt, std::nullopt,       std::nullopt};
    if (opened_) {
        d.exposure_us = exposure_us_;
        d.gain_db = gain_db_;
    }
    return d;
}

int SimCamera::find() {
    found_ = true;
    return status::ok;
}

int SimCamera::list() {
    found_ = true;
    return status::ok;
}

int SimCamera::select(int index) {
    if (!found_ || index != 0) return status::invalid_value;  // one camera on the bus
    selected_ = true;
    return status::ok;
}

int SimCamera::open() {
    if (!selected_) return status::not_initialised;
    acquiring_ = false;
    opened_ = true;
    return status::ok;
}

Configuration SimCamera::configure(const FormatRequest& request) {
    Configuration c;
    const SensorParameters& sensor = scenario_.sensor;
    if (!opened_) {
        c.status = status::not_initialised;
        return c;
    }
    const int b = request.binning;
    if (b < 1 || b > sensor.binning_max) {
        c.status = status::invalid_value;
        c.problem = "the simulated camera has no binning";
        if (sensor.binning_max > 1) {
            const std::string most = std::to_string(sensor.binning_max);
            c.problem = "the simulated camera bins at most ";
            c.problem.append(most).append(" x ").append(most);
        }
        return c;
    }
    RegionLimits limits;
    limits.width_max = sensor.width / b;
    limits.height_max = sensor.height / b;
    const RegionChoice choice = choose_region(request.region, limits);
    if (choice.validity == RegionChoice::Validity::invalid) {
        c.status = status::invalid_value;
        c.problem = choice.problem;
        return c;
    }
    geometry_ = Geometry{choice.region, Binning{b, b}};
    whole_sensor_ =
        b == 1 && choice.region.width == sensor.width && choice.region.height == sensor.height;
    // A frame file's frames of the whole sensor are handed out where they lie; every other
    // frame is made into frame_, a region first rendered whole into sensor_frame_.
    const bool from_file = !scenario_.frame_file_data.empty();
    frame_.assign(from_file && whole_sensor_ ? 0 : 2 * geometry_.pixels(), 0);
    sensor_frame_.assign(whole_sensor_ || from_file ? 0 : 2 * sensor_pixels(sensor), 0);
    frame_data_ = frame_.empty() ? nullptr : frame_.data();
    configured_ = true;
    frames_delivered_ = 0;
    c.format = FrameFormat{geometry_, nullptr, scenario_.bits, Cfa::none};
    c.adjustments = choice.adjustments;
    return c;
}

int SimCamera::set_frame_rate(double frames_per_second) {
    if (!opened_) return status::not_initialised;
    return frames_per_second > 0 ? status::ok : status::invalid_value;
}

int SimCamera::disable_automatic(Automatic which) {
    if (!opened_) return status::not_initialised;
    automatics_off_[static_cast<std::size_t>(which)] = true;
    return status::ok;
}

int SimCamera::set_black_level(double level) {
    if (!opened_) return status::not_initialised;
    black_level_ = level;
    return status::ok;
}

int SimCamera::set_exposure_us(double microseconds) {
    if (!opened_) return status::not_initialised;
    const SensorParameters& s = scenario_.sensor;
    if (!(microseconds >= s.exposure_min_us && microseconds <= s.exposure_max_us)) {
        std::fprintf(stderr,
                     "camavg: sim: an exposure of %.10g us is outside the camera's range %.10g "
                     "... %.10g us\n",
                     microseconds, s.exposure_min_us, s.exposure_max_us);
        return status::invalid_value;
    }
    exposure_us_ = microseconds;
    return status::ok;
}

int SimCamera::set_gain_db(double decibels) {
    if (!opened_) return status::not_initialised;
    if (!(decibels >= 0.0 && decibels <= scenario_.sensor.gain_max_db)) {
        std::fprintf(stderr,
                     "camavg: sim: a gain of %.10g dB is outside the camera's range 0 ... %.10g "
                     "dB\n",
                     decibels, scenario_.sensor.gain_max_db);
        return status::invalid_value;
    }
    gain_db_ = decibels;
    return status::ok;
}

int SimCamera::set_trigger(bool on) {
    if (!opened_) return status::not_initialised;
    trigger_on_ = on;
    return status::ok;
}

std::optional<Range> SimCamera::exposure_range_us() const {
    return Range{scenario_.sensor.exposure_min_us, scenario_.sensor.exposure_max_us};
}

int SimCamera::start() {
    if (!opened_ || !configured_) return status::not_initialised;
    acquiring_ = true;
    return status::ok;
}

int SimCamera::next_frame() {
    if (!acquiring_) return status::not_acquiring;
    make_next_frame();
    return status::ok;
}

FrameView SimCamera::frame() const {
    return FrameView{frame_data_, geometry_.width(), geometry_.height()};
}

int SimCamera::stop() {
    acquiring_ = false;
    return status::ok;
}

const std::uint8_t* SimCamera::file_frame() const {
    const std::size_t bytes = 2 * sensor_pixels(scenario_.sensor);
    const std::size_t frames = scenario_.frame_file_data.size() / bytes;
    return scenario_.frame_file_data.data() + (frames_delivered_ % frames) * bytes;
}

void SimCamera::render_sensor(std::uint8_t* out) {
    const double gain = std::pow(10.0, gain_db_ / 20.0);
    if (uniform_) {
        uniform_->render(exposure_us_, gain, scenario_.bits, frames_delivered_, out);
    } else {
        // The default scene takes its exposure in single precision, as the shutter register's
        // table gives it.
        const double ms = static_cast<double>(static_cast<float>(exposure_us_ / 1000.0));
        scene_.render(ms, gain, frames_delivered_, out);
    }
}

void SimCamera::cut_region(const std::uint8_t* sensor_frame) {
    // Binned pixels are the average of the sensor pixels they cover, truncated.
    const int b = geometry_.binning.horizontal;
    const Region& r = geometry_.region;
    const std::size_t sensor_width = static_cast<std::size_t>(scenario_.sensor.width);
    const unsigned area = static_cast<unsigned>(b * b);
    for (int y = 0; y < r.height; ++y) {
        for (int x = 0; x < r.width; ++x) {
            unsigned sum = 0;
            for (int i = 0; i < b; ++i) {
                const std::size_t row = static_cast<std::size_t>((r.offset_y + y) * b + i);
                for (int j = 0; j < b; ++j) {
                    const std::size_t column = static_cast<std::size_t>((r.offset_x + x) * b + j);
                    const std::uint8_t* p = sensor_frame + 2 * (row * sensor_width + column);
                    sum += static_cast<unsigned>(p[0] << 8 | p[1]);
                }
            }
            store_be16(frame_.data() +
                           2 * (static_cast<std::size_t>(y) * static_cast<std::size_t>(r.width) +
                                static_cast<std::size_t>(x)),
                       sum / area);
        }
    }
}

void SimCamera::make_next_frame() {
    if (scenario_.frame_value) {
        // The same frame every time: filled once.
        if (frames_delivered_ == 0) {
            for (std::size_t k = 0; k < geometry_.pixels(); ++k) {
                store_be16(frame_.data() + 2 * k, *scenario_.frame_value);
            }
        }
    } else if (!scenario_.frame_file_data.empty()) {
        // Handed out where the file's bytes are, or cut from there.
        if (whole_sensor_) {
            frame_data_ = file_frame();
        } else {
            cut_region(file_frame());
        }
    } else if (whole_sensor_) {
        render_sensor(frame_.data());
    } else {
        render_sensor(sensor_frame_.data());
        cut_region(sensor_frame_.data());
    }
    ++frames_delivered_;
}

}  // namespace sim
