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

}  // namespace

std::vector<FigureRow> figure_rows(const Figures& f) {
    const std::string photons =
        f.placeholder_photons ? "photons are placeholders: meaningless" : "";
    const std::string stack = "needs a bright and a dark stack at one exposure";
    // A sweep that stops before saturation puts the variance's peak at its last step.
    const std::string unsaturated = f.saturation + 1 == f.steps.size()
                                        ? "lower bound: the variance still grows at the last step"
                                        : "";
    const std::string linearity_note =
        f.linearity_fitted ? "" : "needs two steps or more within 5 ... 95 % of saturation";
    const auto linearity = [&f](double value) {
        return f.linearity_fitted ? std::optional<double>(value) : std::nullopt;
    };
    std::vector<FigureRow> rows = {
        {"K", "overall system gain", "DN/e-", f.K, ""},
        {"sigma_y.dark", "temporal dark noise", "DN", f.sigma_y_dark,
         "at the shortest exposure time"},
        {"sigma_d", "temporal dark noise", "e-", f.sigma_d,
         f.sigma_d_is_limit ? "upper limit: sigma^2_y.dark < 0.24 DN^2" : ""},
        {"mu_e.sat", "saturation capacity", "e-", f.mu_e_sat, unsaturated},
        {"mu_e.min", "absolute sensitivity threshold", "e-", f.mu_e_min, ""},
        {"SNR_max", "maximum signal-to-noise ratio", "", f.snr_max, unsaturated},
        {"SNR_max_dB", "maximum signal-to-noise ratio", "dB", 20.0 * std::log10(f.snr_max),
         unsaturated},
        {"DR", "dynamic range", "", f.dynamic_range, unsaturated},
        {"DR_dB", "dynamic range", "dB", 20.0 * std::log10(f.dynamic_range), unsaturated},
        {"LE_min", "linearity error, minimum", "%", linearity(f.le_min), linearity_note},
        {"LE_max", "linearity error, maximum", "%", linearity(f.le_max), linearity_note},
        {"dark_current", "dark current", "e-/s", f.dark_current,
         f.dark_current ? "" : "needs dark series at two exposure times or more"},
        {"DSNU1288", "dark signal non-uniformity", "e-", f.dsnu, f.dsnu ? "" : stack},
        {"PRNU1288", "photo response non-uniformity", "%", f.prnu, f.prnu ? "" : stack},
        {"R", "responsivity", "DN/photon", f.R, photons},
        {"QE", "quantum efficiency", "%", f.qe, photons},
        {"mu_p.sat", "photons at saturation", "photons", f.mu_p_sat, photons},
        {"mu_p.min", "photons at the sensitivity threshold", "photons", f.mu_p_min, photons},
    };
    return rows;
}

std::string figures_text(const Figures& f) {
    std::string out;
    for (const FigureRow& row : figure_rows(f)) {
        char line[160];
        if (row.value) {
            std::snprintf(line, sizeof line, "%-14s %12.6g %s", row.key, *row.value, row.unit);
        } else {
            std::snprintf(line, sizeof line, "%-14s %12s", row.key, "-");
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
          std::to_string(dataset.bits) + " bits, EMVA 1288 release " + dataset.version +
          " descriptor; linear model.\n\n";
    if (f.placeholder_photons) {
        md +=
            "**The photon counts of this dataset are placeholders** proportional to the "
            "exposure time: the light was not calibrated. The responsivity R, the quantum "
            "efficiency and the photon figures are therefore meaningless; the figures in "
            "electrons and DN, and the dynamic range, are not affected.\n\n";
    }
    md += "| Figure | Symbol | Value | Unit | Note |\n|---|---|---:|---|---|\n";
    for (const FigureRow& row : figure_rows(f)) {
        md += std::string("| ") + row.name + " | " + row.key + " | " +
              (row.value ? figure_text(*row.value) : std::string("-")) + " | " + row.unit + " | " +
              row.note + " |\n";
    }
    md += "\n## Fit ranges\n\n";
    md += "- Saturation: step " + std::to_string(f.saturation + 1) + " (" +
          figure_text(f.steps[f.saturation].exposure_ns / 1000.0) +
          " us), where the temporal variance peaks.\n";
    md += "- Photon transfer (K) and sensitivity (R): " + range_text(f, f.photon_transfer) + ".\n";
    if (f.linearity_fitted) md += "- Linearity: " + range_text(f, f.linearity) + ".\n";
    if (f.dark_fit) {
        md += "- Dark current: the dark mean over all " + std::to_string(f.dark_means.size()) +
              " dark series.\n";
    }
    if (f.prnu) {
        md += "- Non-uniformity: stacks of " + std::to_string(f.stack_images) + " images at " +
              figure_text(f.stack_exposure_ns / 1000.0) +
              " us, spatial variances less the residual temporal variance.\n";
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
