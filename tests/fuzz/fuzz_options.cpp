// Fuzz target: the command-line parser. The input is split into arguments at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"camavg"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    args.push_back(current);

    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const ParsedCommandLine parsed = parse_options(static_cast<int>(argv.size()), argv.data());
    if (parsed.command == Command::run) {
        // What the parser accepts is always in range.
        if (parsed.options.shutter < 0 || parsed.options.shutter > SHUTTER_MAX) __builtin_trap();
        if (parsed.options.frames < 1) __builtin_trap();
        if (parsed.options.output.empty()) __builtin_trap();
        // A combine that keeps frames keeps few enough, its parameters read back the same,
        // and its memory is at least the least allowed.
        const CombineRequest& combine = parsed.options.combine;
        if (combine.keeps_frames() && parsed.options.frames > KEPT_FRAMES_MAX) __builtin_trap();
        if (!parsed.options.rejected.empty() && !combine.rejects()) __builtin_trap();
        if (parsed.options.memory_bytes < MEMORY_MIN_BYTES) __builtin_trap();
        CombineRequest again;
        std::string error;
        if (!parse_combine(describe_combine(combine), again, error) || !(again == combine))
            __builtin_trap();
    } else if (parsed.command == Command::error && parsed.error.empty()) {
        __builtin_trap();
    }
    return 0;
}
