// Linked into the test programs that run a second time with the baseline kernels: with
// CAMAVG_TEST_KERNEL_VARIANT=baseline in the environment every kernel is pinned to its
// baseline variant before any test runs, so that both variants are tested on one machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kernel_variants.h"

namespace {

[[maybe_unused]] const bool pinned = [] {
    const char* name = std::getenv("CAMAVG_TEST_KERNEL_VARIANT");
    if (name == nullptr) return false;
    for (const KernelVariant v : {KernelVariant::baseline, KernelVariant::avx2}) {
        if (std::strcmp(name, kernel_variant_name(v)) != 0) continue;
        if (pin_kernel_variant(v)) return true;
        std::fprintf(stderr, "this processor lacks the %s kernels\n", name);
        std::exit(1);
    }
    std::fprintf(stderr, "CAMAVG_TEST_KERNEL_VARIANT: no kernel variant '%s'\n", name);
    std::exit(1);
}();

}  // namespace
