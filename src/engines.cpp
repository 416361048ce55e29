// engines: the table of engines. Adding one means its kernel file (with the
// kernel, its counter and what it needs of the CPU), a row here (with those
// three names in the declarations above the rows) and a line in
// cmake/engines.cmake.

#include "engines.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

// The kernels, each in a file of its own.
#if defined(__x86_64__)
kernel_signature convert_sse2, convert_avx2, convert_avx512;
count_signature count_sse2, count_avx2, count_avx512;
extern const cpu_needs avx2_needs, avx512_needs;
#endif
#if defined(PLOXA_NEON_KERNEL)
kernel_signature convert_neon;
count_signature count_neon;
#endif

namespace {

// Part of every CPU of its family.
constexpr cpu_needs nothing{};

constexpr engine table[] = {
#if defined(__x86_64__)
    {"avx512", convert_avx512, count_avx512, &avx512_needs},
    {"avx2", convert_avx2, count_avx2, &avx2_needs},
    {"sse2", convert_sse2, count_sse2, &nothing},
#endif
#if defined(PLOXA_NEON_KERNEL)
    // Advanced SIMD is part of every aarch64 CPU.
    {"neon", convert_neon, count_neon, &nothing},
#endif
    {"bytewise", nullptr, nullptr, &nothing},
};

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
    return cpu_gives(*e.needs);
#else
    (void)e;
    return true;
#endif
}

const engine *find_engine(std::string_view name)
{
    for (const engine &e : table)
        if (name == e.name)
            return &e;
    return nullptr;
}

// The byte path, the last row, runs everywhere: the search always ends.
const engine &default_engine()
{
    const engine *e = table;
    while (!runs_here(*e))
        e++;
    return *e;
}
