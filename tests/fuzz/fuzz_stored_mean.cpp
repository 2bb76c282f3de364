// Fuzz target: the readers of the TIFF and FITS means taken as darks and flats, on a file's
// bytes as they are handed to libtiff and cfitsio. The first byte picks the format.
#include <cstddef>
#include <cstdint>
#include <string>

#include "measurement_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const FileFormat format = data[0] % 2 == 0 ? FileFormat::tiff : FileFormat::fits;
    StoredMean mean;
    std::string error;
    if (parse_stored_mean(format, data + 1, size - 1, mean, error)) {
        if (mean.width < 1 || mean.height < 1 ||
            mean.samples.size() != static_cast<std::size_t>(mean.width) * mean.height) {
            __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();  // every refusal says why
    }
    return 0;
}
