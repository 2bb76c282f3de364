// Fuzz target: the PNG and TIFF readers of greyscale images (EMVA 1288 datasets). The first
// byte picks the format, the next two the expected width and height (1 ... 64); the rest is
// the file, which the reader takes from a path, as it takes a dataset's images.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "grey_image.h"

namespace {

std::string file_for(bool tiff) {
    const std::string name =
        "camavg-fuzz-grey-" + std::to_string(getpid()) + (tiff ? ".tif" : ".png");
    return (std::filesystem::temp_directory_path() / name).string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const bool tiff = data[0] % 2 == 1;
    const int width = 1 + data[1] % 64;
    const int height = 1 + data[2] % 64;
    const std::string path = file_for(tiff);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) __builtin_trap();
    const bool written = std::fwrite(data + 3, 1, size - 3, file) == size - 3;
    if (std::fclose(file) != 0 || !written) __builtin_trap();
    // Exactly the samples asked for: a write past them is caught by the sanitizer.
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height);
    std::string error;
    if (!read_grey_image(path.c_str(), width, height, samples.data(), error) && error.empty()) {
        __builtin_trap();  // every refusal says why
    }
    std::remove(path.c_str());
    return 0;
}
