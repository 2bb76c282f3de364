// Hot whole-plane loops are built twice where the platform allows: for AVX2 and for the
// baseline instruction set, the variant chosen at run time from what the processor has.
// Results are identical either way; only the vector width differs. Each variant can be
// pinned, so that the tests run both on one machine.
#pragma once

enum class KernelVariant { baseline, avx2 };

// The variant the kernels run now: AVX2 where the processor has it, unless pinned.
KernelVariant kernel_variant();

// Pins every kernel to `variant`; false, and nothing changed, where the processor lacks it.
bool pin_kernel_variant(KernelVariant variant);
// Back to the processor's best.
void unpin_kernel_variant();

const char* kernel_variant_name(KernelVariant variant);

#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#define CAMAVG_KERNEL_VARIANTS 1
// Defines `ret name params` from the body that follows the macro, built once for AVX2 and
// once for the baseline; `args` passes the parameters on, e.g.
//   CAMAVG_VARIANT_KERNEL(void, add, (int* a, int n), (a, n)) { for (...) ...; }
#define CAMAVG_VARIANT_KERNEL(ret, name, params, args)                                            \
    [[gnu::always_inline]] inline ret name##_body params;                                         \
    __attribute__((target("avx2"))) ret name##_avx2 params {                                      \
        return name##_body args;                                                                  \
    }                                                                                             \
    [[gnu::noinline]] ret name##_baseline params {                                                \
        return name##_body args;                                                                  \
    }                                                                                             \
    ret name params {                                                                             \
        return kernel_variant() == KernelVariant::avx2 ? name##_avx2 args : name##_baseline args; \
    }                                                                                             \
    [[gnu::always_inline]] inline ret name##_body params
#else
#define CAMAVG_VARIANT_KERNEL(ret, name, params, args) ret name params
#endif
