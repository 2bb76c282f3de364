// How a run combines its frames into one value per pixel: the plain mean, or a method that
// keeps every frame and rejects outlying samples per pixel before it averages what is left.
// The methods are one table: the command line's parser, its help and the files' metadata
// read their names and parameters from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class CombineMethod {
    mean,            // the running sum over the frame count: nothing kept, nothing rejected
    median,          // the median of each pixel's samples
    sigma_clip,      // samples beyond LOW or HIGH standard deviations of the median rejected
    sigma_clip_mad,  // the same with the scale from the median absolute deviation
    minmax,          // the NLOW lowest and NHIGH highest samples of each pixel dropped
};

// Thresholds are exact decimals of at most six places: whole millionths.
inline constexpr std::uint32_t THRESHOLD_DENOMINATOR = 1000000;
inline constexpr std::uint32_t THRESHOLD_MAX = 1000;  // in units of the scale
inline constexpr int ITERATIONS_MAX = 1000;
// Frames a method that keeps them takes at most: every exact sum of a pixel's samples and
// squares fits 64 bits, and every count of rejected frames a 16-bit file.
inline constexpr int KEPT_FRAMES_MAX = 65535;

struct CombineRequest {
    CombineMethod method = CombineMethod::mean;
    // sigma-clip: rejected below centre - low x scale and above centre + high x scale, each
    // threshold in millionths; at most `iterations` passes, each on what the last one kept.
    std::uint32_t low_millionths = 3 * THRESHOLD_DENOMINATOR;
    std::uint32_t high_millionths = 3 * THRESHOLD_DENOMINATOR;
    int iterations = 5;
    // minmax: samples dropped at each end of a pixel's sorted samples.
    int reject_low = 0;
    int reject_high = 0;

    // Every frame is kept until the end of the acquisition (all but the mean).
    bool keeps_frames() const { return method != CombineMethod::mean; }
    // Samples may be rejected (so a count of them means something).
    bool rejects() const {
        return method == CombineMethod::sigma_clip || method == CombineMethod::sigma_clip_mad ||
               method == CombineMethod::minmax;
    }
    bool clips() const {
        return method == CombineMethod::sigma_clip || method == CombineMethod::sigma_clip_mad;
    }
    double low() const { return static_cast<double>(low_millionths) / THRESHOLD_DENOMINATOR; }
    double high() const { return static_cast<double>(high_millionths) / THRESHOLD_DENOMINATOR; }
    bool operator==(const CombineRequest&) const = default;
};

struct CombineMethodEntry {
    CombineMethod method;
    const char* name;        // as --combine takes it and the metadata records it
    const char* parameters;  // what may follow the name, for the help; "" for none
    const char* help;        // one line
};

// Every method, in the order the help lists them.
std::span<const CombineMethodEntry> combine_methods();
const CombineMethodEntry& combine_method(CombineMethod method);

// Reads "mean", "median", "sigma-clip[:LOW:HIGH[:ITERATIONS]]" (also "sigma-clip-mad") or
// "minmax:NLOW:NHIGH". false with what is wrong.
bool parse_combine(std::string_view text, CombineRequest& request, std::string& error);

// The request as parse_combine reads it back, every parameter given: "sigma-clip:3:2.5:5".
std::string describe_combine(const CombineRequest& request);

// A threshold in millionths as its shortest decimal: 2500000 -> "2.5".
std::string threshold_text(std::uint32_t millionths);
