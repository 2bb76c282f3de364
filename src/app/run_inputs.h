// The files a plain run reads, and the check that nothing the run writes is one of them: an
// output or the trace that names an input, through any link or hard link, is refused before
// the camera is touched, so that a dark, a flat, a scenario or its frames are never
// overwritten.
#pragma once

#include <string>
#include <vector>

#include "options.h"

struct RunInput {
    std::string role;  // for messages: "--dark file", "frame file of --scenario", ...
    std::string path;
};

// --dark, --flat, --scenario and the scenario's frame file, as given or as the scenario
// names it. false with the reason when the scenario cannot be read.
bool list_run_inputs(const Options& options, std::vector<RunInput>& inputs, std::string& error);

// Whether any destination of the run (image, noise, saturation) or the trace (trace_path,
// "" for none) would write to one of the inputs; false with the reason if so.
bool outputs_spare_inputs(const Options& options, const std::string& trace_path,
                          const std::vector<RunInput>& inputs, std::string& error);
