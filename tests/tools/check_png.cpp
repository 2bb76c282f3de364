// check_png FILE: decodes a PNG with an independent decoder and prints its header, chunk
// list, sample range and a hash of the samples, e.g.
// "640 480 16 0 0 IHDR,IDAT,IEND 65520 65520 1c2f...". Exit 1 when it cannot be decoded.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "png_reader.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: check_png FILE\n");
        return 2;
    }
    try {
        const DecodedPng png = read_png(argv[1]);
        std::string chunks;
        for (const auto& c : png.chunks) chunks += (chunks.empty() ? "" : ",") + c;
        const auto [min, max] = std::minmax_element(png.samples.begin(), png.samples.end());
        std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a over the samples
        for (const std::uint16_t s : png.samples) {
            hash = (hash ^ (s & 0xFF)) * 0x100000001b3ull;
            hash = (hash ^ (s >> 8)) * 0x100000001b3ull;
        }
        std::printf("%u %u %d %d %d %s %d %d %016llx\n", png.width, png.height, png.bit_depth,
                    png.color_type, png.interlace_method, chunks.c_str(),
                    png.samples.empty() ? -1 : *min, png.samples.empty() ? -1 : *max,
                    static_cast<unsigned long long>(hash));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "check_png: %s\n", e.what());
        return 1;
    }
}
