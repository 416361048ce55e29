#include "emulated_kernels.hpp"

#if PLOXA_AVX512_EMULATED
#include <cpuid.h>

// src/convert_avx512.cpp under the names that avx512_emulation.hpp gives it.
kernel_signature convert_avx512_emulated;
count_signature count_avx512_emulated;

namespace {

// The emulation keeps the kernel's carry-less multiplication and population
// count, which only the oldest x86-64 CPUs lack.
const cpu_needs emulation_needs{bit_PCLMUL | bit_POPCNT, 0, 0, 0, "PCLMUL and POPCNT"};
const engine emulated_avx512 = {"avx512_emulated", convert_avx512_emulated, count_avx512_emulated, &emulation_needs};

}  // namespace
#endif

std::vector<const engine *> emulated_kernels()
{
#if PLOXA_AVX512_EMULATED
    if (runs_here(emulated_avx512))
        return {&emulated_avx512};
#endif
    return {};
}
