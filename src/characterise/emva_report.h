// The figures of a characterisation as text: one table that the command's output and
// the report both read, the report itself (report.md) and its plots.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emva_analysis.h"

namespace emva {

struct FigureRow {
    const char* key;              // a short name, as printed: "K", "sigma_d", "DR_dB" ...
    const char* name;             // in words, for the report
    const char* unit;             // "" for a pure number
    std::optional<double> value;  // none: the dataset cannot give it
    std::string note;             // why it is missing, or how far to trust it
};

// Every figure, in the order they are reported.
std::vector<FigureRow> figure_rows(const Figures& figures);

// "K  0.1000 DN/e-" lines, as the command prints them.
std::string figures_text(const Figures& figures);

// The report in Markdown; `plots` are the PNG files beside it, by name.
std::string report_markdown(const Dataset& dataset, const Figures& figures,
                            const std::vector<std::string>& plots);

// Draws the plots into folder as PNG files, each written whole beside its name and never
// through a link planted there; their names in `written`, and one message for each that
// could not be drawn in `problems` (all of them, when the plotting library cannot be used).
// A plot whose name is among `kept` (the dataset's own files in the folder) is left out with
// a problem, and the file keeps its contents. Drawn concurrently, each in a process of its
// own, up to `processes` at once (0: one per core).
void write_plots(const std::filesystem::path& folder, const Figures& figures,
                 const std::vector<std::string>& kept, std::vector<std::string>& written,
                 std::vector<std::string>& problems, unsigned processes = 0);

}  // namespace emva
