#include "combine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// ---- exact comparisons -------------------------------------------------------------------

// Unsigned integers of 128 bits, as far as the comparisons below need them: products of two
// 64-bit numbers and shifts of one. The compiler's own type where it has one (not 32-bit
// targets).
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Wide;
inline Wide wide_product(std::uint64_t a, std::uint64_t b) {
    return static_cast<Wide>(a) * b;
}
inline Wide wide_shifted(std::uint64_t a, int bits) {
    return static_cast<Wide>(a) << bits;
}
#else
struct Wide {
    std::uint64_t high, low;
    friend bool operator>(const Wide& a, const Wide& b) {
        return a.high != b.high ? a.high > b.high : a.low > b.low;
    }
};
inline Wide wide_product(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & 0xFFFFFFFFu)};
}
inline Wide wide_shifted(std::uint64_t a, int bits) {  // 0 < bits < 64
    return {a >> (64 - bits), a << bits};
}
#endif

// astropy's factor from the median absolute deviation to the standard deviation of a normal
// distribution, 1 / Phi^-1(3/4), as the double it uses: G / 2^52 exactly.
constexpr double MAD_TO_SIGMA = 1.482602218505602;
const std::uint64_t MAD_TO_SIGMA_2_52 =
    static_cast<std::uint64_t>(MAD_TO_SIGMA * 4503599627370496.0);

// One pass's bounds: the centre (twice it, an integer) and the scale, exactly.
struct Bounds {
    std::int64_t centre2 = 0;
    bool mad = false;
    std::uint64_t count = 0;     // standard deviation: sigma^2 = variance / count^2
    std::uint64_t variance = 0;  // count * sum(x^2) - sum(x)^2
    std::uint64_t mad4 = 0;      // median absolute deviation: mad4 / 4
};

// Whether a sample `twice_off` / 2 from the centre (> 0) lies beyond k x scale, with k =
// millionths / 10^6. Standard deviation: d > k sqrt(V) / m, i.e. (2d m 10^6)^2 > (2 k 10^6)^2 V;
// median absolute deviation: d > k g M / 4 with g = G / 2^52, i.e. 2d 10^6 2^52 > k 10^6 G M.
// Every operand fits its type: 2d < 2^17, m < 2^16, V < 2^64, M < 2^19, k 10^6 < 2^30.
bool beyond(const Bounds& b, std::uint64_t twice_off, std::uint32_t millionths) {
    if (b.mad) {
        return wide_shifted(twice_off * THRESHOLD_DENOMINATOR, 53) >
               wide_product(std::uint64_t{millionths} * b.mad4, MAD_TO_SIGMA_2_52);
    }
    const std::uint64_t left = twice_off * b.count * THRESHOLD_DENOMINATOR;
    const std::uint64_t k2 = 2 * std::uint64_t{millionths};
    return wide_product(left, left) > wide_product(k2 * k2, b.variance);
}

bool below(const Bounds& b, std::uint16_t x, std::uint32_t millionths) {
    const std::int64_t off = b.centre2 - 2 * std::int64_t{x};
    return off > 0 && beyond(b, static_cast<std::uint64_t>(off), millionths);
}

bool above(const Bounds& b, std::uint16_t x, std::uint32_t millionths) {
    const std::int64_t off = 2 * std::int64_t{x} - b.centre2;
    return off > 0 && beyond(b, static_cast<std::uint64_t>(off), millionths);
}

// Twice the median absolute deviation's double: the two middle values of |2 s - C| over the
// sorted samples s[lo, hi), added. The values fall towards the centre and rise after it, so
// the two runs are merged from the centre outwards.
std::uint64_t mad4_of(const std::uint16_t* s, std::uint32_t lo, std::uint32_t hi,
                      std::int64_t centre2) {
    const std::uint32_t m = hi - lo;
    std::uint32_t right = lo;
    while (right < hi && 2 * std::int64_t{s[right]} < centre2) ++right;
    std::int64_t left = static_cast<std::int64_t>(right) - 1;
    const std::uint32_t first = (m - 1) / 2, second = m / 2;
    std::uint64_t total = 0;
    for (std::uint32_t k = 0; k <= second; ++k) {
        std::uint64_t value;
        const bool take_left = left >= static_cast<std::int64_t>(lo) &&
                               (right >= hi || centre2 - 2 * std::int64_t{s[left]} <=
                                                   2 * std::int64_t{s[right]} - centre2);
        if (take_left) {
            value = static_cast<std::uint64_t>(centre2 - 2 * std::int64_t{s[left]});
            --left;
        } else {
            value = static_cast<std::uint64_t>(2 * std::int64_t{s[right]} - centre2);
            ++right;
        }
        if (k == first) total += value;
        if (k == second) total += value;
    }
    return total;
}

Bounds bounds_of(bool mad, const std::uint16_t* s, std::uint32_t lo, std::uint32_t hi,
                 std::uint64_t sum, std::uint64_t squares) {
    Bounds b;
    const std::uint32_t m = hi - lo;
    b.centre2 = std::int64_t{s[lo + (m - 1) / 2]} + s[lo + m / 2];
    b.mad = mad;
    if (mad) {
        b.mad4 = mad4_of(s, lo, hi, b.centre2);
    } else {
        b.count = m;
        b.variance = m * squares - sum * sum;
    }
    return b;
}

// Sorts n samples ascending, `scratch` holding n more: a counting pass over each byte, the low
// one first, then the high one over the range of high bytes there are. Few samples are sorted
// by insertion.
void sort_samples(std::uint16_t* s, std::uint32_t n, std::uint16_t* scratch) {
    if (n < 24) {
        for (std::uint32_t i = 1; i < n; ++i) {
            const std::uint16_t x = s[i];
            std::uint32_t j = i;
            for (; j > 0 && s[j - 1] > x; --j) s[j] = s[j - 1];
            s[j] = x;
        }
        return;
    }
    std::uint32_t low[256] = {};
    std::uint32_t high[256] = {};
    std::uint16_t least = 0xFFFF, most = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        ++low[s[i] & 0xFF];
        ++high[s[i] >> 8];
        least = std::min(least, s[i]);
        most = std::max(most, s[i]);
    }
    std::uint16_t* from = s;
    std::uint16_t* to = scratch;
    if (low[s[0] & 0xFF] != n) {
        std::uint32_t at = 0;
        for (std::uint32_t& c : low) {
            const std::uint32_t count = c;
            c = at;
            at += count;
        }
        for (std::uint32_t i = 0; i < n; ++i) to[low[from[i] & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    const unsigned first = least >> 8, last = most >> 8;
    if (first != last) {
        std::uint32_t at = 0;
        for (unsigned d = first; d <= last; ++d) {
            const std::uint32_t count = high[d];
            high[d] = at;
            at += count;
        }
        for (std::uint32_t i = 0; i < n; ++i) to[high[from[i] >> 8]++] = from[i];
        std::swap(from, to);
    }
    if (from != s) std::memcpy(s, from, n * sizeof *s);
}

double median_of_sorted(const std::uint16_t* s, std::uint32_t n) {
    return (static_cast<double>(s[(n - 1) / 2]) + static_cast<double>(s[n / 2])) / 2.0;
}

void add(std::uint64_t& sum, std::uint64_t& squares, const std::uint16_t* s, std::uint32_t from,
         std::uint32_t to) {
    for (std::uint32_t k = from; k < to; ++k) {
        sum += s[k];
        squares += std::uint64_t{s[k]} * s[k];
    }
}

PixelCombine everything_rejected(double median, std::uint32_t n) {
    PixelCombine r;
    r.value = median;
    r.rejected = n;
    return r;
}

PixelCombine kept_mean(std::uint32_t n, std::uint32_t kept, std::uint64_t sum,
                       std::uint64_t squares) {
    PixelCombine r;
    r.value = static_cast<double>(sum) / static_cast<double>(kept);
    r.rejected = n - kept;
    r.kept = kept;
    r.kept_sum = sum;
    r.kept_squares = squares;
    return r;
}

PixelCombine sigma_clip(const CombineRequest& request, std::uint16_t* s, std::uint32_t n,
                        std::uint16_t* scratch) {
    sort_samples(s, n, scratch);
    std::uint64_t sum = 0, squares = 0;
    add(sum, squares, s, 0, n);
    const bool mad = request.method == CombineMethod::sigma_clip_mad;
    const std::uint32_t low = request.low_millionths, high = request.high_millionths;
    std::uint32_t lo = 0, hi = n;
    Bounds b;
    for (int pass = 0; pass < request.iterations && hi > lo; ++pass) {
        b = bounds_of(mad, s, lo, hi, sum, squares);
        std::uint32_t new_lo = lo, new_hi = hi;
        while (new_lo < new_hi && below(b, s[new_lo], low)) ++new_lo;
        while (new_hi > new_lo && above(b, s[new_hi - 1], high)) --new_hi;
        if (new_lo == lo && new_hi == hi) break;
        std::uint64_t gone_sum = 0, gone_squares = 0;
        add(gone_sum, gone_squares, s, lo, new_lo);
        add(gone_sum, gone_squares, s, new_hi, hi);
        sum -= gone_sum;
        squares -= gone_squares;
        lo = new_lo;
        hi = new_hi;
    }
    if (hi == lo) return everything_rejected(median_of_sorted(s, n), n);
    // Rejected in the end: the samples outside the last bounds. A sample an earlier pass
    // rejected that lies within them is kept again, as astropy keeps it.
    while (lo > 0 && !below(b, s[lo - 1], low)) {
        --lo;
        add(sum, squares, s, lo, lo + 1);
    }
    while (hi < n && !above(b, s[hi], high)) {
        add(sum, squares, s, hi, hi + 1);
        ++hi;
    }
    return kept_mean(n, hi - lo, sum, squares);
}

PixelCombine minmax(const CombineRequest& request, std::uint16_t* s, std::uint32_t n,
                    std::uint16_t* scratch) {
    const auto low = static_cast<std::uint32_t>(request.reject_low);
    const auto high = static_cast<std::uint32_t>(request.reject_high);
    sort_samples(s, n, scratch);
    if (std::uint64_t{low} + high >= n) return everything_rejected(median_of_sorted(s, n), n);
    std::uint64_t sum = 0, squares = 0;
    add(sum, squares, s, low, n - high);
    return kept_mean(n, n - low - high, sum, squares);
}

}  // namespace

PixelCombine combine_pixel(const CombineRequest& request, std::uint16_t* samples, std::uint32_t n,
                           std::uint16_t* scratch) {
    switch (request.method) {
        case CombineMethod::sigma_clip:
        case CombineMethod::sigma_clip_mad:
            return sigma_clip(request, samples, n, scratch);
        case CombineMethod::minmax:
            return minmax(request, samples, n, scratch);
        case CombineMethod::median:
        case CombineMethod::mean:
            break;
    }
    std::uint64_t sum = 0, squares = 0;
    add(sum, squares, samples, 0, n);
    if (request.method == CombineMethod::mean) return kept_mean(n, n, sum, squares);
    sort_samples(samples, n, scratch);
    PixelCombine r;
    r.value = median_of_sorted(samples, n);
    r.kept = n;
    r.kept_sum = sum;
    r.kept_squares = squares;
    return r;
}

PixelCombine combine_pixel(const CombineRequest& request, std::uint16_t* samples, std::uint32_t n) {
    std::vector<std::uint16_t> scratch(n);
    return combine_pixel(request, samples, n, scratch.data());
}

double kept_sigma(std::uint32_t n, std::uint64_t sum, std::uint64_t sum_squares) {
    if (n < 2) return NAN;
    // (n - 1) s^2 = Q - S^2 / n, in integers: with S = a n + r, Q - a (S + r) is exact and
    // equals (n - 1) s^2 + r^2 / n.
    const std::uint64_t a = sum / n;
    const std::uint64_t r = sum % n;
    const std::uint64_t t = sum_squares - a * (sum + r);
    const double spread = static_cast<double>(t) -
                          static_cast<double>(r) * static_cast<double>(r) / static_cast<double>(n);
    return std::sqrt(std::max(spread, 0.0) / static_cast<double>(n - 1));
}

CombineTiles plan_combine_tiles(std::size_t pixels, std::uint32_t frames, bool spilled,
                                std::uint64_t budget_bytes, unsigned threads) {
    // A pixel's samples take 2 bytes a frame; the transposed block of a computation stays
    // within 256 KiB, which a core's own cache holds.
    const std::uint64_t per_pixel = 2 * std::uint64_t{std::max<std::uint32_t>(frames, 1)};
    CombineTiles t;
    t.compute_pixels = static_cast<std::size_t>(
        std::clamp<std::uint64_t>((std::uint64_t{256} << 10) / per_pixel, 1, 1024));
    const std::uint64_t compute_bytes = t.compute_pixels * per_pixel;
    const std::size_t blocks = (pixels + t.compute_pixels - 1) / t.compute_pixels;
    t.threads = static_cast<unsigned>(
        std::clamp<std::uint64_t>(std::min<std::uint64_t>(threads, blocks), 1, 1024));
    if (!spilled) {
        t.read_pixels = t.compute_pixels;
        t.buffer_bytes = t.threads * compute_bytes;
        return t;
    }
    // Read back in ranges as long as the budget allows, at least one block, with four ranges
    // a thread or more so that the threads finish together.
    t.threads = static_cast<unsigned>(std::clamp<std::uint64_t>(
        std::min<std::uint64_t>(t.threads, budget_bytes / (2 * compute_bytes)), 1, t.threads));
    const std::uint64_t share = budget_bytes / t.threads;
    std::uint64_t read = share > compute_bytes ? (share - compute_bytes) / per_pixel : 0;
    read = std::min<std::uint64_t>(read, (pixels + 4 * t.threads - 1) / (4 * t.threads));
    read = std::max<std::uint64_t>(read / t.compute_pixels, 1) * t.compute_pixels;
    t.read_pixels = static_cast<std::size_t>(read);
    t.buffer_bytes = t.threads * (compute_bytes + read * per_pixel);
    return t;
}

namespace {

inline std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Shared by the threads of one combine.
struct Work {
    const FrameStore& store;
    const CombineRequest& request;
    const CombineWants& wants;
    const CombineTiles& tiles;
    bool (*cancelled)();
    CombineResult& result;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> rejected{0};
    std::mutex mutex;
    CombineEnd end = CombineEnd::done;
    std::string error;

    Work(const FrameStore& s, const CombineRequest& r, const CombineWants& w, const CombineTiles& t,
         bool (*c)(), CombineResult& out)
        : store(s), request(r), wants(w), tiles(t), cancelled(c), result(out) {}

    void fail(CombineEnd why, const std::string& reason) {
        std::lock_guard<std::mutex> lock(mutex);
        if (end == CombineEnd::done) {
            end = why;
            error = reason;
        }
        stop = true;
    }
};

void combine_block(Work& w, const std::uint8_t* base, std::size_t frame_stride, std::size_t first,
                   std::size_t count, std::uint16_t* block, std::uint16_t* scratch,
                   std::uint64_t& rejected) {
    const std::uint32_t frames = w.store.frames();
    // The block's samples pixel by pixel: each frame's run of samples read in order.
    for (std::uint32_t f = 0; f < frames; ++f) {
        const std::uint8_t* row = base + std::size_t{f} * frame_stride;
        for (std::size_t p = 0; p < count; ++p) block[p * frames + f] = load_be16(row + 2 * p);
    }
    for (std::size_t p = 0; p < count; ++p) {
        std::uint16_t* samples = block + p * frames;
        const std::size_t k = first + p;
        if (w.wants.saturation) {
            std::uint32_t full = 0;
            for (std::uint32_t f = 0; f < frames; ++f) full += samples[f] >= w.wants.full_scale;
            w.result.saturated[k] = static_cast<std::uint16_t>(full);
        }
        const PixelCombine c = combine_pixel(w.request, samples, frames, scratch);
        w.result.value[k] = c.value;
        if (!w.result.rejected.empty())
            w.result.rejected[k] = static_cast<std::uint16_t>(c.rejected);
        if (w.wants.spread) {
            w.result.spread[k] = static_cast<float>(kept_sigma(c.kept, c.kept_sum, c.kept_squares));
        }
        rejected += c.rejected;
    }
}

void worker(Work& w) {
    try {
        const std::size_t pixels = w.store.pixels();
        const std::uint32_t frames = w.store.frames();
        const bool spilled = w.store.spilled();
        std::vector<std::uint8_t> read(spilled ? w.tiles.read_pixels * 2 * std::size_t{frames} : 0);
        std::vector<std::uint16_t> block(w.tiles.compute_pixels * std::size_t{frames});
        std::vector<std::uint16_t> scratch(frames);
        std::uint64_t rejected = 0;
        std::string error;
        while (!w.stop) {
            const std::size_t first = w.next.fetch_add(1) * w.tiles.read_pixels;
            if (first >= pixels) break;
            if (w.cancelled != nullptr && w.cancelled()) {
                w.fail(CombineEnd::cancelled, "");
                break;
            }
            const std::size_t count = std::min(w.tiles.read_pixels, pixels - first);
            const std::uint8_t* base;
            std::size_t stride;
            if (spilled) {
                if (!w.store.read(first, count, read.data(), error)) {
                    w.fail(CombineEnd::failed, error);
                    break;
                }
                base = read.data();
                stride = 2 * count;
            } else {
                base = w.store.memory() + 2 * first;
                stride = w.store.frame_bytes();
            }
            for (std::size_t done = 0; done < count; done += w.tiles.compute_pixels) {
                const std::size_t n = std::min(w.tiles.compute_pixels, count - done);
                combine_block(w, base + 2 * done, stride, first + done, n, block.data(),
                              scratch.data(), rejected);
            }
        }
        w.rejected += rejected;
    } catch (const std::bad_alloc&) {
        w.fail(CombineEnd::failed, "out of memory");
    }
}

}  // namespace

CombineEnd combine_frames(const FrameStore& store, int width, int height,
                          const CombineRequest& request, const CombineWants& wants,
                          const CombineTiles& tiles, bool (*cancelled)(), CombineResult& result,
                          std::string& error) {
    const std::size_t pixels = store.pixels();
    result = CombineResult{};
    result.frames = store.frames();
    if (result.frames == 0 || static_cast<std::size_t>(width) * height != pixels ||
        tiles.read_pixels == 0 || tiles.compute_pixels == 0) {
        error = "nothing to combine";
        return CombineEnd::failed;
    }
    result.value = Plane<double>(width, height);
    if (wants.rejected) result.rejected.assign(pixels, 0);
    if (wants.spread) result.spread.assign(pixels, 0.0f);
    if (wants.saturation) result.saturated.assign(pixels, 0);

    Work work(store, request, wants, tiles, cancelled, result);
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < tiles.threads; ++t) {
        try {
            helpers.emplace_back(worker, std::ref(work));
        } catch (const std::system_error&) {
            break;  // fewer threads: the work is shared among those there are
        }
    }
    worker(work);
    for (std::thread& helper : helpers) helper.join();
    if (work.end != CombineEnd::done) {
        error = work.error;
        return work.end;
    }
    result.rejected_samples = work.rejected;
    if (wants.saturation) {
        for (const std::uint16_t c : result.saturated) {
            result.saturated_once += c > 0;
            result.saturated_always += c == result.frames;
        }
    }
    return CombineEnd::done;
}
