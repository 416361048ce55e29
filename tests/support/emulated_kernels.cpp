#include "emulated_kernels.hpp"

#if PLOXA_AVX512_EMULATED
#include <cpuid.h>

// src/convert_avx512.cpp under the name that avx512_emulation.hpp gives it.
std::size_t convert_avx512_emulated(const unsigned char *in, std::size_t n, unsigned char *out,
                                    std::size_t *written, scan_bits *bits, const kernel_settings *ks);

// The emulation keeps the kernel's carry-less multiplication and population
// count, which only the oldest x86-64 CPUs lack.
static bool cpu_runs_emulated_avx512()
{
    unsigned a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) && (c & bit_POPCNT);
}
#endif

std::vector<named_kernel> emulated_kernels()
{
#if PLOXA_AVX512_EMULATED
    if (cpu_runs_emulated_avx512())
        return {{"avx512_emulated", convert_avx512_emulated}};
#endif
    return {};
}
