#include "png_blocks.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#endif

#include "kernel_variants.h"

namespace {

// deflate's window: the most a block's matches reach back into the one before it.
constexpr std::size_t WINDOW = 32768;
// About this much filtered data per block, in whole rows: enough that priming each block
// with its window costs little, few enough that every core has blocks to take.
constexpr std::size_t BLOCK_BYTES = 256 * 1024;
// Bytes per pixel of 16-bit greyscale, libpng's `bpp`: the distance to the left neighbour.
constexpr std::size_t BPP = 2;
// libpng's defaults for the image data: 15-bit window, memory level 8, Z_FILTERED for
// filtered rows, level 6 unless one is given.
constexpr int WINDOW_BITS = 15;
constexpr int MEMORY_LEVEL = 8;
constexpr int STRATEGY = Z_FILTERED;
constexpr int DEFAULT_LEVEL = 6;

// PNG's filter types, in the order libpng tries them.
enum Filter : std::uint8_t { NONE = 0, SUB = 1, UP = 2, AVG = 3, PAETH = 4 };

// The filters libpng tries for an image of this size (png_write_start_row): a single row
// has no row above to predict from, a single column no pixel to its left. A row too long
// for its sums to be added without overflow gets the first filter (png_write_find_filter).
unsigned filters_tried(int width, int height, std::size_t row_bytes) {
    unsigned tried = 1u << NONE | 1u << SUB | 1u << UP | 1u << AVG | 1u << PAETH;
    if (height == 1) tried &= ~(1u << UP | 1u << AVG | 1u << PAETH);
    if (width == 1) tried &= ~(1u << SUB | 1u << AVG | 1u << PAETH);
    if (SIZE_MAX / 128 <= row_bytes) tried = 1u << NONE;
    return tried;
}

// A filtered byte's distance from zero taken as a signed byte: libpng's measure of a row.
inline std::uint32_t magnitude(std::uint32_t v) {
    v &= 0xFF;
    return v < 128 ? v : 256 - v;
}

// The Paeth predictor as libpng computes it.
inline std::uint32_t paeth(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const int p = static_cast<int>(b) - static_cast<int>(c);
    const int q = static_cast<int>(a) - static_cast<int>(c);
    const int pa = p < 0 ? -p : p;
    const int pb = q < 0 ? -q : q;
    const int pc = p + q < 0 ? -(p + q) : p + q;
    return (pa <= pb && pa <= pc) ? a : (pb <= pc) ? b : c;
}

// The sum of each filter's magnitudes over the row (n bytes, prev the row above), the
// sums libpng compares. 32 bits suffice: a row of at most 2,000,000 bytes (libpng's
// width limit) sums to at most 256,000,000.
struct RowSums {
    std::uint32_t of[5];
};

CAMAVG_VARIANT_KERNEL(RowSums, row_sums,
                      (const std::uint8_t* row, const std::uint8_t* prev, std::size_t n),
                      (row, prev, n)) {
    std::uint32_t none = 0, sub = 0, up = 0, avg = 0, pae = 0;
    for (std::size_t i = 0; i < n; ++i) none += magnitude(row[i]);
    for (std::size_t i = 0; i < BPP && i < n; ++i) {
        sub += magnitude(row[i]);
        up += magnitude(row[i] - prev[i]);
        avg += magnitude(row[i] - prev[i] / 2u);
        pae += magnitude(row[i] - prev[i]);
    }
    for (std::size_t i = BPP; i < n; ++i) sub += magnitude(row[i] - row[i - BPP]);
    for (std::size_t i = BPP; i < n; ++i) up += magnitude(row[i] - prev[i]);
    for (std::size_t i = BPP; i < n; ++i) {
        avg += magnitude(row[i] - (static_cast<std::uint32_t>(row[i - BPP]) + prev[i]) / 2u);
    }
    for (std::size_t i = BPP; i < n; ++i) {
        pae += magnitude(row[i] - paeth(row[i - BPP], prev[i], prev[i - BPP]));
    }
    return RowSums{{none, sub, up, avg, pae}};
}

// Writes the row filtered with `filter` to out: the filter's type byte, then n bytes.
CAMAVG_VARIANT_KERNEL(void, apply_filter,
                      (Filter filter, const std::uint8_t* row, const std::uint8_t* prev,
                       std::size_t n, std::uint8_t* out),
                      (filter, row, prev, n, out)) {
    out[0] = filter;
    std::uint8_t* d = out + 1;
    const std::size_t head = std::min(BPP, n);
    switch (filter) {
        case NONE:
            std::copy(row, row + n, d);
            break;
        case SUB:
            for (std::size_t i = 0; i < head; ++i) d[i] = row[i];
            for (std::size_t i = BPP; i < n; ++i)
                d[i] = static_cast<std::uint8_t>(row[i] - row[i - BPP]);
            break;
        case UP:
            for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            break;
        case AVG:
            for (std::size_t i = 0; i < head; ++i)
                d[i] = static_cast<std::uint8_t>(row[i] - prev[i] / 2u);
            for (std::size_t i = BPP; i < n; ++i) {
                d[i] = static_cast<std::uint8_t>(
                    row[i] - (static_cast<std::uint32_t>(row[i - BPP]) + prev[i]) / 2u);
            }
            break;
        case PAETH:
            for (std::size_t i = 0; i < head; ++i)
                d[i] = static_cast<std::uint8_t>(row[i] - prev[i]);
            for (std::size_t i = BPP; i < n; ++i) {
                d[i] =
                    static_cast<std::uint8_t>(row[i] - paeth(row[i - BPP], prev[i], prev[i - BPP]));
            }
            break;
    }
}

// Filters one row as png_write_find_filter does: of the filters tried, the one whose
// filtered bytes have the smallest sum of magnitudes, the earliest of equal ones.
void filter_row(unsigned tried, const std::uint8_t* row, const std::uint8_t* prev, std::size_t n,
                std::uint8_t* out) {
    Filter best = NONE;
    if ((tried & (tried - 1)) != 0) {  // more than one to choose from
        const RowSums sums = row_sums(row, prev, n);
        std::uint32_t least = 0;
        bool any = false;
        for (const Filter f : {NONE, SUB, UP, AVG, PAETH}) {
            if ((tried & 1u << f) == 0) continue;
            if (!any || sums.of[f] < least) {
                least = sums.of[f];
                best = f;
                any = true;
            }
        }
    } else {
        for (const Filter f : {NONE, SUB, UP, AVG, PAETH}) {
            if ((tried & 1u << f) != 0) {
                best = f;
                break;
            }
        }
    }
    apply_filter(best, row, prev, n, out);
}

int effective_level(int level) {
    return level < 0 ? DEFAULT_LEVEL : level;
}

}  // namespace

struct PngBlockDeflater::State {
    // One thread's stream and rows; never moved once its stream is made (zlib keeps the
    // stream's address).
    struct Worker {
        z_stream stream{};
        bool ready = false;
        int level = 0;
        std::unique_ptr<std::uint8_t[]> rows;
        std::size_t rows_capacity = 0;

        ~Worker() {
            if (ready) deflateEnd(&stream);
        }
    };
    // One block's deflated bytes, from a thread's end of it until the writer's release.
    enum class SlotState { free, busy, done, failed };
    struct Slot {
        std::unique_ptr<std::uint8_t[]> out;
        std::size_t size = 0;
        std::uint32_t adler = 1;
        std::size_t length = 0;  // filtered bytes it holds
        int block = -1;
        SlotState state = SlotState::free;
    };

    unsigned threads = 1;

    // The image.
    const std::uint8_t* packed = nullptr;
    int width = 0;
    int height = 0;
    int level = DEFAULT_LEVEL;
    std::size_t row_bytes = 0;   // samples' bytes of a row
    std::size_t row_length = 0;  // a filtered row: its type byte and row_bytes
    unsigned tried = 0;
    int rows_per_block = 1;
    int block_count = 0;
    std::size_t out_capacity = 0;

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<Slot> slots;
    std::unique_ptr<std::uint8_t[]> zero_row;  // the row above the first
    std::size_t zero_capacity = 0;
    std::uint32_t adler = 1;  // of the blocks released

    std::mutex mutex;
    std::condition_variable work;   // a block can be taken, or the threads are to end
    std::condition_variable ended;  // a block is deflated, or a thread put one down
    int next = 0;                   // the next block to take
    int working = 0;                // threads inside a block
    bool active = false;            // between start() and finish()
    bool quit = false;
    std::vector<std::thread> pool;

    ~State() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
        }
        work.notify_all();
        for (std::thread& t : pool) t.join();
    }

    // Only while an image is active: between images the deflater's fields are resized.
    bool can_take() const {
        return active && next < block_count &&
               slots[static_cast<std::size_t>(next) % slots.size()].state == SlotState::free;
    }

    void run(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            work.wait(lock, [this] { return quit || can_take(); });
            if (quit) return;
            const int k = next++;
            Slot& slot = slots[static_cast<std::size_t>(k) % slots.size()];
            slot.state = SlotState::busy;
            slot.block = k;
            ++working;
            lock.unlock();
            const bool ok = deflate_block(worker, k, slot);
            lock.lock();
            slot.state = ok ? SlotState::done : SlotState::failed;
            --working;
            ended.notify_all();
        }
    }

    const std::uint8_t* row(int r) const {
        return packed + static_cast<std::size_t>(r) * row_bytes;
    }
    const std::uint8_t* row_above(int r) const { return r == 0 ? zero_row.get() : row(r - 1); }

    // Block k's rows filtered and deflated into the slot, primed with the window of filtered
    // data before them; the last block ends the deflate stream, every other one is flushed
    // to a byte boundary so that the next one follows it.
    bool deflate_block(Worker& w, int k, Slot& slot) {
        z_stream& z = w.stream;
        if (deflateReset(&z) != Z_OK) return false;
        const int first = k * rows_per_block;
        const int end = std::min(height, first + rows_per_block);
        const bool last = end == height;
        if (first > 0) {
            const int rows = static_cast<int>(
                std::min<std::size_t>(first, (WINDOW + row_length - 1) / row_length));
            std::uint8_t* p = w.rows.get();
            for (int r = first - rows; r < first; ++r, p += row_length)
                filter_row(tried, row(r), row_above(r), row_bytes, p);
            const std::size_t have = static_cast<std::size_t>(rows) * row_length;
            const std::size_t use = std::min(have, WINDOW);
            if (deflateSetDictionary(&z, w.rows.get() + have - use, static_cast<uInt>(use)) != Z_OK)
                return false;
        }
        z.next_out = slot.out.get();
        z.avail_out = static_cast<uInt>(out_capacity);
        std::uint32_t adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
        std::size_t fill = 0;
        for (int r = first; r < end; ++r) {
            filter_row(tried, row(r), row_above(r), row_bytes, w.rows.get() + fill);
            fill += row_length;
            const bool block_done = r + 1 == end;
            if (!block_done && fill + row_length <= w.rows_capacity) continue;
            adler =
                static_cast<std::uint32_t>(adler32(adler, w.rows.get(), static_cast<uInt>(fill)));
            z.next_in = w.rows.get();
            z.avail_in = static_cast<uInt>(fill);
            const int flush = !block_done ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
            const int status = deflate(&z, flush);
            // The output has room for the whole block: every call takes all its input, and
            // the last ends the block.
            if (z.avail_in != 0 || z.avail_out == 0) return false;
            if (flush == Z_FINISH ? status != Z_STREAM_END : status != Z_OK) return false;
            fill = 0;
        }
        slot.size = out_capacity - z.avail_out;
        slot.adler = adler;
        slot.length = static_cast<std::size_t>(end - first) * row_length;
        return true;
    }

    // Starts the threads not yet running, each with every signal blocked: a signal is for
    // the thread that writes the file (a write into a FIFO that it cuts short), never for
    // these.
    void start_threads() {
        while (pool.size() < threads) {
#ifndef _WIN32
            sigset_t all, previous;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &previous);
#endif
            Worker& worker = *workers[pool.size()];
            try {
                pool.emplace_back([this, &worker] { run(worker); });
            } catch (const std::system_error&) {
#ifndef _WIN32
                pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
                if (pool.empty()) throw;
                threads = static_cast<unsigned>(pool.size());  // do with those that started
                return;
            }
#ifndef _WIN32
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
        }
    }
};

PngBlockDeflater::PngBlockDeflater(unsigned threads) : state_(std::make_unique<State>()) {
    state_->threads = std::max(1u, threads);
}

PngBlockDeflater::~PngBlockDeflater() = default;

void PngBlockDeflater::prepare(int width, int height, int level) {
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.level = effective_level(level);
    s.row_bytes = BPP * static_cast<std::size_t>(width);
    s.row_length = s.row_bytes + 1;
    s.tried = filters_tried(width, height, s.row_bytes);
    s.rows_per_block =
        static_cast<int>(std::clamp<std::size_t>(BLOCK_BYTES / s.row_length, 1, height));
    s.block_count = (height + s.rows_per_block - 1) / s.rows_per_block;

    // A thread's rows hold the window before its block, or a batch of rows of about that
    // size: never less than one row.
    const std::size_t rows_capacity =
        std::max<std::size_t>(1, (WINDOW + s.row_length - 1) / s.row_length) * s.row_length;
    while (s.workers.size() < s.threads) s.workers.push_back(std::make_unique<State::Worker>());
    for (auto& w : s.workers) {
        if (w->ready && w->level != s.level) {
            deflateEnd(&w->stream);
            w->ready = false;
        }
        if (!w->ready) {
            w->stream = z_stream{};
            if (deflateInit2(&w->stream, s.level, Z_DEFLATED, -WINDOW_BITS, MEMORY_LEVEL,
                             STRATEGY) != Z_OK)
                throw std::bad_alloc();
            w->ready = true;
            w->level = s.level;
        }
        if (w->rows_capacity < rows_capacity) {
            w->rows = std::make_unique_for_overwrite<std::uint8_t[]>(rows_capacity);
            w->rows_capacity = rows_capacity;
        }
    }
    if (s.zero_capacity < s.row_bytes) {
        s.zero_row = std::make_unique<std::uint8_t[]>(s.row_bytes);  // zeros
        s.zero_capacity = s.row_bytes;
    }
    // Room for the largest block deflated whole: zlib's bound and the flush's few bytes.
    const std::size_t block_length = static_cast<std::size_t>(s.rows_per_block) * s.row_length;
    const std::size_t out_capacity =
        deflateBound(&s.workers[0]->stream, static_cast<uLong>(block_length)) + 64;
    // Each thread one block in hand and one more done ahead of the writer.
    const std::size_t slot_count = 2 * static_cast<std::size_t>(s.threads);
    if (s.slots.size() < slot_count) s.slots.resize(slot_count);
    if (s.out_capacity < out_capacity) {
        for (auto& slot : s.slots) slot.out.reset();
        s.out_capacity = 0;
    }
    for (auto& slot : s.slots) {
        if (!slot.out) slot.out = std::make_unique_for_overwrite<std::uint8_t[]>(out_capacity);
    }
    s.out_capacity = std::max(s.out_capacity, out_capacity);
    s.start_threads();
}

void PngBlockDeflater::start(const std::uint8_t* packed) {
    State& s = *state_;
    std::lock_guard<std::mutex> lock(s.mutex);
    s.packed = packed;
    s.adler = static_cast<std::uint32_t>(adler32(0, nullptr, 0));
    for (auto& slot : s.slots) {
        slot.state = State::SlotState::free;
        slot.block = -1;
    }
    s.next = 0;
    s.active = true;
    s.work.notify_all();
}

int PngBlockDeflater::blocks() const {
    return state_->block_count;
}

bool PngBlockDeflater::wait(int k, Block& block) {
    State& s = *state_;
    State::Slot& slot = s.slots[static_cast<std::size_t>(k) % s.slots.size()];
    std::unique_lock<std::mutex> lock(s.mutex);
    s.ended.wait(lock, [&] {
        return slot.block == k &&
               (slot.state == State::SlotState::done || slot.state == State::SlotState::failed);
    });
    if (slot.state == State::SlotState::failed) return false;
    block = Block{slot.out.get(), slot.size};
    return true;
}

void PngBlockDeflater::release(int k) {
    State& s = *state_;
    State::Slot& slot = s.slots[static_cast<std::size_t>(k) % s.slots.size()];
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.adler = static_cast<std::uint32_t>(
            adler32_combine(s.adler, slot.adler, static_cast<z_off_t>(slot.length)));
        slot.state = State::SlotState::free;
    }
    s.work.notify_all();
}

void PngBlockDeflater::finish() {
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.next = s.block_count;  // nothing more is taken
    s.ended.wait(lock, [&] { return s.working == 0; });
    s.active = false;
    s.packed = nullptr;
}

void PngBlockDeflater::header(std::uint8_t out[2]) const {
    // zlib's own header for these settings (deflate.c): the window's size, and the level in
    // two bits.
    const int level = state_->level;
    unsigned header = (Z_DEFLATED + ((WINDOW_BITS - 8) << 4)) << 8;
    const unsigned level_flags = STRATEGY >= Z_HUFFMAN_ONLY || level < 2 ? 0
                                 : level < 6                             ? 1
                                 : level == 6                            ? 2
                                                                         : 3;
    header |= level_flags << 6;
    header += 31 - (header % 31);
    out[0] = static_cast<std::uint8_t>(header >> 8);
    out[1] = static_cast<std::uint8_t>(header);
}

void PngBlockDeflater::trailer(std::uint8_t out[4]) const {
    const std::uint32_t a = state_->adler;
    out[0] = static_cast<std::uint8_t>(a >> 24);
    out[1] = static_cast<std::uint8_t>(a >> 16);
    out[2] = static_cast<std::uint8_t>(a >> 8);
    out[3] = static_cast<std::uint8_t>(a);
}
