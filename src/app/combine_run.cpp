#include "combine_run.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <new>
#include <thread>

#include "interrupt.h"
#include "png_export.h"
#include "run.h"

namespace {

unsigned cores() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

// The folder beside the output; a device or FIFO has none of its own to hold the frames, so
// they go to the system's temporary folder.
std::string spill_folder(const std::string& output) {
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::path(output), ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        const auto temp = std::filesystem::temp_directory_path(ec);
        if (!ec) return temp.string();
    }
#ifdef _WIN32
    const auto slash = output.find_last_of("/\\");
#else
    const auto slash = output.find_last_of('/');
#endif
    if (slash == std::string::npos) return ".";
    return slash == 0 ? output.substr(0, 1) : output.substr(0, slash);
}

std::string frames_text(std::uint32_t frames, std::uint64_t bytes) {
    return std::to_string(frames) + " frames (" + byte_size_text(bytes) + ")";
}

}  // namespace

std::optional<std::size_t> pixels_before_setup(const Options& options) {
    const RegionRequest& region = options.frame_format.region;
    if (region.kind == RegionRequest::Kind::full) return std::nullopt;
    return static_cast<std::size_t>(region.width) * static_cast<std::size_t>(region.height);
}

std::unique_ptr<FrameStore> keep_frames(const Options& options, std::size_t pixels,
                                        std::string& error) {
    const auto frames = static_cast<std::uint32_t>(options.frames);
    const std::uint64_t bytes = 2 * std::uint64_t{pixels} * frames;
    const CombineTiles tiles =
        plan_combine_tiles(pixels, frames, false, options.memory_bytes, cores());
    const std::string limit = "--memory " + byte_size_text(options.memory_bytes);
    if (bytes + tiles.buffer_bytes <= options.memory_bytes && bytes <= SIZE_MAX / 2) {
        try {
            return std::make_unique<FrameStore>(pixels, frames);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "camavg: no memory for the %s: they go to a temporary file\n",
                         frames_text(frames, bytes).c_str());
        }
    }
    const std::string folder = spill_folder(options.output);
    std::unique_ptr<SpillFile> file = SpillFile::create(folder, bytes, error);
    if (!file) {
        error = "cannot keep the " + frames_text(frames, bytes) + " that " + limit +
                " does not hold: " + error;
        return nullptr;
    }
    std::fprintf(stderr,
                 "camavg: the %s are more than %s holds: they are kept in %s temporary file in "
                 "'%s'\n",
                 frames_text(frames, bytes).c_str(), limit.c_str(),
                 file->unnamed() ? "an unnamed" : "a", printable(folder).c_str());
    return std::make_unique<FrameStore>(pixels, frames, std::move(file));
}

CombineEnd CombinedFrames::combine(const FrameStore& store, const Options& options,
                                   const FrameFormat& format, int bits, std::string& error) {
    request_ = options.combine;
    wants_.rejected = !options.rejected.empty();
    wants_.spread = !options.noise.empty() || options.stats;
    wants_.saturation = options.wants_moments();
    wants_.full_scale = static_cast<std::uint16_t>((1u << bits) - 1);
    const CombineTiles tiles = plan_combine_tiles(store.pixels(), store.frames(), store.spilled(),
                                                  options.memory_bytes, cores());
    return combine_frames(store, format.width(), format.height(), request_, wants_, tiles,
                          interrupted, result_, error);
}

const char* CombinedFrames::sigma_of() const {
    return request_.rejects() ? "kept samples" : "";
}

void CombinedFrames::describe(Measurement& m) const {
    m.combine = combine_method(request_.method).name;
    if (request_.clips()) {
        m.clip_low = request_.low();
        m.clip_high = request_.high();
        m.clip_iterations = request_.iterations;
    }
    if (request_.method == CombineMethod::minmax) {
        m.reject_low = request_.reject_low;
        m.reject_high = request_.reject_high;
    }
    if (request_.rejects()) m.rejected_samples = static_cast<long long>(result_.rejected_samples);
}

void CombinedFrames::report(const Options& options) const {
    if (!options.stats || !request_.rejects()) return;
    const double samples = static_cast<double>(result_.frames) * result_.value.size();
    std::fprintf(
        stderr, "camavg: %llu of %.0f samples rejected (%.4g %%)\n",
        static_cast<unsigned long long>(result_.rejected_samples), samples,
        samples > 0 ? 100.0 * static_cast<double>(result_.rejected_samples) / samples : 0.0);
}

Stored CombinedFrames::store_rejected(const Options& options, const MeasurementPlan& plan,
                                      const Measurement& metadata, StagedFiles& staged) const {
    if (options.rejected.empty()) return Stored{};
    Measurement m = metadata;
    m.content = "rejected frames";
    m.unit = "frames";
    if (plan.rejected_format == FileFormat::png) {
        const std::vector<std::uint16_t>& counts = result_.rejected;
        std::vector<std::uint8_t> packed(2 * counts.size());
        for (std::size_t k = 0; k < counts.size(); ++k) {
            packed[2 * k] = static_cast<std::uint8_t>(counts[k] >> 8);
            packed[2 * k + 1] = static_cast<std::uint8_t>(counts[k]);
        }
        return write_png_file(options.rejected.c_str(), packed.data(), metadata.geometry.width(),
                              metadata.geometry.height(), -1, &staged);
    }
    return write_counts(options.rejected, plan.rejected_format, result_.rejected, m, &staged);
}
