#include "kernel_variants.h"

#include <atomic>

namespace {

bool processor_has_avx2() {
#ifdef CAMAVG_KERNEL_VARIANTS
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

// -1: not pinned.
std::atomic<int> pinned{-1};

}  // namespace

KernelVariant kernel_variant() {
    const int p = pinned.load(std::memory_order_relaxed);
    if (p >= 0) return static_cast<KernelVariant>(p);
    return processor_has_avx2() ? KernelVariant::avx2 : KernelVariant::baseline;
}

bool pin_kernel_variant(KernelVariant variant) {
    if (variant == KernelVariant::avx2 && !processor_has_avx2()) return false;
    pinned.store(static_cast<int>(variant), std::memory_order_relaxed);
    return true;
}

void unpin_kernel_variant() {
    pinned.store(-1, std::memory_order_relaxed);
}

const char* kernel_variant_name(KernelVariant variant) {
    return variant == KernelVariant::avx2 ? "avx2" : "baseline";
}
