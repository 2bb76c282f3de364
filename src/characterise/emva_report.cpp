#include "emva_report.h"

#include <cmath>
#include <cstdio>

namespace emva {

namespace {

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

// Four significant digits, as the figures are meant to be read; whole numbers from 10000 on.
std::string figure_text(double value) {
    return format(std::fabs(value) >= 1e4 && std::fabs(value) < 1e12 ? "%.0f" : "%.4g", value);
}

std::string range_text(const Figures& f, const LineFit& fit) {
    const Step& a = f.steps[fit.first];
    const Step& b = f.steps[fit.last];
    const double top = f.steps[f.saturation].signal();
    char text[200];
    std::snprintf(text, sizeof text,
                  "steps %zu ... %zu of %zu: %.4g ... %.4g DN above dark (%.0f ... %.0f %% of "
                  "saturation)",
                  fit.first + 1, fit.last + 1, f.steps.size(), a.signal(), b.signal(),
                  100.0 * a.signal() / top, 100.0 * b.signal() / top);
    return text;
}

std::optional<double> log_of(double value, double base_log, double factor) {
    if (!(value > 0)) return std::nullopt;
    return factor * std::log(value) / base_log;
}

// Markdown table cells may not hold '|' or line ends.
std::string cell(std::string text) {
    for (char& c : text) {
        if (c == '|' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

std::vector<FigureRow> figure_rows(const Figures& f) {
    const std::string photons =
        f.placeholder_photons ? "photons are placeholders: meaningless" : "";
    // A sweep that stops before saturation puts the variance's peak at its last step.
    const std::string unsaturated = f.saturation + 1 == f.steps.size()
                                        ? "lower bound: the variance still grows at the last step"
                                        : "";
    const auto joined = [](std::string a, const std::string& b) {
        if (a.empty()) return b;
        if (!b.empty()) a += "; " + b;
        return a;
    };
    const std::string upper =
        f.dark_is_limit ? "upper limit: sigma^2_y.dark below 0.24 DN^2, 0.24 taken" : "";
    const std::string lower_dr =
        f.dark_is_limit ? "lower limit: sigma^2_y.dark below 0.24 DN^2, 0.24 taken" : "";
    const std::string linearity_note =
        f.linearity_fitted ? "" : "needs two steps or more within 5 ... 95 % of saturation";
    const auto linearity = [&f](double value) {
        return f.linearity_fitted ? std::optional<double>(value) : std::nullopt;
    };
    const std::string stack = f.spatial_note;
    const auto spatial_note = [&](const std::optional<double>& v) {
        if (v) return std::string();
        return f.spatial ? std::string(
                               "not measurable: the spatial variance is below the "
                               "residual temporal noise")
                         : stack;
    };
    const auto prnu_note = [&](const std::optional<double>& v) {
        if (v) return std::string();
        if (!f.spatial || !f.spatial->has_bright) return f.spatial_note;
        return std::string("not measurable: the spatial variance is not above the dark one's");
    };
    const double ln10 = std::log(10.0), ln2 = std::log(2.0);
    const std::string sigma_dark_note =
        f.dark_is_limit
            ? format("upper limit: measured %.3g DN, below the 0.49 DN floor", f.sigma_y_dark)
            : "at the shortest exposure time";
    const std::string dc_note = f.dark_current
                                    ? (f.dark_current_series ? "from the 'dc' series" : "")
                                    : "needs dark series at two exposure times or more";
    std::vector<FigureRow> rows = {
        {"K", "overall system gain", "DN/e-", f.K, ""},
        {"1/K", "inverse of the overall system gain", "e-/DN", 1.0 / f.K, ""},
        {"sigma_y.dark", "temporal dark noise", "DN", std::sqrt(f.var_y_dark_used),
         sigma_dark_note},
        {"sigma_d", "temporal dark noise", "e-", f.sigma_d, upper},
        {"mu_e.sat", "saturation capacity", "e-", f.mu_e_sat, unsaturated},
        {"mu_e.min", "absolute sensitivity threshold", "e-", f.mu_e_min, upper},
        {"SNR_max", "maximum signal-to-noise ratio", "", f.snr_max, unsaturated},
        {"SNR_max_dB", "maximum signal-to-noise ratio", "dB", log_of(f.snr_max, ln10, 20),
         unsaturated},
        {"SNR_max_bits", "maximum signal-to-noise ratio", "bits", log_of(f.snr_max, ln2, 1),
         unsaturated},
        {"DR", "dynamic range", "", f.dynamic_range, joined(unsaturated, lower_dr)},
        {"DR_dB", "dynamic range", "dB", log_of(f.dynamic_range, ln10, 20),
         joined(unsaturated, lower_dr)},
        {"DR_bits", "dynamic range", "bits", log_of(f.dynamic_range, ln2, 1),
         joined(unsaturated, lower_dr)},
        {"LE", "linearity error", "%", linearity(f.le),
         f.linearity_fitted ? "(LE_max - LE_min) / 2" : linearity_note},
        {"LE_min", "linearity error, minimum", "%", linearity(f.le_min), linearity_note},
        {"LE_max", "linearity error, maximum", "%", linearity(f.le_max), linearity_note},
        {"dark_current", "dark current, from the mean", "e-/s", f.dark_current, dc_note},
        {"dark_current_var", "dark current, from the variance", "e-/s", f.dark_current_var,
         dc_note},
        {"DSNU1288", "dark signal non-uniformity", "e-", f.dsnu, spatial_note(f.dsnu)},
        {"DSNU1288_DN", "dark signal non-uniformity", "DN", f.dsnu_dn, spatial_note(f.dsnu_dn)},
        {"DSNU1288.row", "dark signal non-uniformity, rows", "e-", f.dsnu_row,
         spatial_note(f.dsnu_row)},
        {"DSNU1288.col", "dark signal non-uniformity, columns", "e-", f.dsnu_col,
         spatial_note(f.dsnu_col)},
        {"DSNU1288.pixel", "dark signal non-uniformity, pixels", "e-", f.dsnu_pixel,
         spatial_note(f.dsnu_pixel)},
        {"PRNU1288", "photo response non-uniformity", "%", f.prnu, prnu_note(f.prnu)},
        {"PRNU1288.row", "photo response non-uniformity, rows", "%", f.prnu_row,
         prnu_note(f.prnu_row)},
        {"PRNU1288.col", "photo response non-uniformity, columns", "%", f.prnu_col,
         prnu_note(f.prnu_col)},
        {"PRNU1288.pixel", "photo response non-uniformity, pixels", "%", f.prnu_pixel,
         prnu_note(f.prnu_pixel)},
        {"DSNU1288.unfiltered", "DSNU1288 without the highpass filter", "e-", f.dsnu_unfiltered,
         spatial_note(f.dsnu_unfiltered)},
        {"PRNU1288.unfiltered", "PRNU1288 without the highpass filter", "%", f.prnu_unfiltered,
         prnu_note(f.prnu_unfiltered)},
        {"R", "responsivity", "DN/photon", f.R, photons},
        {"QE", "quantum efficiency", "%", f.qe, photons},
        {"mu_p.sat", "photons at saturation", "photons", f.mu_p_sat, photons},
        {"mu_p.min", "photons at the sensitivity threshold", "photons", f.mu_p_min,
         joined(photons, upper)},
    };
    return rows;
}

std::string figures_text(const Figures& f) {
    std::string out;
    for (const FigureRow& row : figure_rows(f)) {
        char line[160];
        if (row.value) {
            std::snprintf(line, sizeof line, "%-19s %12.6g %s", row.key, *row.value, row.unit);
        } else {
            std::snprintf(line, sizeof line, "%-19s %12s", row.key, "-");
        }
        out += line;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!row.note.empty()) out += "  (" + row.note + ")";
        out += "\n";
    }
    return out;
}

std::string report_markdown(const Dataset& dataset, const Figures& f,
                            const std::vector<std::string>& plots) {
    std::string md = "# EMVA 1288 characterisation\n\n";
    md += "Dataset: " + std::to_string(f.steps.size()) + " bright steps, " +
          std::to_string(dataset.width) + " x " + std::to_string(dataset.height) + " pixels, " +
          std::to_string(dataset.bits) + " bits, EMVA 1288 release " + cell(dataset.version) +
          " descriptor; analysed by release 4.0, linear model.\n\n";

    md += "## Camera and operating point\n\n";
    if (dataset.labels.empty()) {
        md += "The descriptor names no camera ('l NAME VALUE' lines).\n\n";
    } else {
        md += "| Item | Value |\n|---|---|\n";
        for (const Label& l : dataset.labels)
            md += "| " + cell(l.name) + " | " + cell(l.value) + " |\n";
        md += "\n";
    }
    if (f.placeholder_photons) {
        md +=
            "**The photon counts of this dataset are placeholders** proportional to the "
            "exposure time: the light was not calibrated. The responsivity R, the quantum "
            "efficiency and the photon figures are therefore meaningless; the figures in "
            "electrons and DN, and the dynamic range, are not affected.\n\n";
    }
    if (!f.warnings.empty()) {
        md += "## Warnings\n\n";
        for (const std::string& w : f.warnings) md += "- " + w + "\n";
        md += "\n";
    }
    if (!f.notes.empty()) {
        md += "Notes: ";
        for (std::size_t k = 0; k < f.notes.size(); ++k) md += (k ? "; " : "") + f.notes[k];
        md += ".\n\n";
    }
    md += "## Figures\n\n| Figure | Symbol | Value | Unit | Note |\n|---|---|---:|---|---|\n";
    for (const FigureRow& row : figure_rows(f)) {
        md += std::string("| ") + row.name + " | " + row.key + " | " +
              (row.value ? figure_text(*row.value) : std::string("-")) + " | " + row.unit + " | " +
              cell(row.note) + " |\n";
    }
    md += "\n## Fit ranges\n\n";
    md += "- Saturation: step " + std::to_string(f.saturation + 1) + " (" +
          figure_text(f.steps[f.saturation].exposure_ns / 1000.0) +
          " us), where the temporal variance peaks";
    if (f.last_local_maximum != f.saturation) {
        md += "; the last local maximum of the variance is at step " +
              std::to_string(f.last_local_maximum + 1) + " instead";
    }
    md += ".\n";
    md += "- Photon transfer (K) and sensitivity (R), lines through the origin: " +
          range_text(f, f.photon_transfer) + ".\n";
    if (f.linearity_fitted) {
        md += "- Linearity, the line minimising the relative deviations: " +
              range_text(f, f.linearity) + ".\n";
    }
    if (f.dark_fit) {
        md += "- Dark current: the dark mean and variance over " +
              std::to_string(f.dark_means.size()) +
              (f.dark_current_series ? " dark-current ('dc') series.\n" : " dark series.\n");
    }
    if (f.spatial) {
        const Spatial& s = *f.spatial;
        md += "\n## Non-uniformity\n\n";
        md += "Dark stack of " + std::to_string(s.images_dark) + " images";
        if (s.has_bright) {
            md += ", bright stack of " + std::to_string(s.images_bright) + " images (" +
                  figure_text(s.photons) + " photons, " + figure_text(s.mu_bright - s.mu_dark) +
                  " DN above dark)";
        }
        md += " at " + figure_text(s.exposure_ns / 1000.0) + " us. ";
        md += s.highpass
                  ? "The spatial variances are of the mean images highpass-filtered as release "
                    "4.0 section 8.1 says (less a 7 x 7 box, an 11 x 11 box and a 3 x 3 "
                    "binomial lowpass), on the inner " +
                        std::to_string(s.columns) + " x " + std::to_string(s.rows) +
                        " pixels where the filter fits, less the residual temporal variance.\n\n"
                  : "The images are too small for the highpass filter: the variances are "
                    "unfiltered.\n\n";
        md += "| Part | s^2 dark (DN^2) | s^2 bright (DN^2) |\n|---|---:|---:|\n";
        const auto v = [](const std::optional<double>& x) {
            return x ? format("%.5g", *x) : std::string("not measurable");
        };
        md += "| measured | " + format("%.5g", s.dark.measured) + " | " +
              (s.has_bright ? format("%.5g", s.bright.measured) : "-") + " |\n";
        md += "| total | " + v(s.dark.total) + " | " + (s.has_bright ? v(s.bright.total) : "-") +
              " |\n";
        md += "| rows | " + v(s.dark.row) + " | " + (s.has_bright ? v(s.bright.row) : "-") + " |\n";
        md += "| columns | " + v(s.dark.column) + " | " +
              (s.has_bright ? v(s.bright.column) : "-") + " |\n";
        md += "| pixels | " + v(s.dark.pixel) + " | " + (s.has_bright ? v(s.bright.pixel) : "-") +
              " |\n";
        md +=
            "\nDefect pixels, counted on the highpass-filtered mean images: pixels whose "
            "deviation from the mean exceeds 3, 5 and 10 times the spatial standard "
            "deviation.\n\n| Threshold | dark (DN) | pixels | bright (%) | pixels |\n"
            "|---|---:|---:|---:|---:|\n";
        for (std::size_t k = 0; k < s.dark_defects.size(); ++k) {
            const DefectCount& d = s.dark_defects[k];
            md += "| " + format("%.0f", d.times) + " s | " + format("%.4g", d.threshold) + " | " +
                  std::to_string(d.pixels) + " | ";
            if (k < s.bright_defects.size()) {
                md += format("%.4g", s.bright_defects[k].threshold) + " | " +
                      std::to_string(s.bright_defects[k].pixels) + " |\n";
            } else {
                md += "- | - |\n";
            }
        }
    }
    md +=
        "\n## Steps\n\n| Step | Exposure (us) | Photons | mu_y (DN) | mu_y.dark (DN) | "
        "sigma^2_y (DN^2) | sigma^2_y.dark (DN^2) |\n|---:|---:|---:|---:|---:|---:|---:|\n";
    for (std::size_t k = 0; k < f.steps.size(); ++k) {
        const Step& s = f.steps[k];
        md += "| " + std::to_string(k + 1) + " | " + figure_text(s.exposure_ns / 1000.0) + " | " +
              figure_text(s.photons) + " | " + format("%.3f", s.mu_y) + " | " +
              format("%.3f", s.mu_dark) + " | " + format("%.4f", s.var_y) + " | " +
              format("%.4f", s.var_dark) + " |\n";
    }
    if (!plots.empty()) {
        md += "\n## Plots\n\n";
        for (const std::string& plot : plots) md += "![" + plot + "](" + plot + ")\n\n";
    }
    return md;
}

}  // namespace emva
