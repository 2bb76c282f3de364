#include "emva_analysis.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <new>
#include <thread>

namespace emva {

namespace {

// Least squares line through points (x[k], y[k]) for k in [first, last].
template <typename X, typename Y>
LineFit fit_line(std::size_t first, std::size_t last, X x, Y y) {
    LineFit fit;
    fit.first = first;
    fit.last = last;
    const double n = static_cast<double>(last - first + 1);
    double sx = 0, sy = 0;
    for (std::size_t k = first; k <= last; ++k) {
        sx += x(k);
        sy += y(k);
    }
    const double mx = sx / n, my = sy / n;
    double sxx = 0, sxy = 0;
    for (std::size_t k = first; k <= last; ++k) {
        sxx += (x(k) - mx) * (x(k) - mx);
        sxy += (x(k) - mx) * (y(k) - my);
    }
    fit.slope = sxx > 0 ? sxy / sxx : 0.0;
    fit.intercept = my - fit.slope * mx;
    return fit;
}

// The steps [first, last] whose signal lies within [low, high] x the saturation signal, at or
// below the saturation step; false when fewer than two do.
bool signal_range(const std::vector<Step>& steps, std::size_t saturation, double low, double high,
                  std::size_t& first, std::size_t& last) {
    const double top = steps[saturation].signal();
    bool found = false;
    for (std::size_t k = 0; k <= saturation; ++k) {
        const double s = steps[k].signal();
        if (s < low * top || s > high * top) continue;
        if (!found) first = k;
        last = k;
        found = true;
    }
    return found && last > first;
}

// 'path', for messages.
std::string quoted(const std::filesystem::path& path) {
    std::string text = path.string();
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return text;
}

// "line N: what", for a message about one line of the descriptor.
std::string at_line(int line, const char* what) {
    char text[200];
    std::snprintf(text, sizeof text, "line %d: %s", line, what);
    return text;
}

constexpr double QUANTISATION_VARIANCE = 1.0 / 12.0;  // DN^2
constexpr double DARK_VARIANCE_FLOOR = 0.24;          // DN^2: below it sigma_d is a limit

}  // namespace

PairStatistics pair_statistics(const std::uint16_t* a, const std::uint16_t* b, std::size_t pixels) {
    std::uint64_t sa = 0, sb = 0, sdd = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        sa += a[p];
        sb += b[p];
        const std::int64_t d = std::int64_t(a[p]) - std::int64_t(b[p]);
        sdd += static_cast<std::uint64_t>(d * d);
    }
    const double count = static_cast<double>(pixels);
    const double mean_a = static_cast<double>(sa) / count;
    const double mean_b = static_cast<double>(sb) / count;
    return {(mean_a + mean_b) / 2.0,
            static_cast<double>(sdd) / count / 2.0 - (mean_a - mean_b) * (mean_a - mean_b) / 2.0};
}

bool series_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                       const Series& series, SeriesStatistics& out, std::string& error) {
    out = SeriesStatistics{};
    const std::size_t pixels = std::size_t(dataset.width) * std::size_t(dataset.height);
    const std::size_t n = series.images.size();
    if (n < 2 || n > 65536) {
        error = at_line(series.line, "a series needs 2 ... 65536 images");
        return false;
    }
    std::vector<std::uint16_t> a, b;
    auto read = [&](std::size_t k, std::vector<std::uint16_t>& samples) {
        const std::filesystem::path path = image_path(folder, series.images[k]);
        if (!read_image(path, dataset.width, dataset.height, samples, error)) {
            error.insert(0, quoted(path) + " ");
            return false;
        }
        const std::uint32_t top = (1u << dataset.bits) - 1;
        for (const std::uint16_t v : samples) {
            if (v > top) {
                char what[120];
                std::snprintf(what, sizeof what, " holds %u, more than its %d-bit depth allows",
                              unsigned{v}, dataset.bits);
                error = quoted(path) + what;
                return false;
            }
        }
        return true;
    };
    if (!read(0, a) || !read(1, b)) return false;

    const PairStatistics pair = pair_statistics(a.data(), b.data(), pixels);
    out.images = static_cast<int>(n);
    out.mean = pair.mean;
    out.temporal_variance = pair.variance;
    if (n == 2) return true;

    // A stack: each pixel's sum and sum of squares over its L images.
    const double count = static_cast<double>(pixels);
    std::vector<std::uint32_t> sum(pixels);
    std::vector<std::uint64_t> squares(pixels);
    auto add = [&](const std::vector<std::uint16_t>& image) {
        for (std::size_t p = 0; p < pixels; ++p) {
            sum[p] += image[p];
            squares[p] += std::uint64_t(image[p]) * image[p];
        }
    };
    add(a);
    add(b);
    for (std::size_t k = 2; k < n; ++k) {
        if (!read(k, a)) return false;
        add(a);
    }
    const double L = static_cast<double>(n);
    std::uint64_t total = 0;
    for (std::size_t p = 0; p < pixels; ++p) total += sum[p];
    const double mean = static_cast<double>(total) / (count * L);
    double spatial = 0.0, temporal = 0.0;
    for (std::size_t p = 0; p < pixels; ++p) {
        const double s = static_cast<double>(sum[p]);
        const double d = s / L - mean;
        spatial += d * d;
        // L * Q - S^2 in integers where it fits (stacks of up to about 45000 images of
        // 16 bits): no cancellation.
        std::uint64_t lq = 0, ss = 0;
        if (!__builtin_mul_overflow(std::uint64_t{n}, squares[p], &lq) &&
            !__builtin_mul_overflow(std::uint64_t{sum[p]}, std::uint64_t{sum[p]}, &ss)) {
            temporal += static_cast<double>(lq - ss);
        } else {
            temporal += L * static_cast<double>(squares[p]) - s * s;
        }
    }
    out.stack_mean = mean;
    out.stack_temporal_variance = temporal / (L * (L - 1.0)) / count;
    out.spatial_variance_measured = spatial / (count - 1.0);
    out.spatial_variance = out.spatial_variance_measured - out.stack_temporal_variance / L;
    return true;
}

bool dataset_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                        std::vector<SeriesStatistics>& statistics, std::string& error,
                        unsigned threads) {
    const std::size_t n = dataset.series.size();
    statistics.assign(n, SeriesStatistics{});
    std::vector<std::string> errors(n);
    std::vector<char> ok(n, 0);
    // The largest series first, so that a long stack does not start last.
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return dataset.series[x].images.size() > dataset.series[y].images.size();
    });
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t j; (j = next.fetch_add(1)) < n;) {
            const std::size_t k = order[j];
            try {
                ok[k] =
                    series_statistics(folder, dataset, dataset.series[k], statistics[k], errors[k]);
            } catch (const std::bad_alloc&) {
                // A worker's exception would end the process: it becomes the series' error.
                errors[k] = at_line(dataset.series[k].line, "out of memory reading its images");
            }
        }
    };
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    for (std::size_t k = 0; k < n; ++k) {
        if (!ok[k]) {
            error = errors[k];
            return false;
        }
    }
    return true;
}

bool compute_figures(const Dataset& dataset, const std::vector<SeriesStatistics>& statistics,
                     Figures& f, std::string& error) {
    f = Figures{};
    f.placeholder_photons = dataset.placeholder_photons;
    // The dark series by exposure time; several at one time are averaged.
    std::map<double, std::pair<double, double>> dark;  // exposure: (sum mu, sum var)
    std::map<double, int> dark_count;
    std::optional<std::size_t> dark_stack, bright_stack;
    for (std::size_t k = 0; k < dataset.series.size(); ++k) {
        const Series& s = dataset.series[k];
        if (!s.dark) {
            if (statistics[k].images > 2 && !bright_stack) bright_stack = k;
            continue;
        }
        auto& d = dark[s.exposure_ns];
        d.first += statistics[k].mean;
        d.second += statistics[k].temporal_variance;
        ++dark_count[s.exposure_ns];
        f.dark_means.emplace_back(s.exposure_ns * 1e-9, statistics[k].mean);
    }
    if (dark.empty()) {
        error = "the dataset has no dark series";
        return false;
    }
    for (std::size_t k = 0; k < dataset.series.size(); ++k) {
        const Series& s = dataset.series[k];
        if (s.dark) {
            if (statistics[k].images > 2 && bright_stack &&
                s.exposure_ns == dataset.series[*bright_stack].exposure_ns)
                dark_stack = k;
            continue;
        }
        const auto found = dark.find(s.exposure_ns);
        if (found == dark.end()) {
            char what[120];
            std::snprintf(what, sizeof what,
                          "no dark series has the exposure time %.10g ns of this bright one",
                          s.exposure_ns);
            error = at_line(s.line, what);
            return false;
        }
        const int c = dark_count[s.exposure_ns];
        Step step;
        step.exposure_ns = s.exposure_ns;
        step.photons = s.photons;
        step.mu_y = statistics[k].mean;
        step.var_y = statistics[k].temporal_variance;
        step.mu_dark = found->second.first / c;
        step.var_dark = found->second.second / c;
        f.steps.push_back(step);
    }
    if (f.steps.size() < 3) {
        error = "the dataset has " + std::to_string(f.steps.size()) +
                " bright series; the figures need three or more";
        return false;
    }
    std::stable_sort(f.steps.begin(), f.steps.end(), [](const Step& x, const Step& y) {
        return x.photons < y.photons || (x.photons == y.photons && x.exposure_ns < y.exposure_ns);
    });
    const auto& steps = f.steps;

    // Saturation: where the temporal variance peaks.
    for (std::size_t k = 1; k < steps.size(); ++k) {
        if (steps[k].var_y > steps[f.saturation].var_y) f.saturation = k;
    }
    if (!(steps[f.saturation].signal() > 0)) {
        error =
            "the bright series hold no more signal than the dark ones: no light reached the "
            "sensor";
        return false;
    }
    std::size_t first = 0, last = 0;
    if (!signal_range(steps, f.saturation, -INFINITY, 0.7, first, last)) {
        error = "fewer than two steps lie below 70 % of saturation: the sweep starts too bright";
        return false;
    }
    f.photon_transfer = fit_line(
        first, last, [&](std::size_t k) { return steps[k].signal(); },
        [&](std::size_t k) { return steps[k].noise(); });
    f.sensitivity = fit_line(
        first, last, [&](std::size_t k) { return steps[k].photons; },
        [&](std::size_t k) { return steps[k].signal(); });
    f.K = f.photon_transfer.slope;
    if (!(f.K > 0)) {
        error =
            "the photon transfer gives no positive K: the variance does not grow with the signal";
        return false;
    }
    f.R = f.sensitivity.slope;
    f.qe = 100.0 * f.R / f.K;

    // Dark noise at the shortest exposure.
    const double var_dark = dark.begin()->second.second / dark_count.begin()->second;
    f.sigma_y_dark = std::sqrt(std::max(0.0, var_dark));
    f.sigma_d_is_limit = var_dark < DARK_VARIANCE_FLOOR;
    f.sigma_d = std::sqrt(std::max(var_dark, DARK_VARIANCE_FLOOR) - QUANTISATION_VARIANCE) / f.K;

    // Saturation capacity, threshold, SNR and dynamic range.
    const Step& sat = steps[f.saturation];
    f.mu_e_sat = sat.signal() / f.K;
    f.mu_p_sat = sat.photons;
    f.mu_e_min = 0.5 + std::sqrt(0.25 + std::max(var_dark, 0.0) / (f.K * f.K));
    const double eta = f.R / f.K;
    f.mu_p_min = eta > 0 ? f.mu_e_min / eta : 0.0;
    f.snr_max = std::sqrt(std::max(f.mu_e_sat, 0.0));
    f.dynamic_range = f.mu_e_sat / f.mu_e_min;

    // Linearity within 5 ... 95 % of saturation, where two steps or more lie there.
    if (signal_range(steps, f.saturation, 0.05, 0.95, first, last)) {
        f.linearity_fitted = true;
        f.linearity = fit_line(
            first, last, [&](std::size_t k) { return steps[k].photons; },
            [&](std::size_t k) { return steps[k].signal(); });
        f.le_min = INFINITY;
        f.le_max = -INFINITY;
        for (std::size_t k = first; k <= last; ++k) {
            const double line = f.linearity.intercept + f.linearity.slope * steps[k].photons;
            // A line at or below zero (no light in the fitted steps) has no relative deviation.
            const double deviation =
                line > 0 ? 100.0 * (steps[k].signal() - line) / line : std::nan("");
            f.linearity_deviation.push_back(deviation);
            if (std::isnan(deviation)) continue;
            f.le_min = std::min(f.le_min, deviation);
            f.le_max = std::max(f.le_max, deviation);
        }
        f.linearity_fitted = std::isfinite(f.le_min);
    }

    // Dark current: the dark mean's slope over the exposure time.
    if (dark.size() >= 2) {
        std::vector<std::pair<double, double>> points;
        for (const auto& [t, d] : dark) points.emplace_back(t * 1e-9, d.first / dark_count[t]);
        const LineFit fit = fit_line(
            0, points.size() - 1, [&](std::size_t k) { return points[k].first; },
            [&](std::size_t k) { return points[k].second; });
        f.dark_fit = fit;
        f.dark_current = fit.slope / f.K;
    }

    // Non-uniformity from the stacks.
    if (dark_stack) {
        const SeriesStatistics& d = statistics[*dark_stack];
        f.dsnu = std::sqrt(std::max(0.0, d.spatial_variance)) / f.K;
        if (bright_stack) {
            const SeriesStatistics& b = statistics[*bright_stack];
            f.stack_exposure_ns = dataset.series[*bright_stack].exposure_ns;
            f.stack_images = b.images;
            const double signal = b.stack_mean - d.stack_mean;
            if (signal > 0) {
                f.prnu = 100.0 * std::sqrt(std::max(0.0, b.spatial_variance - d.spatial_variance)) /
                         signal;
            }
        }
    }
    return true;
}

double model_snr(const Figures& f, double photons) {
    const double eta = f.R / f.K;
    const double electrons = eta * photons;
    const double dark = f.sigma_d * f.sigma_d + QUANTISATION_VARIANCE / (f.K * f.K);
    return electrons / std::sqrt(dark + electrons);
}

}  // namespace emva
