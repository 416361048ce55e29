// engines: the table of engines. Adding one means its kernel file, a row
// here (with its kernel's and its counter's names in the declarations above
// the rows) and a line in cmake/engines.cmake.

#include "engines.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// The kernels, each in a file of its own.
#if defined(__x86_64__)
kernel_signature convert_sse2, convert_avx2, convert_avx512;
count_signature count_sse2, count_avx2, count_avx512;
#endif
#if defined(PLOXA_NEON_KERNEL)
kernel_signature convert_neon;
count_signature count_neon;
#endif

namespace {

#if defined(__x86_64__)
// XCR0: the register state the OS saves on a task switch.
constexpr unsigned SAVES_SSE = 0x2, SAVES_AVX = 0x4, SAVES_OPMASK = 0x20, SAVES_ZMM_HI256 = 0x40,
                   SAVES_HI16_ZMM = 0x80;
#endif

constexpr engine table[] = {
#if defined(__x86_64__)
    {"avx512", convert_avx512, count_avx512,
     {bit_PCLMUL | bit_POPCNT, bit_AVX512F | bit_AVX512BW, bit_AVX512VBMI2,
      SAVES_SSE | SAVES_AVX | SAVES_OPMASK | SAVES_ZMM_HI256 | SAVES_HI16_ZMM},
     "AVX-512 (F, BW and VBMI2), PCLMUL and POPCNT, with their registers saved by the OS"},
    {"avx2", convert_avx2, count_avx2, {bit_PCLMUL | bit_AVX, bit_AVX2, 0, SAVES_SSE | SAVES_AVX},
     "AVX2 and PCLMUL, with their registers saved by the OS"},
    // Part of every x86-64 CPU.
    {"sse2", convert_sse2, count_sse2, {}, ""},
#endif
#if defined(PLOXA_NEON_KERNEL)
    // Advanced SIMD is part of every aarch64 CPU.
    {"neon", convert_neon, count_neon, {}, ""},
#endif
    {"bytewise", nullptr, nullptr, {}, ""},
};

constexpr const engine *lookup(std::string_view name)
{
    for (const engine &e : table)
        if (name == e.name)
            return &e;
    return nullptr;
}

#if defined(PLOXA_ENGINE)
static_assert(lookup(PLOXA_ENGINE), "PLOXA_ENGINE names no engine of this CPU family");
#endif

#if defined(__x86_64__)
bool cpu_gives(const cpu_needs &needs)
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & needs.leaf1_ecx) != needs.leaf1_ecx)
        return false;
    if (needs.os_saves) {
        if (!(c & bit_OSXSAVE))
            return false;
        unsigned xcr0_low, xcr0_high;
        __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
        if ((xcr0_low & needs.os_saves) != needs.os_saves)
            return false;
    }
    if (needs.leaf7_ebx || needs.leaf7_ecx) {
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
            return false;
        if ((b & needs.leaf7_ebx) != needs.leaf7_ebx || (c & needs.leaf7_ecx) != needs.leaf7_ecx)
            return false;
    }
    return true;
}
#endif

}  // namespace

std::span<const engine> all_engines()
{
    return table;
}

bool runs_here(const engine &e)
{
#if defined(__x86_64__)
    return cpu_gives(e.needs);
#else
    (void)e;
    return true;
#endif
}

const engine *find_engine(std::string_view name)
{
    return lookup(name);
}

// The byte path, the last row, runs everywhere: the search always ends.
const engine &default_engine()
{
#if defined(PLOXA_ENGINE)
    return *lookup(PLOXA_ENGINE);
#else
    const engine *e = table;
    while (!runs_here(*e))
        e++;
    return *e;
#endif
}
