#include "emva_report.h"

#ifdef CAMAVG_HAVE_PLPLOT
#include <plplot.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "emva_output.h"

#include "shared_library.h"
#endif

namespace emva {

#ifdef CAMAVG_HAVE_PLPLOT

namespace {

// PLplot, loaded when a report first draws: linked outright it would map its own libraries
// and their dependencies into every run.
struct Plplot {
    decltype(&::c_plbox) box;
    decltype(&::c_plcol0) col0;
    decltype(&::c_plend1) end1;
    decltype(&::plgDevs) devices;
    decltype(&::c_plinit) init;
    decltype(&::c_pllab) lab;
    decltype(&::c_plline) line;
    decltype(&::c_pllsty) lsty;
    decltype(&::c_plmtex) mtex;
    decltype(&::c_plpoin) poin;
    decltype(&::c_plptex) ptex;
    decltype(&::c_plschr) schr;
    decltype(&::c_plscol0) scol0;
    decltype(&::c_plsdev) sdev;
    decltype(&::c_plsetopt) setopt;
    decltype(&::c_plsfnam) sfnam;
    decltype(&::c_plspage) spage;
    decltype(&::c_plssym) ssym;
    decltype(&::c_plvpor) vpor;
    decltype(&::c_plwidth) width;
    decltype(&::c_plwind) wind;
    decltype(&::c_pladv) adv;
    decltype(&::c_plprec) prec;
    decltype(&::plsfile) sfile;
    decltype(&::c_pljoin) join;
};

const Plplot* plplot(std::string& error) {
    static Plplot table;
    static std::string problem;
    static const bool loaded = [] {
        static const char* const names[] = {
            "c_plbox",    "c_plcol0",  "c_plend1",  "plgDevs",  "c_plinit", "c_pllab",   "c_plline",
            "c_pllsty",   "c_plmtex",  "c_plpoin",  "c_plptex", "c_plschr", "c_plscol0", "c_plsdev",
            "c_plsetopt", "c_plsfnam", "c_plspage", "c_plssym", "c_plvpor", "c_plwidth", "c_plwind",
            "c_pladv",    "c_plprec",  "plsfile",   "c_pljoin",
        };
        if (!load_library_table(CAMAVG_LIBPLPLOT_SONAME, table, names, problem)) return false;
        // PLplot ends the process when a device is missing: make sure of it first.
        const char* menu_storage[128];
        const char* names_storage[128];
        const char** menu = menu_storage;
        const char** names_out = names_storage;
        int count = 128;
        table.devices(&menu, &names_out, &count);
        for (int k = 0; k < count; ++k) {
            if (std::string(names_out[k]) == "pngcairo") return true;
        }
        problem = "PLplot has no pngcairo device (install plplot-driver-cairo)";
        return false;
    }();
    if (!loaded) error = problem;
    return loaded ? &table : nullptr;
}

// Colour map 0 of every plot: index 0 is the background.
enum Colour { BACKGROUND, INK, DATA, FIT, MODEL, EXCLUDED, MARK, GRID, SECOND };

struct Curve {
    std::vector<double> x, y;
    Colour colour;
    int symbol;     // Hershey symbol for points; 0 for a line
    int style = 1;  // line style
    std::string label;
};

// A vertical line across the plot at x, labelled in the key.
struct Mark {
    double x;
    Colour colour;
    std::string label;
};

struct Plot {
    std::string file;
    std::string title;
    std::string x_label, y_label;
    bool log_x = false, log_y = false;
    std::vector<Curve> series;
    std::vector<Mark> marks;
    std::vector<std::string> notes;  // lines of text in the right margin, below the key
    int y_decimals = -1;             // digits after the point on the y axis; -1: PLplot's choice
    double y_floor = NAN;            // the lowest y shown (log plots of counts)
};

Plot new_plot(const char* file, const char* title, std::string x_label, std::string y_label) {
    Plot p;
    p.file = file;
    p.title = title;
    p.x_label = std::move(x_label);
    p.y_label = std::move(y_label);
    return p;
}

double axis_value(double v, bool log) {
    return log ? std::log10(v) : v;
}

// Draws the plot into `file`, a stream PLplot closes when it ends.
void draw(const Plplot& P, std::FILE* file, const Plot& plot) {
    // The range of everything drawn, with a margin.
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    auto shown = [&](double x, double y) {
        if ((plot.log_x && !(x > 0)) || (plot.log_y && !(y > 0))) return false;
        if (std::isfinite(plot.y_floor) && y < plot.y_floor) return false;
        return std::isfinite(x) && std::isfinite(y);
    };
    for (const Curve& s : plot.series) {
        for (std::size_t k = 0; k < s.x.size(); ++k) {
            if (!shown(s.x[k], s.y[k])) continue;
            x0 = std::min(x0, axis_value(s.x[k], plot.log_x));
            x1 = std::max(x1, axis_value(s.x[k], plot.log_x));
            y0 = std::min(y0, axis_value(s.y[k], plot.log_y));
            y1 = std::max(y1, axis_value(s.y[k], plot.log_y));
        }
    }
    if (!std::isfinite(x0)) x0 = 0, x1 = 1;
    if (!std::isfinite(y0)) y0 = 0, y1 = 1;
    if (!(x1 > x0)) x1 = x0 + 1;
    if (!(y1 > y0)) y1 = y0 + 1;
    const double mx = (x1 - x0) * 0.04, my = (y1 - y0) * 0.06;
    if (!plot.log_x && x0 >= 0 && x0 - mx < 0)
        x0 = 0;
    else
        x0 -= mx;
    if (!plot.log_y && y0 >= 0 && y0 - my < 0)
        y0 = 0;
    else
        y0 -= my;
    x1 += mx;
    y1 += my;

    P.sdev("pngcairo");
    P.sfile(file);
    P.spage(0, 0, 1200, 700, 0, 0);
    P.scol0(BACKGROUND, 255, 255, 255);
    P.scol0(INK, 0, 0, 0);
    P.scol0(DATA, 31, 119, 180);
    P.scol0(FIT, 214, 39, 40);
    P.scol0(MODEL, 44, 160, 44);
    P.scol0(EXCLUDED, 160, 160, 160);
    P.scol0(MARK, 255, 127, 14);
    P.scol0(GRID, 225, 225, 225);
    P.scol0(SECOND, 148, 103, 189);
    P.init();
    P.adv(0);
    P.schr(0, 1.1);
    // The key and notes stand in the right margin, clear of the data.
    const double right = 0.68;
    P.vpor(plot.y_decimals >= 0 ? 0.13 : 0.115, right, 0.12, 0.9);
    P.wind(x0, x1, y0, y1);
    P.width(1.0);
    const std::string log_x = plot.log_x ? "l" : "", log_y = plot.log_y ? "l" : "";
    P.col0(GRID);
    P.box(("g" + log_x).c_str(), 0, 0, ("g" + log_y).c_str(), 0, 0);
    P.col0(INK);
    P.box(("bcnst" + log_x).c_str(), 0, 0, "", 0, 0);
    if (plot.y_decimals >= 0) P.prec(1, plot.y_decimals);
    P.box("", 0, 0, ("bcnstv" + log_y).c_str(), 0, 0);
    P.prec(0, 0);
    P.lab(plot.x_label.c_str(), "", plot.title.c_str());
    P.mtex("l", plot.y_decimals >= 0 ? 7.0 : 5.8, 0.5, 0.5, plot.y_label.c_str());

    double key_y = 0.97;
    auto key = [&](Colour colour, const std::string& label) {
        if (label.empty()) return;
        P.col0(colour);
        P.mtex("rv", 1.5, key_y, 0.0, label.c_str());
        key_y -= 0.06;
    };
    for (const Mark& m : plot.marks) {
        const double x = axis_value(m.x, plot.log_x);
        if (!std::isfinite(x) || x < x0 || x > x1) continue;
        P.col0(m.colour);
        P.lsty(3);
        P.join(x, y0, x, y1);
        P.lsty(1);
    }
    for (const Curve& s : plot.series) {
        std::vector<double> x, y;
        for (std::size_t k = 0; k < s.x.size(); ++k) {
            if (!shown(s.x[k], s.y[k])) continue;
            x.push_back(axis_value(s.x[k], plot.log_x));
            y.push_back(axis_value(s.y[k], plot.log_y));
        }
        if (x.empty()) continue;
        P.col0(s.colour);
        if (s.symbol != 0) {
            P.ssym(0, 1.2);
            P.poin(static_cast<PLINT>(x.size()), x.data(), y.data(), s.symbol);
        } else {
            P.width(2.0);
            P.lsty(s.style);
            P.line(static_cast<PLINT>(x.size()), x.data(), y.data());
            P.lsty(1);
            P.width(1.0);
        }
        if (!s.label.empty()) key(s.colour, s.symbol != 0 ? "● " + s.label : "— " + s.label);
    }
    for (const Mark& m : plot.marks) key(m.colour, "¦ " + m.label);
    key_y -= 0.04;
    for (const std::string& note : plot.notes) key(INK, note);
    P.end1();
}

std::string text(const char* pattern, double value) {
    char out[96];
    std::snprintf(out, sizeof out, pattern, value);
    return out;
}

std::vector<Plot> make_plots(const Figures& f) {
    const std::vector<Step>& steps = f.steps;
    const std::string photons_unit =
        f.placeholder_photons ? "photons per pixel (placeholders)" : "photons per pixel";

    // Points inside a fit range in one colour, the others grey.
    auto split = [&](const LineFit& fit, auto x, auto y, const char* inside) {
        Curve in{{}, {}, DATA, 17, 1, inside}, out{{}, {}, EXCLUDED, 17, 1, "not fitted"};
        for (std::size_t k = 0; k < steps.size(); ++k) {
            Curve& s = (k >= fit.first && k <= fit.last) ? in : out;
            s.x.push_back(x(steps[k]));
            s.y.push_back(y(steps[k]));
        }
        std::vector<Curve> both{in};
        if (!out.x.empty()) both.push_back(out);
        return both;
    };
    auto line = [](const LineFit& fit, double from, double to, const std::string& label) {
        std::vector<double> x, y;
        for (int k = 0; k <= 50; ++k) {
            const double v = from + (to - from) * k / 50.0;
            x.push_back(v);
            y.push_back(fit.intercept + fit.slope * v);
        }
        return Curve{x, y, FIT, 0, 1, label};
    };
    std::vector<Plot> plots;
    const Step& sat = steps[f.saturation];
    {
        Plot p = new_plot("photon_transfer.png", "Photon transfer",
                          "mean signal above dark  #gm#dy#u - #gm#dy.dark#u (DN)",
                          "temporal variance  #gs#u2#d#dy#u - #gs#u2#d#dy.dark#u (DN#u2#d)");
        p.series = split(
            f.photon_transfer, [](const Step& s) { return s.signal(); },
            [](const Step& s) { return s.noise(); }, "steps fitted");
        p.series.push_back(line(f.photon_transfer, 0, sat.signal(), "fit through 0: slope K"));
        p.series.push_back(Curve{{sat.signal()}, {sat.noise()}, MARK, 5, 1, "saturation"});
        p.notes = {text("K = %.4g DN/e#u-#d", f.K), text("1/K = %.4g e#u-#d/DN", 1.0 / f.K),
                   text("saturation %.0f e#u-#d", f.mu_e_sat)};
        plots.push_back(std::move(p));
    }
    {
        Plot p = new_plot("sensitivity.png", "Sensitivity", photons_unit,
                          "mean signal above dark  #gm#dy#u - #gm#dy.dark#u (DN)");
        p.series = split(
            f.sensitivity, [](const Step& s) { return s.photons; },
            [](const Step& s) { return s.signal(); }, "steps fitted");
        p.series.push_back(line(f.sensitivity, 0, sat.photons, "fit through 0: slope R"));
        p.notes = {text("R = %.4g DN/photon", f.R)};
        if (!f.placeholder_photons) p.notes.push_back(text("QE = %.3g %%", f.qe));
        plots.push_back(std::move(p));
    }
    {
        Plot p = new_plot("snr.png", "Signal-to-noise ratio", photons_unit, "SNR");
        p.log_x = p.log_y = true;
        Curve measured{{}, {}, DATA, 17, 1, "measured"};
        for (std::size_t k = 0; k <= f.saturation; ++k) {
            const Step& s = steps[k];
            if (s.var_y <= 0) continue;
            measured.x.push_back(s.photons);
            measured.y.push_back(s.signal() / std::sqrt(s.var_y));
        }
        Curve model{{}, {}, MODEL, 0, 1, "linear model"};
        Curve ideal{{}, {}, EXCLUDED, 0, 2, "ideal sensor"};
        const double low = std::max(f.mu_p_min * 0.5, 1e-3);
        const double high = std::max(f.mu_p_sat, low * 10);
        for (int k = 0; k <= 100; ++k) {
            const double x = low * std::pow(high / low, k / 100.0);
            model.x.push_back(x);
            model.y.push_back(model_snr(f, x));
            ideal.x.push_back(x);
            ideal.y.push_back(std::sqrt(x));
        }
        p.series = {measured, model, ideal};
        p.marks = {{f.mu_p_min, SECOND, text("threshold %.3g", f.mu_p_min)},
                   {f.mu_p_sat, MARK, text("saturation %.0f", f.mu_p_sat)}};
        p.notes = {text("maximum SNR %.4g", f.snr_max),
                   text("DR = %.1f dB", 20 * std::log10(f.dynamic_range))};
        plots.push_back(std::move(p));
    }
    if (f.linearity_fitted) {
        Plot p = new_plot("linearity.png", "Linearity", photons_unit, "deviation from the fit (%)");
        Curve inside{{}, {}, DATA, 17, 1, "fitted, 5 ... 95 %"};
        Curve outside{{}, {}, EXCLUDED, 17, 1, "not fitted"};
        for (std::size_t k = 0; k <= f.saturation; ++k) {
            const double fit = f.linearity.intercept + f.linearity.slope * steps[k].photons;
            if (!(fit > 0)) continue;
            const double deviation = 100.0 * (steps[k].signal() - fit) / fit;
            const bool fitted = k >= f.linearity.first && k <= f.linearity.last;
            // Far-off points below the range would squash the deviations that matter.
            if (!fitted && std::fabs(deviation) > 5 * std::max(std::fabs(f.le_min), f.le_max))
                continue;
            Curve& c = fitted ? inside : outside;
            c.x.push_back(steps[k].photons);
            c.y.push_back(deviation);
        }
        // The bounds: where the fitted line reaches 5 and 95 % of the saturation signal.
        const double x5 = (f.linearity_low - f.linearity.intercept) / f.linearity.slope;
        const double x95 = (f.linearity_high - f.linearity.intercept) / f.linearity.slope;
        p.series = {inside};
        if (!outside.x.empty()) p.series.push_back(outside);
        p.series.push_back(
            Curve{{0.0, steps[f.saturation].photons}, {0.0, 0.0}, EXCLUDED, 0, 2, ""});
        p.marks = {{x5, MARK, "5 % of saturation"}, {x95, MARK, "95 % of saturation"}};
        p.notes = {text("LE = %.3g %%", f.le), text("LE_min %.3g %%", f.le_min),
                   text("LE_max %.3g %%", f.le_max)};
        plots.push_back(std::move(p));
    }
    // The dark series' means or variances over the exposure time, in ms, with their fit.
    auto dark_plot = [&](const char* file, const char* title, const char* y_label,
                         const std::vector<std::pair<double, double>>& points, LineFit fit,
                         double dark_current) {
        Plot p = new_plot(file, title, "exposure time (ms)", y_label);
        Curve dark{{}, {}, DATA,
                   17, 1,  f.dark_current_series ? "dark-current series" : "dark series"};
        double t_max = 0;
        for (const auto& [t, value] : points) {
            dark.x.push_back(t * 1e3);
            dark.y.push_back(value);
            t_max = std::max(t_max, t * 1e3);
        }
        fit.slope /= 1e3;  // per ms
        p.series = {dark, line(fit, 0, t_max, "fit")};
        p.notes = {text("dark current %.4g e#u-#d/s", dark_current)};
        p.y_decimals = 3;
        plots.push_back(std::move(p));
    };
    if (f.dark_fit) {
        dark_plot("dark_current.png", "Dark signal", "dark mean  #gm#dy.dark#u (DN)", f.dark_means,
                  *f.dark_fit, *f.dark_current);
    }
    if (f.dark_var_fit) {
        dark_plot("dark_variance.png", "Dark noise", "dark variance  #gs#u2#d#dy.dark#u (DN#u2#d)",
                  f.dark_variances, *f.dark_var_fit, f.dark_current_var.value_or(NAN));
    }
    if (f.spatial) {
        const Spatial& s = *f.spatial;
        auto spectrogram = [&](const char* file, const char* title, const Spectrogram& g,
                               const char* unit, double level, const char* level_label) {
            Plot p = new_plot(file, title, "spatial frequency (cycles per pixel)", unit);
            p.log_y = true;
            p.series = {Curve{g.frequency_h, g.amplitude_h, DATA, 0, 1, "horizontal"},
                        Curve{g.frequency_v, g.amplitude_v, SECOND, 0, 1, "vertical"}};
            if (level > 0) {
                p.series.push_back(Curve{{0.0, 0.5}, {level, level}, FIT, 0, 2, level_label});
            }
            return p;
        };
        plots.push_back(spectrogram("spectrogram_dsnu.png", "Spectrogram of the dark signal",
                                    s.dsnu_spectrogram, "standard deviation (DN)",
                                    f.dsnu_dn.value_or(0.0), "DSNU1288 (DN)"));
        if (!s.prnu_spectrogram.frequency_h.empty()) {
            plots.push_back(spectrogram("spectrogram_prnu.png", "Spectrogram of the photo-response",
                                        s.prnu_spectrogram, "standard deviation (%)",
                                        f.prnu.value_or(0.0), "PRNU1288"));
        }
        auto histograms = [&](const char* file, const char* accumulated, const char* what,
                              const Histogram& h, const char* unit) {
            if (h.centre.empty()) return;
            Plot p =
                new_plot(file, (std::string("Histogram of the ") + what).c_str(),
                         std::string("deviation from the mean (") + unit + ")", "pixels per bin");
            p.log_y = true;
            p.y_floor = 0.5;
            Curve normal{{}, {}, FIT, 0, 1, "normal curve"};
            if (h.sigma > 0) {
                for (const double x : h.centre) {
                    normal.x.push_back(x);
                    normal.y.push_back(h.pixels * h.bin_width / (h.sigma * std::sqrt(2 * M_PI)) *
                                       std::exp(-x * x / (2 * h.sigma * h.sigma)));
                }
            }
            p.series = {Curve{h.centre, h.count, DATA, 1, 1, "measured"}};
            if (!normal.x.empty()) p.series.push_back(normal);
            plots.push_back(std::move(p));
            Plot a =
                new_plot(accumulated, (std::string("Accumulated histogram of the ") + what).c_str(),
                         std::string("absolute deviation from the mean (") + unit + ")",
                         "pixels deviating at least so much (%)");
            a.log_y = true;
            a.y_floor = 1e-7;
            a.series = {Curve{h.abs_centre, h.at_least, DATA, 0, 1, "measured"}};
            plots.push_back(std::move(a));
        };
        histograms("histogram_dsnu.png", "histogram_dsnu_accumulated.png", "dark signal",
                   s.dsnu_histogram, "DN");
        histograms("histogram_prnu.png", "histogram_prnu_accumulated.png", "photo-response",
                   s.prnu_histogram, "%");
    }
    return plots;
}

// The stream a child draws into: every write checked, since PLplot and cairo neither look at
// what fwrite and fclose return nor pass it on. A file cut short by a full disk must not be
// committed as a plot.
struct CheckedWrites {
    int fd = -1;
    int error = 0;  // the first write's or the close's errno
};

ssize_t checked_write(void* cookie, const char* bytes, size_t size) {
    auto* w = static_cast<CheckedWrites*>(cookie);
    size_t done = 0;
    while (done < size && w->error == 0) {
        const ssize_t n = write(w->fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            w->error = errno;
        } else if (n == 0) {
            w->error = EIO;
        }
    }
    if (w->error != 0) {
        errno = w->error;
        return -1;
    }
    return static_cast<ssize_t>(size);
}

int checked_close(void* cookie) {
    auto* w = static_cast<CheckedWrites*>(cookie);
    if (close(w->fd) != 0 && w->error == 0 && errno != EINTR) w->error = errno;
    w->fd = -1;
    return w->error == 0 ? 0 : -1;
}

// A child that could not write its plot ends with this plus the errno (every errno of Linux's
// fits), so that the reason reaches the parent; any other status but 0 is PLplot's own.
constexpr int WRITE_FAILED_STATUS = 100;

// A child drawing one plot: waited for, its output committed when it ended well.
struct Child {
    pid_t pid = -1;
    OutputFile out;
    std::string file;
};

}  // namespace

void write_plots(const std::filesystem::path& folder, const Figures& f,
                 const std::vector<std::string>& kept, std::vector<std::string>& written,
                 std::vector<std::string>& problems, unsigned processes) {
    std::string error;
    const Plplot* library = plplot(error);
    if (library == nullptr) {
        problems.push_back(error);
        return;
    }
    const std::vector<Plot> plots = make_plots(f);
    // PLplot keeps its state in the process (one current stream, not safe across threads),
    // and ends the process on some errors: each plot is drawn in a child process of its own,
    // into a file this process opened, and committed here once the child has ended well.
    if (processes == 0) processes = std::max(1u, std::thread::hardware_concurrency());
    std::vector<Child> running;
    std::vector<std::string> done(plots.size());
    auto reap = [&](Child& c) {
        int status = 0;
        while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::string problem;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            if (commit_in_folder(c.out, problem)) {
                written.push_back(c.file);
                return;
            }
        } else if (WIFEXITED(status) && WEXITSTATUS(status) > WRITE_FAILED_STATUS) {
            discard_output(&c.out);
            problem = "cannot write '" + (folder / c.file).string() +
                      "': " + std::strerror(WEXITSTATUS(status) - WRITE_FAILED_STATUS);
        } else {
            discard_output(&c.out);
            problem = c.file + ": PLplot failed drawing it" +
                      (WIFSIGNALED(status)
                           ? " (signal " + std::to_string(WTERMSIG(status)) + ")"
                           : " (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
        }
        problems.push_back(problem);
    };
    std::fflush(nullptr);  // nothing buffered is written twice by a child
    for (const Plot& plot : plots) {
        while (running.size() >= processes) {
            reap(running.front());
            running.erase(running.begin());
        }
        if (std::find(kept.begin(), kept.end(), plot.file) != kept.end()) {
            // Built in place: GCC 12 at -O3 takes "'" + the path for an overlapping copy.
            problems.push_back((folder / plot.file).string());
            problems.back().insert(0, "'").append("' is an image of the dataset");
            continue;
        }
        Child c;
        c.file = plot.file;
        if (!open_in_folder(folder, plot.file, c.out, error)) {
            problems.push_back(error);
            continue;
        }
        CheckedWrites writes{dup(fileno(c.out.file)), 0};
        const cookie_io_functions_t checked{nullptr, checked_write, nullptr, checked_close};
        std::FILE* stream = writes.fd >= 0 ? fopencookie(&writes, "wb", checked) : nullptr;
        if (stream == nullptr) {
            const int problem = errno;
            if (writes.fd >= 0) close(writes.fd);
            problems.push_back(plot.file + ": " + std::strerror(problem));
            discard_output(&c.out);
            continue;
        }
        c.pid = fork();
        if (c.pid == 0) {
            draw(*library, stream, plot);  // PLplot closes the stream when it ends
            _exit(writes.error == 0 ? 0 : WRITE_FAILED_STATUS + std::min(writes.error, 155));
        }
        std::fclose(stream);
        if (c.pid < 0) {
            problems.push_back(plot.file +
                               ": cannot start a process to draw it: " + std::strerror(errno));
            discard_output(&c.out);
            continue;
        }
        running.push_back(std::move(c));
    }
    for (Child& c : running) reap(c);
    // In the order drawn, whatever order the children ended in.
    std::vector<std::string> ordered;
    for (const Plot& plot : plots) {
        if (std::find(written.begin(), written.end(), plot.file) != written.end())
            ordered.push_back(plot.file);
    }
    written = ordered;
}

#else

void write_plots(const std::filesystem::path&, const Figures&, const std::vector<std::string>&,
                 std::vector<std::string>&, std::vector<std::string>& problems, unsigned) {
    problems.push_back("this build has no plotting library");
}

#endif

}  // namespace emva
