// The spatial non-uniformities of release 4.0: the highpass filter (section 8.1), the spatial
// variances and their column, row and pixel parts (4.2, 4.3), the spectrograms (8.6), the
// histograms and defect pixels (4.4, 8.8).
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <thread>

#include "emva_analysis.h"

namespace emva {

namespace {

constexpr double PI = 3.14159265358979323846;

// The lowpass of section 8.1 along one axis: a 7-box, an 11-box and the binomial 1 2 1,
// convolved into one kernel of 19 taps that sums to 1.
std::vector<double> lowpass_kernel() {
    std::vector<double> k{1.0};
    auto convolve = [&k](const std::vector<double>& with) {
        std::vector<double> out(k.size() + with.size() - 1, 0.0);
        for (std::size_t a = 0; a < k.size(); ++a)
            for (std::size_t b = 0; b < with.size(); ++b) out[a + b] += k[a] * with[b];
        k = out;
    };
    convolve(std::vector<double>(7, 1.0 / 7));
    convolve(std::vector<double>(11, 1.0 / 11));
    convolve({0.25, 0.5, 0.25});
    return k;
}

// How much of a white pattern's variance the highpass keeps: along one axis (a column or row
// pattern) and in both (a pixel pattern). sum((delta - h)^2) = 1 - 2 h0 + sum(h^2).
struct Gains {
    double one = 1.0, two = 1.0;
};
Gains highpass_gains() {
    const std::vector<double> h = lowpass_kernel();
    const double h0 = h[h.size() / 2];
    double energy = 0.0;
    for (const double v : h) energy += v * v;
    return {1.0 - 2.0 * h0 + energy, 1.0 - 2.0 * h0 * h0 + energy * energy};
}

double mean_of(const std::vector<double>& v) {
    double s = 0.0;
    for (const double x : v) s += x;
    return v.empty() ? 0.0 : s / static_cast<double>(v.size());
}

// The spatial variances of an image of rows x columns (release 4.0 equations 33 ... 42): the
// measured variance, and the total, column, row and pixel variances with the residual
// temporal variance of the mean (temporal / L, `gains` of it left by a filter) removed.
SpatialVariances variances(const std::vector<double>& image, int columns, int rows, double residual,
                           const Gains& gains) {
    SpatialVariances v;
    const double mu = mean_of(image);
    const double count = static_cast<double>(image.size());
    std::vector<double> column_mean(columns, 0.0), row_mean(rows, 0.0);
    double sq = 0.0;
    for (int m = 0; m < rows; ++m) {
        const double* row = image.data() + std::size_t(m) * columns;
        double rs = 0.0;
        for (int n = 0; n < columns; ++n) {
            const double d = row[n] - mu;
            sq += d * d;
            rs += row[n];
            column_mean[n] += row[n];
        }
        row_mean[m] = rs / columns;
    }
    for (double& c : column_mean) c /= rows;
    v.measured = sq / (count - 1.0);
    double cav = 0.0, rav = 0.0;
    for (const double c : column_mean) cav += (c - mu) * (c - mu);
    for (const double r : row_mean) rav += (r - mu) * (r - mu);
    const double M = rows, N = columns;
    cav = cav / N - gains.one * residual / M;
    rav = rav / M - gains.one * residual / N;
    const double total = v.measured - gains.two * residual;
    // cav = col + g1 pixel / M, rav = row + g1 pixel / N, total = col + row + g2 pixel.
    const double pixel = (total - cav - rav) / (gains.two - gains.one / M - gains.one / N);
    const double column = (cav - gains.one * pixel / M) / gains.one;
    const double row = (rav - gains.one * pixel / N) / gains.one;
    auto measurable = [](double x) { return x >= 0 ? std::optional<double>(x) : std::nullopt; };
    v.pixel = measurable(pixel);
    v.column = measurable(column);
    v.row = measurable(row);
    v.total = measurable(column + row + pixel);
    return v;
}

// ---- spectra ------------------------------------------------------------------------------

using Complex = std::complex<double>;

// An in-place radix-2 FFT of a power-of-two length.
void fft2(std::vector<Complex>& a, const std::vector<Complex>& twiddle) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t step = n / len;
        for (std::size_t i = 0; i < n; i += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const Complex u = a[i + k], v = a[i + k + len / 2] * twiddle[k * step];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// The power |X(v)|^2 / n of a real sequence of any length n at v = 0 ... n/2: radix 2 where
// n is a power of two, else Bluestein's chirp transform through one.
class Power {
  public:
    explicit Power(std::size_t n) : n_(n) {
        m_ = 1;
        while (m_ < n) m_ <<= 1;
        if (m_ != n) {
            m_ = 1;
            while (m_ < 2 * n - 1) m_ <<= 1;
        }
        twiddle_.resize(m_ / 2 + 1);
        for (std::size_t k = 0; k < twiddle_.size(); ++k)
            twiddle_[k] = std::polar(1.0, -2.0 * PI * double(k) / double(m_));
        if (m_ != n) {
            chirp_.resize(n);
            for (std::size_t k = 0; k < n; ++k) {
                const double angle = PI * double((k * k) % (2 * n)) / double(n);
                chirp_[k] = std::polar(1.0, -angle);
            }
            filter_.assign(m_, 0.0);
            filter_[0] = std::conj(chirp_[0]);
            for (std::size_t k = 1; k < n; ++k) filter_[k] = filter_[m_ - k] = std::conj(chirp_[k]);
            fft2(filter_, twiddle_);
        }
        buffer_.resize(m_);
    }
    // Adds each frequency's power of two real sequences x and y (n values each, y may be
    // null) into power (n/2 + 1 values): one complex transform of x + i y serves both.
    void add(const double* x, const double* y, double* power) {
        if (m_ == n_) {
            for (std::size_t k = 0; k < n_; ++k) buffer_[k] = Complex(x[k], y ? y[k] : 0.0);
            fft2(buffer_, twiddle_);
        } else {
            std::fill(buffer_.begin(), buffer_.end(), Complex(0.0));
            for (std::size_t k = 0; k < n_; ++k)
                buffer_[k] = Complex(x[k], y ? y[k] : 0.0) * chirp_[k];
            fft2(buffer_, twiddle_);
            for (std::size_t k = 0; k < m_; ++k) buffer_[k] *= filter_[k];
            // The inverse transform by conjugation.
            for (Complex& c : buffer_) c = std::conj(c);
            fft2(buffer_, twiddle_);
            for (std::size_t k = 0; k < n_; ++k)
                buffer_[k] = std::conj(buffer_[k]) / double(m_) * chirp_[k];
        }
        for (std::size_t v = 0; v <= n_ / 2; ++v) {
            const Complex a = buffer_[v], b = std::conj(buffer_[(n_ - v) % n_]);
            // X = FFT(x) + i FFT(y): FFT(x) = (a + b) / 2, FFT(y) = (a - b) / 2i.
            power[v] += (std::norm(a + b) + std::norm(a - b)) / (4.0 * double(n_));
        }
    }

  private:
    std::size_t n_, m_;
    std::vector<Complex> twiddle_, chirp_, filter_, buffer_;
};

// The mean power spectrum of the rows of a rows x columns image, on `threads` threads.
std::vector<double> row_power(const std::vector<double>& image, int columns, int rows,
                              unsigned threads) {
    std::vector<std::vector<double>> parts(threads, std::vector<double>(columns / 2 + 1, 0.0));
    auto work = [&](unsigned t) {
        Power power(columns);
        // Rows in pairs, each thread its own share.
        for (int m = static_cast<int>(2 * t); m < rows; m += static_cast<int>(2 * threads)) {
            const double* x = image.data() + std::size_t(m) * columns;
            const double* y = m + 1 < rows ? x + columns : nullptr;
            power.add(x, y, parts[t].data());
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (std::thread& t : pool) t.join();
    std::vector<double> p(columns / 2 + 1, 0.0);
    for (const auto& part : parts)
        for (std::size_t v = 0; v < p.size(); ++v) p[v] += part[v];
    for (double& v : p) v /= rows;
    return p;
}

// Release 4.0 section 8.6 (3.1's 8.2): the square root of the power spectrum averaged over
// the rows (horizontal) and over the columns (vertical), of the image less its mean, without
// the highpass filter; `scale` turns DN into the unit shown.
Spectrogram spectrogram(const std::vector<double>& image, int columns, int rows, double scale,
                        unsigned threads) {
    Spectrogram s;
    const double mu = mean_of(image);
    std::vector<double> centred(image.size()), transposed(image.size());
    for (int m = 0; m < rows; ++m) {
        for (int n = 0; n < columns; ++n) {
            const double v = image[std::size_t(m) * columns + n] - mu;
            centred[std::size_t(m) * columns + n] = v;
            transposed[std::size_t(n) * rows + m] = v;
        }
    }
    const std::vector<double> h = row_power(centred, columns, rows, threads);
    for (std::size_t v = 0; v < h.size(); ++v) {
        s.frequency_h.push_back(double(v) / columns);
        s.amplitude_h.push_back(std::sqrt(h[v]) * scale);
    }
    const std::vector<double> vertical = row_power(transposed, rows, columns, threads);
    for (std::size_t v = 0; v < vertical.size(); ++v) {
        s.frequency_v.push_back(double(v) / rows);
        s.amplitude_v.push_back(std::sqrt(vertical[v]) * scale);
    }
    return s;
}

// Release 3.1 section 8.4 (kept by 4.0): bins of I / L, I = floor(L (max - min) / 256) + 1,
// so that about 256 bins span the values and none is finer than the mean's quantum 1 / L.
void bins(const std::vector<double>& values, double L, std::vector<double>& centre,
          std::vector<double>& count, double& width) {
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const double low = *lo, span = *hi - *lo;
    const double I = std::floor(L * span / 256.0) + 1.0;
    const std::size_t Q = static_cast<std::size_t>(std::floor(L * span / I)) + 1;
    centre.resize(Q);
    count.assign(Q, 0.0);
    width = I / L;
    for (std::size_t q = 0; q < Q; ++q) centre[q] = low + (I - 1.0) / (2.0 * L) + double(q) * I / L;
    for (const double v : values) {
        const std::size_t q =
            std::min(Q - 1, static_cast<std::size_t>(std::floor(L * (v - low) / I)));
        count[q] += 1.0;
    }
}

Histogram histogram(const std::vector<double>& image, double L, double scale, double sigma) {
    Histogram h;
    const double mu = mean_of(image);
    std::vector<double> deviation(image.size()), magnitude(image.size());
    for (std::size_t k = 0; k < image.size(); ++k) {
        deviation[k] = (image[k] - mu) * scale;
        magnitude[k] = std::fabs(deviation[k]);
    }
    // The bins follow the values in the unit shown: L / scale values per unit.
    const double per_unit = L / scale;
    bins(deviation, per_unit, h.centre, h.count, h.bin_width);
    std::vector<double> centre, count;
    double width = 0.0;
    bins(magnitude, per_unit, centre, count, width);
    h.abs_centre = centre;
    h.at_least.resize(count.size());
    double above = 0.0;
    for (std::size_t q = count.size(); q-- > 0;) {
        above += count[q];
        h.at_least[q] = 100.0 * above / static_cast<double>(image.size());
    }
    h.sigma = sigma;
    h.pixels = static_cast<double>(image.size());
    return h;
}

std::vector<DefectCount> defects(const std::vector<double>& image, double scale, double sigma) {
    std::vector<DefectCount> out;
    if (!(sigma > 0)) return out;
    const double mu = mean_of(image);
    for (const double times : {3.0, 5.0, 10.0}) out.push_back({times, times * sigma, 0});
    for (const double v : image) {
        const double deviation = std::fabs((v - mu) * scale);
        for (DefectCount& d : out) d.pixels += deviation > d.threshold ? 1 : 0;
    }
    return out;
}

std::vector<double> mean_image(const std::uint32_t* sums, int images, std::size_t pixels) {
    std::vector<double> out(pixels);
    const double L = images;
    for (std::size_t p = 0; p < pixels; ++p) out[p] = sums[p] / L;
    return out;
}

}  // namespace

std::vector<double> highpass(const std::vector<double>& image, int width, int height) {
    const std::vector<double> h = lowpass_kernel();
    const int taps = static_cast<int>(h.size()), border = taps / 2;
    const int w = width - 2 * border, hh = height - 2 * border;
    if (w < 1 || hh < 1) return {};
    // Rows first, over the whole height, then the columns of the result; each pass in bands
    // of rows, one per thread.
    const unsigned threads = std::max(
        1u, std::min(std::thread::hardware_concurrency(), static_cast<unsigned>(hh / 16 + 1)));
    auto in_bands = [threads](int rows, auto each) {
        std::vector<std::thread> pool;
        const int band = (rows + static_cast<int>(threads) - 1) / static_cast<int>(threads);
        for (unsigned t = 1; t < threads; ++t) {
            const int first = static_cast<int>(t) * band;
            if (first < rows) pool.emplace_back(each, first, std::min(rows, first + band));
        }
        each(0, std::min(rows, band));
        for (std::thread& t : pool) t.join();
    };
    std::vector<double> across(std::size_t(height) * w);
    in_bands(height, [&](int from, int to) {
        for (int m = from; m < to; ++m) {
            const double* row = image.data() + std::size_t(m) * width;
            double* out = across.data() + std::size_t(m) * w;
            for (int n = 0; n < w; ++n) {
                double s = 0.0;
                for (int k = 0; k < taps; ++k) s += h[k] * row[n + k];
                out[n] = s;
            }
        }
    });
    std::vector<double> result(std::size_t(hh) * w, 0.0);
    in_bands(hh, [&](int from, int to) {
        for (int m = from; m < to; ++m) {
            double* out = result.data() + std::size_t(m) * w;
            for (int k = 0; k < taps; ++k) {
                const double* in = across.data() + std::size_t(m + k) * w;
                const double weight = h[k];
                for (int n = 0; n < w; ++n) out[n] += weight * in[n];
            }
            const double* original = image.data() + std::size_t(m + border) * width + border;
            for (int n = 0; n < w; ++n) out[n] = original[n] - out[n];
        }
    });
    return result;
}

Spatial spatial_analysis(const std::uint32_t* dark_sums, int dark_images, double sigma2_dark,
                         const std::uint32_t* bright_sums, int bright_images, double sigma2_bright,
                         int width, int height) {
    Spatial s;
    const std::size_t pixels = std::size_t(width) * std::size_t(height);
    s.has_bright = bright_sums != nullptr;
    s.images_dark = dark_images;
    s.sigma2_stack_dark = sigma2_dark;
    s.images_bright = bright_images;
    s.sigma2_stack_bright = sigma2_bright;
    // The highpass where the image is larger than the filter; else the variances unfiltered.
    s.highpass = width > 2 * HIGHPASS_BORDER + 2 && height > 2 * HIGHPASS_BORDER + 2;
    s.columns = s.highpass ? width - 2 * HIGHPASS_BORDER : width;
    s.rows = s.highpass ? height - 2 * HIGHPASS_BORDER : height;
    const Gains gains = s.highpass ? highpass_gains() : Gains{};

    // Runs the jobs at once, each on a thread of its own.
    auto together = [](std::vector<std::function<void()>> jobs) {
        std::vector<std::thread> pool;
        for (std::size_t k = 1; k < jobs.size(); ++k) pool.emplace_back(jobs[k]);
        jobs[0]();
        for (std::thread& t : pool) t.join();
    };

    // 1. Each stack's mean image, its variances unfiltered and filtered.
    std::vector<double> dark, bright, dark_f, bright_f;
    auto one = [&](const std::uint32_t* sums, int images, double sigma2, std::vector<double>& mean,
                   std::vector<double>& filtered, SpatialVariances& unfiltered,
                   SpatialVariances& variance, double& mu) {
        mean = mean_image(sums, images, pixels);
        mu = mean_of(mean);
        unfiltered = variances(mean, width, height, sigma2 / images, Gains{});
        if (s.highpass) {
            filtered = highpass(mean, width, height);
            variance = variances(filtered, s.columns, s.rows, sigma2 / images, gains);
        } else {
            filtered = mean;
            variance = unfiltered;
        }
    };
    std::vector<std::function<void()>> first = {[&] {
        one(dark_sums, dark_images, sigma2_dark, dark, dark_f, s.dark_unfiltered, s.dark,
            s.mu_dark);
    }};
    if (s.has_bright) {
        first.push_back([&] {
            one(bright_sums, bright_images, sigma2_bright, bright, bright_f, s.bright_unfiltered,
                s.bright, s.mu_bright);
        });
    }
    together(first);

    // 2. Spectrograms, unfiltered; histograms and defects, filtered: all at once.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
    const double dsnu_dn = std::sqrt(std::max(0.0, s.dark.total.value_or(0.0)));
    std::vector<std::function<void()>> second = {
        [&] { s.dsnu_spectrogram = spectrogram(dark, width, height, 1.0, threads); },
        [&] {
            s.dsnu_histogram = histogram(dark_f, dark_images, 1.0, dsnu_dn);
            s.dark_defects = defects(dark_f, 1.0, dsnu_dn);
        }};
    const double signal = s.mu_bright - s.mu_dark;
    if (s.has_bright && signal > 0) {
        const double percent = 100.0 / signal;
        second.push_back([&, percent] {
            std::vector<double> response(pixels);
            for (std::size_t p = 0; p < pixels; ++p) response[p] = bright[p] - dark[p];
            s.prnu_spectrogram = spectrogram(response, width, height, percent, threads);
        });
        second.push_back([&, percent] {
            std::vector<double> response_f(dark_f.size());
            for (std::size_t p = 0; p < dark_f.size(); ++p) response_f[p] = bright_f[p] - dark_f[p];
            const double difference = s.bright.total.value_or(NAN) - s.dark.total.value_or(NAN);
            const double prnu = difference > 0 ? std::sqrt(difference) * percent : 0.0;
            s.prnu_histogram =
                histogram(response_f, std::min(dark_images, bright_images), percent, prnu);
            s.bright_defects = defects(response_f, percent, prnu);
        });
    }
    together(second);
    return s;
}

}  // namespace emva
