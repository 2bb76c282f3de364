// Hot whole-plane loops are built twice where the platform can choose at load time: for
// AVX2 and for the baseline instruction set. Results are identical either way; only the
// vector width differs. GCC only: clang's multiversioning needs the attribute on every
// declaration.
#pragma once

#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__)
#define CAMAVG_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CAMAVG_VECTOR_CLONES
#endif
