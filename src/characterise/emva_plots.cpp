#include "emva_report.h"

#ifdef CAMAVG_HAVE_PLPLOT
#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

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
};

const Plplot* plplot(std::string& error) {
    static Plplot table;
    static std::string problem;
    static const bool loaded = [] {
        static const char* const names[] = {
            "c_plbox",   "c_plcol0",  "c_plend1",   "plgDevs",   "c_plinit",  "c_pllab",
            "c_plline",  "c_pllsty",  "c_plmtex",   "c_plpoin",  "c_plptex",  "c_plschr",
            "c_plscol0", "c_plsdev",  "c_plsetopt", "c_plsfnam", "c_plspage", "c_plssym",
            "c_plvpor",  "c_plwidth", "c_plwind",   "c_pladv",   "c_plprec",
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
enum Colour { BACKGROUND, INK, DATA, FIT, MODEL, EXCLUDED, MARK, GRID };

struct Curve {
    std::vector<double> x, y;
    Colour colour;
    int symbol;     // Hershey symbol for points; 0 for a line
    int style = 1;  // line style
    std::string label;
};

struct Plot {
    std::string file;
    std::string title;
    std::string x_label, y_label;
    bool log_x = false, log_y = false;
    std::vector<Curve> series;
    std::vector<std::string> notes;  // lines of text in the upper left corner
    bool key_below = true;           // the key in the lower right corner, else the upper right
    int y_decimals = -1;             // digits after the point on the y axis; -1: PLplot's choice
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

void draw(const Plplot& P, const std::filesystem::path& folder, const Plot& plot) {
    // The range of everything drawn, with a margin.
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    for (const Curve& s : plot.series) {
        for (std::size_t k = 0; k < s.x.size(); ++k) {
            if ((plot.log_x && !(s.x[k] > 0)) || (plot.log_y && !(s.y[k] > 0))) continue;
            if (!std::isfinite(s.x[k]) || !std::isfinite(s.y[k])) continue;
            x0 = std::min(x0, axis_value(s.x[k], plot.log_x));
            x1 = std::max(x1, axis_value(s.x[k], plot.log_x));
            y0 = std::min(y0, axis_value(s.y[k], plot.log_y));
            y1 = std::max(y1, axis_value(s.y[k], plot.log_y));
        }
    }
    if (!(x1 > x0)) x1 = x0 + 1;
    if (!(y1 > y0)) y1 = y0 + 1;
    const double mx = (x1 - x0) * 0.05, my = (y1 - y0) * 0.08;
    if (!plot.log_x && x0 >= 0 && x0 - mx < 0)
        x0 = 0;
    else
        x0 -= mx;
    if (!plot.log_y && y0 >= 0 && y0 - my < 0)
        y0 = 0;
    else
        y0 -= my;
    x1 += mx;
    y1 += my * 3.0;  // room for the notes

    P.sdev("pngcairo");
    P.sfnam((folder / plot.file).string().c_str());
    P.spage(0, 0, 1000, 700, 0, 0);
    P.scol0(BACKGROUND, 255, 255, 255);
    P.scol0(INK, 0, 0, 0);
    P.scol0(DATA, 31, 119, 180);
    P.scol0(FIT, 214, 39, 40);
    P.scol0(MODEL, 44, 160, 44);
    P.scol0(EXCLUDED, 160, 160, 160);
    P.scol0(MARK, 255, 127, 14);
    P.scol0(GRID, 225, 225, 225);
    P.init();
    P.adv(0);
    P.schr(0, 1.1);
    P.vpor(plot.y_decimals >= 0 ? 0.16 : 0.14, 0.95, 0.12, 0.9);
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

    // The curves, and their key.
    std::size_t keys = 0;
    for (const Curve& s : plot.series) keys += s.label.empty() ? 0 : 1;
    double key_y = plot.key_below ? 0.04 + 0.05 * static_cast<double>(keys - 1) : 0.96;
    for (const Curve& s : plot.series) {
        std::vector<double> x, y;
        for (std::size_t k = 0; k < s.x.size(); ++k) {
            if ((plot.log_x && !(s.x[k] > 0)) || (plot.log_y && !(s.y[k] > 0))) continue;
            if (!std::isfinite(s.x[k]) || !std::isfinite(s.y[k])) continue;
            x.push_back(axis_value(s.x[k], plot.log_x));
            y.push_back(axis_value(s.y[k], plot.log_y));
        }
        if (x.empty()) continue;
        P.col0(s.colour);
        if (s.symbol != 0) {
            P.ssym(0, 1.3);
            P.poin(static_cast<PLINT>(x.size()), x.data(), y.data(), s.symbol);
        } else {
            P.width(2.0);
            P.lsty(s.style);
            P.line(static_cast<PLINT>(x.size()), x.data(), y.data());
            P.lsty(1);
            P.width(1.0);
        }
        if (!s.label.empty()) {
            P.mtex("rv", -1.0, key_y, 1.0, s.label.c_str());
            key_y -= 0.05;
        }
    }
    P.col0(INK);
    double note_y = 0.955;
    for (const std::string& note : plot.notes) {
        P.mtex("lv", -1.0, note_y, 0.0, note.c_str());
        note_y -= 0.05;
    }
    P.end1();
}

std::string text(const char* pattern, double value) {
    char out[96];
    std::snprintf(out, sizeof out, pattern, value);
    return out;
}

}  // namespace

bool write_plots(const std::filesystem::path& folder, const Figures& f,
                 std::vector<std::string>& written, std::string& error) {
    const Plplot* library = plplot(error);
    if (library == nullptr) return false;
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
        return std::vector<Curve>{in, out};
    };
    auto line = [](const LineFit& fit, double from, double to, const std::string& label) {
        return Curve{{from, to}, {fit.intercept + fit.slope * from, fit.intercept + fit.slope * to},
                     FIT,        0,
                     1,          label};
    };
    std::vector<Plot> plots;

    {
        Plot p = new_plot("photon_transfer.png", "Photon transfer",
                          "mean signal above dark  #gm#dy#u - #gm#dy.dark#u (DN)",
                          "temporal variance  #gs#u2#d#dy#u - #gs#u2#d#dy.dark#u (DN#u2#d)");
        p.series = split(
            f.photon_transfer, [](const Step& s) { return s.signal(); },
            [](const Step& s) { return s.noise(); }, "steps fitted");
        p.series.push_back(
            line(f.photon_transfer, 0, steps[f.saturation].signal(), "fit: slope K"));
        p.series.push_back(Curve{{steps[f.saturation].signal()},
                                 {steps[f.saturation].noise()},
                                 MARK,
                                 5,
                                 1,
                                 "saturation"});
        p.notes = {text("K = %.4g DN/e#u-#d", f.K),
                   text("saturation capacity %.0f e#u-#d", f.mu_e_sat)};
        plots.push_back(std::move(p));
    }
    {
        Plot p = new_plot("sensitivity.png", "Sensitivity", photons_unit,
                          "mean signal above dark  #gm#dy#u - #gm#dy.dark#u (DN)");
        p.series = split(
            f.sensitivity, [](const Step& s) { return s.photons; },
            [](const Step& s) { return s.signal(); }, "steps fitted");
        p.series.push_back(line(f.sensitivity, 0, steps[f.saturation].photons, "fit: slope R"));
        p.notes = {text("R = %.4g DN/photon", f.R)};
        if (!f.placeholder_photons) p.notes.push_back(text("QE = %.3g %%", f.qe));
        plots.push_back(std::move(p));
    }
    {
        Plot p = new_plot("snr.png", "Signal-to-noise ratio", photons_unit, "SNR");
        p.log_x = p.log_y = true;
        Curve measured{{}, {}, DATA, 17, 1, "measured, up to saturation"};
        for (std::size_t k = 0; k <= f.saturation; ++k) {
            const Step& s = steps[k];
            if (s.var_y <= 0) continue;
            measured.x.push_back(s.photons);
            measured.y.push_back(s.signal() / std::sqrt(s.var_y));
        }
        Curve model{{}, {}, MODEL, 0, 1, "linear model"};
        Curve ideal{{}, {}, EXCLUDED, 0, 2, "ideal sensor: QE 100 %, no noise"};
        const double low = std::max(f.mu_p_min * 0.5, steps.front().photons * 0.5);
        const double high = std::max(f.mu_p_sat, low * 10);
        for (int k = 0; k <= 100; ++k) {
            const double x = low * std::pow(high / low, k / 100.0);
            model.x.push_back(x);
            model.y.push_back(model_snr(f, x));
            ideal.x.push_back(x);
            ideal.y.push_back(std::sqrt(x));
        }
        p.series = {measured, model, ideal};
        p.notes = {text("maximum SNR %.4g", f.snr_max), text("threshold %.3g photons", f.mu_p_min),
                   text("DR = %.1f dB", 20 * std::log10(f.dynamic_range))};
        plots.push_back(std::move(p));
    }
    if (f.linearity_fitted) {
        Plot p = new_plot("linearity.png", "Linearity", photons_unit, "deviation from the fit (%)");
        Curve deviation{{}, {}, DATA, 17, 1, ""};
        for (std::size_t k = f.linearity.first; k <= f.linearity.last; ++k) {
            deviation.x.push_back(steps[k].photons);
            deviation.y.push_back(f.linearity_deviation[k - f.linearity.first]);
        }
        const double x0 = steps[f.linearity.first].photons, x1 = steps[f.linearity.last].photons;
        p.series = {deviation, Curve{{x0, x1}, {0.0, 0.0}, EXCLUDED, 0, 2, ""}};
        p.notes = {text("linearity error %.3g %%", f.le_min) + text(" ... %.3g %%", f.le_max),
                   "steps within 5 ... 95 % of saturation"};
        plots.push_back(std::move(p));
    }
    if (f.dark_fit) {
        Plot p = new_plot("dark_current.png", "Dark signal", "exposure time (ms)",
                          "dark mean  #gm#dy.dark#u (DN)");
        Curve dark{{}, {}, DATA, 17, 1, "dark series"};
        double t_max = 0;
        for (const auto& [t, mean] : f.dark_means) {
            dark.x.push_back(t * 1e3);
            dark.y.push_back(mean);
            t_max = std::max(t_max, t * 1e3);
        }
        LineFit per_ms = *f.dark_fit;
        per_ms.slope /= 1e3;
        p.series = {dark, line(per_ms, 0, t_max, "fit")};
        p.notes = {text("dark current %.4g e#u-#d/s", *f.dark_current)};
        p.y_decimals = 3;
        plots.push_back(std::move(p));
    }
    for (const Plot& p : plots) {
        draw(*library, folder, p);
        written.push_back(p.file);
    }
    return true;
}

#else

bool write_plots(const std::filesystem::path&, const Figures&, std::vector<std::string>&,
                 std::string& error) {
    error = "this build has no plotting library";
    return false;
}

#endif

}  // namespace emva
