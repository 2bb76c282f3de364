// Fuzz target: the EMVA 1288 descriptor parser, and the writer on what it accepts: what is
// written back reads back the same, the lines the dataset does not own included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emva_dataset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    emva::Dataset dataset;
    std::string error;
    if (emva::parse_descriptor(text, dataset, error)) {
        if (dataset.bits < 1 || dataset.bits > 16 || dataset.series.empty()) __builtin_trap();
        // What is written back reads back as the same series, number for number.
        emva::Dataset again;
        if (!emva::parse_descriptor(emva::format_descriptor(dataset), again, error))
            __builtin_trap();
        if (again.series.size() != dataset.series.size()) __builtin_trap();
        for (std::size_t k = 0; k < dataset.series.size(); ++k) {
            const emva::Series& a = dataset.series[k];
            const emva::Series& b = again.series[k];
            if (a.dark != b.dark || a.dark_current != b.dark_current ||
                a.exposure_ns != b.exposure_ns || a.photons != b.photons || a.images != b.images ||
                a.shutter != b.shutter || a.notes != b.notes)
                __builtin_trap();
        }
        // The lines the dataset does not own come back too, and the camera's lines with them.
        if (again.comments != dataset.comments || again.labels.size() != dataset.labels.size())
            __builtin_trap();
        for (std::size_t k = 0; k < dataset.labels.size(); ++k) {
            if (again.labels[k].name != dataset.labels[k].name ||
                again.labels[k].value != dataset.labels[k].value)
                __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();
    }
    return 0;
}
