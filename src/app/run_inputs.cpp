#include "run_inputs.h"

#include "output_file.h"
#include "scenario.h"

bool list_run_inputs(const Options& options, std::vector<RunInput>& inputs, std::string& error) {
    inputs.clear();
    if (!options.dark.empty()) inputs.push_back({"--dark file", options.dark});
    if (!options.flat.empty()) inputs.push_back({"--flat file", options.flat});
    if (options.scenario) {
        inputs.push_back({"--scenario file", options.scenario->string()});
        std::vector<std::filesystem::path> files;
        if (!sim::scenario_files(*options.scenario, files, error)) return false;
        for (const auto& file : files) inputs.push_back({"scenario's frame file", file.string()});
    }
    return true;
}

bool outputs_spare_inputs(const Options& options, const std::string& trace_path,
                          const std::vector<RunInput>& inputs, std::string& error) {
    struct Output {
        std::string what;
        std::string path;
    };
    std::vector<Output> outputs = {{"-o '" + options.output + "'", options.output}};
    if (!options.noise.empty())
        outputs.push_back({"--noise '" + options.noise + "'", options.noise});
    if (!options.saturation.empty()) {
        outputs.push_back({"--saturation '" + options.saturation + "'", options.saturation});
    }
    if (!trace_path.empty()) {
        outputs.push_back({"the trace file '" + trace_path + "' (CAMAVG_TRACE)", trace_path});
    }
    for (const Output& output : outputs) {
        for (const RunInput& input : inputs) {
            if (output_writes_to(output.path.c_str(), input.path.c_str())) {
                error = output.what + " is the " + input.role + " '" + input.path +
                        "': an input is never overwritten";
                return false;
            }
        }
    }
    return true;
}
