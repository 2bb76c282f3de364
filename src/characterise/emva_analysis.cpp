#include "emva_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

namespace emva {

namespace {

constexpr double QUANTISATION_VARIANCE = 1.0 / 12.0;  // DN^2
// Release 3.1 section 6.3, kept by 4.0: below 0.24 DN^2 (sigma 0.49 DN) the quantisation
// noise hides the dark noise; 0.24 DN^2 is taken instead and what follows from it is a limit.
constexpr double DARK_VARIANCE_FLOOR = 0.24;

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

// The least squares line through the origin, y = slope x: the model of the photon transfer
// and of the sensitivity has no offset (release 4.0 equations 9 and 10).
template <typename X, typename Y>
LineFit fit_origin(std::size_t first, std::size_t last, X x, Y y) {
    LineFit fit;
    fit.first = first;
    fit.last = last;
    double sxx = 0, sxy = 0;
    for (std::size_t k = first; k <= last; ++k) {
        sxx += x(k) * x(k);
        sxy += x(k) * y(k);
    }
    fit.slope = sxx > 0 ? sxy / sxx : 0.0;
    return fit;
}

// The line that minimises the relative deviations sum(((y - a0 - a1 x) / y)^2) (release 3.1
// equations 35 ... 37, kept by 4.0): least squares weighted by 1 / y^2.
template <typename X, typename Y>
LineFit fit_relative(std::size_t first, std::size_t last, X x, Y y) {
    LineFit fit;
    fit.first = first;
    fit.last = last;
    double w = 0, wx = 0, wy = 0, wxx = 0, wxy = 0;
    for (std::size_t k = first; k <= last; ++k) {
        const double v = y(k);
        if (!(v != 0)) continue;
        const double weight = 1.0 / (v * v);
        w += weight;
        wx += weight * x(k);
        wy += weight * v;
        wxx += weight * x(k) * x(k);
        wxy += weight * x(k) * v;
    }
    const double det = w * wxx - wx * wx;
    if (!(det != 0)) return fit_line(first, last, x, y);
    fit.slope = (w * wxy - wx * wy) / det;
    fit.intercept = (wy * wxx - wx * wxy) / det;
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

std::string at_line(int line, const char* what) {
    char text[200];
    std::snprintf(text, sizeof text, "line %d: %s", line, what);
    return text;
}

std::string format(const char* pattern, double a, double b = 0, double c = 0, double d = 0) {
    char text[400];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

}  // namespace

bool compute_figures(const Dataset& dataset, const std::vector<SeriesStatistics>& statistics,
                     Figures& f, std::string& error) {
    f = Figures{};
    f.placeholder_photons = dataset.placeholder_photons;
    // 1. The series by role: two images make a temporal step, more a spatial stack (the
    //    descriptor format's rule); 'dc' series serve the dark current only.
    std::map<double, std::pair<double, double>> dark;  // exposure: (sum mu, sum var)
    std::map<double, int> dark_count;
    std::map<double, std::pair<double, double>> dark_current;  // the 'dc' series, likewise
    std::map<double, int> dark_current_count;
    std::vector<std::size_t> bright_stacks, dark_stacks;
    for (std::size_t k = 0; k < dataset.series.size(); ++k) {
        const Series& s = dataset.series[k];
        if (s.stack()) {
            (s.dark ? dark_stacks : bright_stacks).push_back(k);
            continue;
        }
        if (!s.dark) continue;
        auto& d = s.dark_current ? dark_current[s.exposure_ns] : dark[s.exposure_ns];
        d.first += statistics[k].mean;
        d.second += statistics[k].temporal_variance;
        ++(s.dark_current ? dark_current_count : dark_count)[s.exposure_ns];
    }
    if (dark.empty()) {
        error = "the dataset has no dark series of two images";
        return false;
    }
    for (std::size_t k = 0; k < dataset.series.size(); ++k) {
        const Series& s = dataset.series[k];
        if (s.dark || s.stack()) continue;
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
                " bright series of two images; the figures need three or more";
        return false;
    }
    std::stable_sort(f.steps.begin(), f.steps.end(), [](const Step& x, const Step& y) {
        return x.photons < y.photons || (x.photons == y.photons && x.exposure_ns < y.exposure_ns);
    });
    const auto& steps = f.steps;

    // 2. Saturation: where the temporal variance peaks (release 4.0 section 6.6).
    for (std::size_t k = 1; k < steps.size(); ++k) {
        if (steps[k].var_y > steps[f.saturation].var_y) f.saturation = k;
    }
    f.last_local_maximum = f.saturation;
    for (std::size_t k = steps.size(); k-- > 1;) {
        const bool above_next = k + 1 == steps.size() || steps[k].var_y > steps[k + 1].var_y;
        if (above_next && steps[k].var_y > steps[k - 1].var_y) {
            f.last_local_maximum = k;
            break;
        }
    }
    if (!(steps[f.saturation].signal() > 0)) {
        error =
            "the bright series hold no more signal than the dark ones: no light reached the "
            "sensor";
        return false;
    }

    // 3. K and R: lines through the origin over 0 ... 70 % of the saturation signal.
    std::size_t first = 0, last = 0;
    if (!signal_range(steps, f.saturation, -INFINITY, 0.7, first, last)) {
        error = "fewer than two steps lie below 70 % of saturation: the sweep starts too bright";
        return false;
    }
    f.photon_transfer = fit_origin(
        first, last, [&](std::size_t k) { return steps[k].signal(); },
        [&](std::size_t k) { return steps[k].noise(); });
    f.sensitivity = fit_origin(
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
    const double eta = f.R / f.K;

    // 4. Dark noise at the shortest exposure, floored; every figure from it is then a limit.
    const double var_dark = dark.begin()->second.second / dark_count.begin()->second;
    f.sigma_y_dark = std::sqrt(std::max(0.0, var_dark));
    f.dark_is_limit = var_dark < DARK_VARIANCE_FLOOR;
    f.var_y_dark_used = std::max(var_dark, DARK_VARIANCE_FLOOR);
    f.sigma_d = std::sqrt(f.var_y_dark_used - QUANTISATION_VARIANCE) / f.K;

    // 5. Saturation capacity (eta mu_p.sat), threshold, SNR and dynamic range.
    const Step& sat = steps[f.saturation];
    f.mu_p_sat = sat.photons;
    f.mu_e_sat = eta > 0 ? eta * sat.photons : sat.signal() / f.K;
    f.mu_e_min = 0.5 + std::sqrt(0.25 + f.var_y_dark_used / (f.K * f.K));
    f.mu_p_min = eta > 0 ? f.mu_e_min / eta : 0.0;
    f.snr_max = std::sqrt(std::max(f.mu_e_sat, 0.0));
    f.dynamic_range = f.mu_e_sat / f.mu_e_min;

    // 6. Linearity within 5 ... 95 % of saturation, where two steps or more lie there.
    f.linearity_low = 0.05 * sat.signal();
    f.linearity_high = 0.95 * sat.signal();
    if (signal_range(steps, f.saturation, 0.05, 0.95, first, last)) {
        f.linearity = fit_relative(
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
        f.le = (f.le_max - f.le_min) / 2.0;
    }

    // 7. Dark current from the dark mean and from the dark variance over the exposure time
    //    (release 4.0 section 7.1): from the 'dc' series where there are two exposures or
    //    more, else from the dark pairs.
    const bool use_dc = dark_current.size() >= 2;
    f.dark_current_series = use_dc;
    const auto& source = use_dc ? dark_current : dark;
    const auto& source_count = use_dc ? dark_current_count : dark_count;
    for (const auto& [t, d] : source) {
        const int c = source_count.at(t);
        f.dark_means.emplace_back(t * 1e-9, d.first / c);
        f.dark_variances.emplace_back(t * 1e-9, d.second / c);
    }
    if (source.size() >= 2) {
        const auto& means = f.dark_means;
        const auto& variances = f.dark_variances;
        f.dark_fit = fit_line(
            0, means.size() - 1, [&](std::size_t k) { return means[k].first; },
            [&](std::size_t k) { return means[k].second; });
        f.dark_var_fit = fit_line(
            0, variances.size() - 1, [&](std::size_t k) { return variances[k].first; },
            [&](std::size_t k) { return variances[k].second; });
        f.dark_current = f.dark_fit->slope / f.K;
        f.dark_current_var = f.dark_var_fit->slope / (f.K * f.K);
    }

    // 8. Non-uniformity: a dark stack, and a bright one at its exposure.
    std::optional<std::size_t> dark_stack, bright_stack;
    for (const std::size_t b : bright_stacks) {
        for (const std::size_t d : dark_stacks) {
            if (!bright_stack && dataset.series[d].exposure_ns == dataset.series[b].exposure_ns) {
                bright_stack = b;
                dark_stack = d;
            }
        }
    }
    if (!dark_stack && !dark_stacks.empty()) dark_stack = dark_stacks.front();
    if (!dark_stack) {
        f.spatial_note = "needs a dark stack (a dark series of more than two images)";
    } else {
        const SeriesStatistics& d = statistics[*dark_stack];
        const SeriesStatistics* b = bright_stack ? &statistics[*bright_stack] : nullptr;
        Spatial s = spatial_analysis(
            d.pixel_sums.data(), d.images, d.stack_temporal_variance,
            b != nullptr ? b->pixel_sums.data() : nullptr, b != nullptr ? b->images : 0,
            b != nullptr ? b->stack_temporal_variance : 0.0, dataset.width, dataset.height);
        s.exposure_ns = dataset.series[*dark_stack].exposure_ns;
        if (bright_stack) s.photons = dataset.series[*bright_stack].photons;
        const auto dn = [&](const std::optional<double>& v) {
            return v ? std::optional<double>(std::sqrt(*v)) : std::nullopt;
        };
        const auto e = [&](const std::optional<double>& v) {
            return v ? std::optional<double>(std::sqrt(*v) / f.K) : std::nullopt;
        };
        f.dsnu_dn = dn(s.dark.total);
        f.dsnu = e(s.dark.total);
        f.dsnu_row = e(s.dark.row);
        f.dsnu_col = e(s.dark.column);
        f.dsnu_pixel = e(s.dark.pixel);
        f.dsnu_unfiltered = e(s.dark_unfiltered.total);
        if (!s.dark.total) {
            f.warnings.push_back(
                "the dark stack's spatial variance is below its residual temporal noise: DSNU "
                "is not measurable");
        }
        if (b == nullptr) {
            f.spatial_note = "needs a bright stack at the dark stack's exposure time";
        } else {
            f.stack_exposure_ns = dataset.series[*bright_stack].exposure_ns;
            f.stack_images = b->images;
            const double signal = s.mu_bright - s.mu_dark;
            const auto percent = [&](const std::optional<double>& bright,
                                     const std::optional<double>& darker) -> std::optional<double> {
                if (!(signal > 0) || !bright) return std::nullopt;
                const double difference = *bright - darker.value_or(0.0);
                if (!(difference >= 0)) return std::nullopt;
                return 100.0 * std::sqrt(difference) / signal;
            };
            f.prnu = percent(s.bright.total, s.dark.total);
            f.prnu_row = percent(s.bright.row, s.dark.row);
            f.prnu_col = percent(s.bright.column, s.dark.column);
            f.prnu_pixel = percent(s.bright.pixel, s.dark.pixel);
            f.prnu_unfiltered = percent(s.bright_unfiltered.total, s.dark_unfiltered.total);
            if (signal > 0 && !f.prnu) {
                f.warnings.push_back(
                    "the bright stack's spatial variance is not above the dark one's: PRNU is "
                    "not measurable");
            }
            if (!(signal > 0)) {
                f.warnings.push_back("the bright stack holds no more signal than the dark one");
            }
            // The stack's stated photons against the sweep's responsivity.
            const Series& stack = dataset.series[*bright_stack];
            const double expected = f.R * stack.photons;
            if (signal > 0 && f.R > 0 && std::fabs(signal - expected) > 0.05 * signal) {
                f.warnings.push_back(format(
                    "the bright stack (line %.0f) states %.6g photons, but its signal of %.4g DN "
                    "is what the sweep's responsivity gives for %.6g photons: its photon count "
                    "may be wrong",
                    stack.line, stack.photons, signal, signal / f.R));
            }
        }
        f.spatial = std::move(s);
    }

    // 9. Plausibility.
    if (!f.placeholder_photons && (f.qe <= 0 || f.qe > 100)) {
        f.warnings.push_back(
            format("the quantum efficiency comes out at %.4g %%, outside 0 ... 100 %%: the photon "
                   "counts may be wrong",
                   f.qe));
    }
    double longest_ns = 0;
    for (const Series& s : dataset.series) longest_ns = std::max(longest_ns, s.exposure_ns);
    if (longest_ns > 0 && longest_ns < 10000) {
        f.warnings.push_back(format(
            "the longest exposure time is %.4g ns (%.4g us): if the descriptor gives us where "
            "its format means ns, every figure per second (the dark current) is 1000 times too "
            "large",
            longest_ns, longest_ns / 1000.0));
    }
    if (f.dark_current && *f.dark_current < 0) {
        f.warnings.push_back(
            format("the dark current comes out negative (%.4g e-/s): the dark mean falls with the "
                   "exposure time, so the exposure times or the dark series may be wrong",
                   *f.dark_current));
    } else if (f.dark_current && *f.dark_current > 1e6) {
        f.warnings.push_back(
            format("the dark current comes out at %.4g e-/s, more than any sensor's at room "
                   "temperature: the exposure times may be in another unit than ns",
                   *f.dark_current));
    }
    if (f.saturation + 1 == steps.size()) {
        f.warnings.push_back(
            "the variance still grows at the last step: the sweep may not reach saturation, and "
            "the saturation figures are lower bounds");
    }
    if (dataset.decimal_commas) f.notes.push_back("numbers with a decimal comma were read");
    return true;
}

double model_snr(const Figures& f, double photons) {
    const double eta = f.R / f.K;
    const double electrons = eta * photons;
    const double dark = f.sigma_d * f.sigma_d + QUANTISATION_VARIANCE / (f.K * f.K);
    return electrons / std::sqrt(dark + electrons);
}

}  // namespace emva
