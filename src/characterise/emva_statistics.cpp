// Reading a dataset's images into exact integer sums, on all cores.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "emva_analysis.h"
#include "grey_image.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace emva {

namespace {

// 'path', for messages.
std::string quoted(const std::filesystem::path& path) {
    std::string text = path.string();
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return text;
}

std::string at_line(int line, const char* what) {
    char text[200];
    std::snprintf(text, sizeof text, "line %d: %s", line, what);
    return text;
}

// What one image held, for deciding afterwards how its samples are aligned.
struct ImageCheck {
    std::uint16_t max = 0;
    std::uint16_t bits = 0;  // every sample OR-ed together
    int stored_bits = 0;
    int significant_bits = 0;
    bool read = false;
};

// A piece of work: images [first, last) of one series.
struct Task {
    std::size_t series;
    std::size_t first, last;
};

// What a stack's ranges add up to, merged under its lock.
struct StackTotals {
    std::mutex lock;
    std::vector<std::uint32_t> sums;
    std::vector<std::uint64_t> squares;
    std::uint64_t pair_a = 0, pair_b = 0, pair_dd = 0;
    bool pair = false;
};

// One reader's buffers, kept from task to task.
struct Reader {
    std::vector<std::uint16_t> a, b;
    std::vector<std::uint32_t> sums;
    std::vector<std::uint64_t> squares;
};

// The sums of a pair: of A, of B and of (A - B)^2; each image's maximum and bits.
void pair_sums(const std::uint16_t* a, const std::uint16_t* b, std::size_t pixels,
               std::uint64_t& sa, std::uint64_t& sb, std::uint64_t& sdd) {
    std::uint64_t x = 0, y = 0, d2 = 0;
    for (std::size_t p = 0; p < pixels; ++p) {
        x += a[p];
        y += b[p];
        const std::int64_t d = std::int64_t(a[p]) - std::int64_t(b[p]);
        d2 += static_cast<std::uint64_t>(d * d);
    }
    sa = x;
    sb = y;
    sdd = d2;
}

void check_samples(const std::vector<std::uint16_t>& samples, ImageCheck& check) {
    std::uint16_t max = 0, bits = 0;
    for (const std::uint16_t v : samples) {
        max = std::max(max, v);
        bits = static_cast<std::uint16_t>(bits | v);
    }
    check.max = max;
    check.bits = bits;
}

PairStatistics pair_from_sums(std::uint64_t sa, std::uint64_t sb, std::uint64_t sdd,
                              std::size_t pixels) {
    const double count = static_cast<double>(pixels);
    const double mean_a = static_cast<double>(sa) / count;
    const double mean_b = static_cast<double>(sb) / count;
    return {(mean_a + mean_b) / 2.0,
            static_cast<double>(sdd) / count / 2.0 - (mean_a - mean_b) * (mean_a - mean_b) / 2.0};
}

// The stack's figures from each pixel's sum S and sum of squares Q over its L images.
void stack_figures(const std::vector<std::uint32_t>& sums,
                   const std::vector<std::uint64_t>& squares, std::size_t n,
                   SeriesStatistics& out) {
    const std::size_t pixels = sums.size();
    const double count = static_cast<double>(pixels);
    const double L = static_cast<double>(n);
    std::uint64_t total = 0;
    for (std::size_t p = 0; p < pixels; ++p) total += sums[p];
    const double mean = static_cast<double>(total) / (count * L);
    double spatial = 0.0, temporal = 0.0;
    for (std::size_t p = 0; p < pixels; ++p) {
        const double s = static_cast<double>(sums[p]);
        const double d = s / L - mean;
        spatial += d * d;
        // L * Q - S^2 in integers where it fits (stacks of up to about 45000 images of
        // 16 bits): no cancellation.
        std::uint64_t lq = 0, ss = 0;
        if (!__builtin_mul_overflow(std::uint64_t{n}, squares[p], &lq) &&
            !__builtin_mul_overflow(std::uint64_t{sums[p]}, std::uint64_t{sums[p]}, &ss)) {
            temporal += static_cast<double>(lq - ss);
        } else {
            temporal += L * static_cast<double>(squares[p]) - s * s;
        }
    }
    out.stack_mean = mean;
    out.stack_temporal_variance = temporal / (L * (L - 1.0)) / count;
    out.spatial_variance_measured = spatial / (count - 1.0);
    out.spatial_variance = out.spatial_variance_measured - out.stack_temporal_variance / L;
}

std::string mib(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace

PairStatistics pair_statistics(const std::uint16_t* a, const std::uint16_t* b, std::size_t pixels) {
    std::uint64_t sa = 0, sb = 0, sdd = 0;
    pair_sums(a, b, pixels, sa, sb, sdd);
    return pair_from_sums(sa, sb, sdd, pixels);
}

std::uint64_t memory_available() {
#ifdef _WIN32
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return std::uint64_t{1} << 30;
    return std::min<std::uint64_t>(status.ullAvailPhys, status.ullAvailVirtual);
#else
    std::uint64_t available = 0;
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") available = kib * 1024;
        meminfo.ignore(256, '\n');
    }
    if (available == 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
        available = pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size)
                                          : std::uint64_t{1} << 30;
    }
    // Within an address-space limit, less what the process has mapped already.
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        std::uint64_t mapped = 0;
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        if (statm >> pages) mapped = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        const std::uint64_t cap = limit.rlim_cur > mapped ? limit.rlim_cur - mapped : 0;
        available = std::min(available, cap);
    }
    return available;
#endif
}

bool dataset_statistics(const std::filesystem::path& folder, const Dataset& dataset,
                        std::vector<SeriesStatistics>& statistics, std::string& error,
                        unsigned threads, ReadReport* report) {
    const std::size_t n = dataset.series.size();
    statistics.assign(n, SeriesStatistics{});
    const std::size_t pixels = std::size_t(dataset.width) * std::size_t(dataset.height);

    // 1. The work: a pair is one task; a stack is cut into ranges of images.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    std::size_t total_images = 0;
    bool any_stack = false;
    for (const Series& s : dataset.series) {
        if (s.images.size() < 2 || s.images.size() > 65536) {
            error = at_line(s.line, "a series needs 2 ... 65536 images");
            return false;
        }
        total_images += s.images.size();
        any_stack = any_stack || s.stack();
    }
    // Ranges small enough that every thread has work while the stacks are read, and not so
    // small that merging them costs more than reading.
    const std::size_t range =
        std::max<std::size_t>(4, (total_images + 4 * threads - 1) / (4 * threads));
    std::vector<Task> tasks;
    std::vector<std::size_t> image_base(n);  // index of the series' first image in `checks`
    std::size_t base = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t count = dataset.series[k].images.size();
        image_base[k] = base;
        base += count;
        if (count == 2) {
            tasks.push_back({k, 0, 2});
            continue;
        }
        for (std::size_t first = 0; first < count; first += range)
            tasks.push_back({k, first, std::min(count, first + range)});
    }
    // The stacks' ranges first: a long stack should not start last.
    std::stable_partition(tasks.begin(), tasks.end(),
                          [&](const Task& t) { return dataset.series[t.series].stack(); });

    // 2. Threads, as many as the memory available holds: each reader keeps two images and,
    //    for a stack's range, a sum and a sum of squares per pixel; each stack keeps its total.
    std::size_t stacks = 0;
    for (const Series& s : dataset.series) stacks += s.stack() ? 1 : 0;
    const std::uint64_t per_reader =
        std::uint64_t(pixels) * (2 * sizeof(std::uint16_t) +
                                 (any_stack ? sizeof(std::uint32_t) + sizeof(std::uint64_t) : 0));
    const std::uint64_t fixed =
        std::uint64_t(pixels) * stacks * (sizeof(std::uint32_t) + sizeof(std::uint64_t));
    const std::uint64_t available = memory_available();
    if (fixed + per_reader > available) {
        error = "the images of " + std::to_string(dataset.width) + " x " +
                std::to_string(dataset.height) + " pixels need " + mib(fixed + per_reader) +
                " for one reader and the stacks' sums, more than the " + mib(available) +
                " of memory available";
        return false;
    }
    const unsigned asked = threads;
    threads = static_cast<unsigned>(std::min<std::uint64_t>(
        {threads, tasks.size(), (available - fixed) / std::max<std::uint64_t>(per_reader, 1)}));
    threads = std::max(1u, threads);
    if (report != nullptr) {
        report->threads = threads;
        report->bytes_per_reader = per_reader;
        if (threads < asked && threads < tasks.size()) {
            report->memory_note = std::to_string(threads) + " reader threads, not " +
                                  std::to_string(asked) + ": the " + mib(available) +
                                  " of memory available hold no more";
        }
    }

    // 3. The reading, each task's sums exact in integers, merged into its series' totals.
    std::vector<ImageCheck> checks(total_images);
    std::vector<StackTotals> totals(n);
    std::vector<std::string> errors(n);
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> next{0};
    auto run = [&](const Task& t, Reader& r) -> bool {
        const Series& s = dataset.series[t.series];
        std::string& problem = errors[t.series];
        auto read = [&](std::size_t k, std::vector<std::uint16_t>& samples) {
            const std::filesystem::path path = image_path(folder, s.images[k]);
            GreyImageInfo info;
            if (!read_grey_image(path.string().c_str(), dataset.width, dataset.height, samples,
                                 info, problem)) {
                problem.insert(0, quoted(path) + " ");
                return false;
            }
            ImageCheck& check = checks[image_base[t.series] + k];
            check_samples(samples, check);
            check.stored_bits = info.stored_bits;
            check.significant_bits = info.significant_bits;
            check.read = true;
            return true;
        };
        StackTotals& total = totals[t.series];
        if (!s.stack()) {
            if (!read(0, r.a) || !read(1, r.b)) return false;
            pair_sums(r.a.data(), r.b.data(), pixels, total.pair_a, total.pair_b, total.pair_dd);
            total.pair = true;
            return true;
        }
        // A range of a stack.
        bool started = false;
        auto add = [&](const std::vector<std::uint16_t>& image) {
            if (!started) {
                r.sums.assign(pixels, 0);
                r.squares.assign(pixels, 0);
                started = true;
            }
            std::uint32_t* sum = r.sums.data();
            std::uint64_t* square = r.squares.data();
            const std::uint16_t* v = image.data();
            for (std::size_t p = 0; p < pixels; ++p) {
                sum[p] += v[p];
                square[p] += std::uint32_t(v[p]) * v[p];
            }
        };
        std::size_t k = t.first;
        if (k == 0) {  // the stack's first two images are its pair as well
            if (!read(0, r.a) || !read(1, r.b)) return false;
            std::uint64_t sa, sb, sdd;
            pair_sums(r.a.data(), r.b.data(), pixels, sa, sb, sdd);
            {
                std::lock_guard<std::mutex> hold(total.lock);
                total.pair_a = sa;
                total.pair_b = sb;
                total.pair_dd = sdd;
                total.pair = true;
            }
            add(r.a);
            add(r.b);
            k = 2;
        }
        for (; k < t.last; ++k) {
            if (failed.load(std::memory_order_relaxed)) return true;
            if (!read(k, r.a)) return false;
            add(r.a);
        }
        std::lock_guard<std::mutex> hold(total.lock);
        if (total.sums.empty()) {
            total.sums = std::move(r.sums);
            total.squares = std::move(r.squares);
        } else {
            for (std::size_t p = 0; p < pixels; ++p) {
                total.sums[p] += r.sums[p];
                total.squares[p] += r.squares[p];
            }
        }
        return true;
    };
    auto work = [&] {
        Reader r;
        for (std::size_t j; (j = next.fetch_add(1)) < tasks.size();) {
            if (failed.load(std::memory_order_relaxed)) return;
            const Task& t = tasks[j];
            bool ok = false;
            try {
                ok = run(t, r);
            } catch (const std::bad_alloc&) {
                // A worker's exception would end the process: it becomes the series' error.
                errors[t.series] =
                    at_line(dataset.series[t.series].line, "out of memory reading its images");
            }
            if (!ok) failed = true;
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads than planned: the ones there are do the work.
    }
    work();
    for (std::thread& t : pool) t.join();
    for (std::size_t k = 0; k < n; ++k) {
        if (!errors[k].empty()) {
            error = errors[k];
            return false;
        }
    }

    // 4. How the samples are aligned: right-aligned as the 'n' line's depth says, or shifted
    //    to the top of their 8 or 16 bits (the sBIT chunk says so, or every sample is a
    //    multiple of 2^(stored - n) and some exceed the depth).
    const std::uint16_t top = static_cast<std::uint16_t>((1u << dataset.bits) - 1);
    int shift = 0;
    std::string shift_evidence, against;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t j = 0; j < dataset.series[k].images.size(); ++j) {
            const ImageCheck& c = checks[image_base[k] + j];
            if (c.stored_bits <= dataset.bits) continue;
            const int s = c.stored_bits - dataset.bits;
            const std::uint16_t low = static_cast<std::uint16_t>((1u << s) - 1);
            const std::string name = quoted(image_path(folder, dataset.series[k].images[j]));
            const bool sbit = c.significant_bits == dataset.bits;
            if ((c.bits & low) != 0) {
                if (against.empty()) against = name;
                continue;
            }
            if (sbit || c.max > top) {
                if (shift_evidence.empty()) {
                    shift = s;
                    shift_evidence = sbit ? name + "'s sBIT chunk gives " +
                                                std::to_string(dataset.bits) + " significant bits"
                                          : "every sample of the " + std::to_string(c.stored_bits) +
                                                "-bit images is a multiple of " +
                                                std::to_string(1u << s) + " and some exceed " +
                                                std::to_string(top);
                }
            }
        }
    }
    if (shift != 0 && !against.empty()) {
        error = against + " holds samples that are not left-aligned, where " + shift_evidence;
        return false;
    }
    if (shift == 0) {
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t j = 0; j < dataset.series[k].images.size(); ++j) {
                const ImageCheck& c = checks[image_base[k] + j];
                if (c.max > top) {
                    char what[160];
                    std::snprintf(what, sizeof what,
                                  " holds %u, more than its %d-bit depth allows (and its "
                                  "samples are not left-aligned)",
                                  unsigned{c.max}, dataset.bits);
                    error = quoted(image_path(folder, dataset.series[k].images[j])) + what;
                    return false;
                }
            }
        }
    }
    if (report != nullptr) {
        report->sample_shift = shift;
        if (shift != 0) {
            report->alignment_note = "the samples are left-aligned (" + shift_evidence +
                                     "): read as " + std::to_string(dataset.bits) +
                                     "-bit, shifted right by " + std::to_string(shift) + " bits";
        }
    }

    // 5. The figures of each series, in the dataset's bits.
    const double scale = static_cast<double>(1u << shift);
    for (std::size_t k = 0; k < n; ++k) {
        SeriesStatistics& out = statistics[k];
        StackTotals& total = totals[k];
        const std::size_t count = dataset.series[k].images.size();
        out.images = static_cast<int>(count);
        out.sample_shift = shift;
        const PairStatistics pair =
            pair_from_sums(total.pair_a, total.pair_b, total.pair_dd, pixels);
        out.mean = pair.mean / scale;
        out.temporal_variance = pair.variance / (scale * scale);
        if (count > 2) {
            stack_figures(total.sums, total.squares, count, out);
            out.stack_mean /= scale;
            out.stack_temporal_variance /= scale * scale;
            out.spatial_variance_measured /= scale * scale;
            out.spatial_variance /= scale * scale;
            if (shift != 0) {
                for (std::uint32_t& v : total.sums) v >>= shift;
            }
            out.pixel_sums = std::move(total.sums);
            std::vector<std::uint64_t>().swap(total.squares);
        }
    }
    return true;
}

}  // namespace emva
