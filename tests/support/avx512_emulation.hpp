// avx512_emulation: the AVX-512 intrinsics of the 512-bit kernel in plain
// C++, so that the kernel's own source can be compiled and compared on any
// x86-64 CPU, not only on those that run it. Force-included (-include) ahead
// of src/convert_avx512.cpp for the tests; each intrinsic becomes a macro
// naming an emulation that does, byte by byte, what Intel documents for it.
//
// The compiler's <immintrin.h> comes first, so that the kernel's own include
// of it changes nothing and __m512i, __m128i and __mmask64 stay the
// compiler's types: vector types of any width compile without the
// instructions, as values in memory. An intrinsic the kernel calls and this
// header lacks stays the compiler's, which refuses to inline it into code
// compiled without AVX-512: the build fails rather than the test crashing.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The kernel keeps its other instructions, carry-less multiplication and
// population count, which support/emulated_kernels.cpp asks the CPU for;
// BMI2's bit deposit and extract are emulated too.
#define AVX512_TARGET __attribute__((target("pclmul,popcnt")))

// Linked beside the real kernel and its counter, so renamed.
#define convert_avx512 convert_avx512_emulated
#define count_avx512 count_avx512_emulated
#define avx512_needs avx512_emulated_needs

namespace avx512_emulation {

constexpr unsigned BYTES = 64;

struct bytes {
    unsigned char b[BYTES];
};

inline bytes of(__m512i v)
{
    bytes r;
    std::memcpy(r.b, &v, BYTES);
    return r;
}

inline __m512i vector(const bytes &r)
{
    __m512i v;
    std::memcpy(&v, r.b, BYTES);
    return v;
}

inline bool bit(__mmask64 k, unsigned i) { return (k >> i) & 1; }

// A byte per selected bit from `a`, the others from `src`.
inline __m512i select(__m512i src, __mmask64 k, __m512i a)
{
    bytes s = of(src), x = of(a);
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            s.b[i] = x.b[i];
    return vector(s);
}

// The aligned forms fault on an address off a 64-byte boundary; so do these,
// or a kernel that would crash on the real CPU would pass here.
inline void require_aligned(const void *p)
{
    if (reinterpret_cast<std::uintptr_t>(p) % BYTES != 0)
        __builtin_trap();
}

// Loads and stores.

inline __m512i setzero_si512() { return vector(bytes{}); }

inline __m512i set1_epi8(char a)
{
    bytes r;
    std::memset(r.b, static_cast<unsigned char>(a), BYTES);
    return vector(r);
}

inline __m512i loadu_si512(const void *p)
{
    bytes r;
    std::memcpy(r.b, p, BYTES);
    return vector(r);
}

inline __m512i load_si512(const void *p)
{
    require_aligned(p);
    return loadu_si512(p);
}

inline void storeu_si512(void *p, __m512i a)
{
    bytes x = of(a);
    std::memcpy(p, x.b, BYTES);
}

inline void store_si512(void *p, __m512i a)
{
    require_aligned(p);
    storeu_si512(p, a);
}

// Masked loads read only the selected bytes, and masked stores write only
// them: the hardware suppresses faults on the others, which kernels rely on
// at the ends of buffers.
inline __m512i mask_loadu_epi8(__m512i src, __mmask64 k, const void *p)
{
    bytes r = of(src);
    const auto *from = static_cast<const unsigned char *>(p);
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            r.b[i] = from[i];
    return vector(r);
}

inline __m512i maskz_loadu_epi8(__mmask64 k, const void *p) { return mask_loadu_epi8(setzero_si512(), k, p); }

inline void mask_storeu_epi8(void *p, __mmask64 k, __m512i a)
{
    bytes x = of(a);
    auto *to = static_cast<unsigned char *>(p);
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            to[i] = x.b[i];
}

// Byte moves and blends.

inline __m512i mask_mov_epi8(__m512i src, __mmask64 k, __m512i a) { return select(src, k, a); }
inline __m512i maskz_mov_epi8(__mmask64 k, __m512i a) { return select(setzero_si512(), k, a); }
// Note the order: a selected bit takes the byte from b.
inline __m512i mask_blend_epi8(__mmask64 k, __m512i a, __m512i b) { return select(a, k, b); }

inline __m512i movm_epi8(__mmask64 k)
{
    bytes r;
    for (unsigned i = 0; i < BYTES; i++)
        r.b[i] = bit(k, i) ? 0xFF : 0x00;
    return vector(r);
}

inline __mmask64 movepi8_mask(__m512i a)
{
    bytes x = of(a);
    __mmask64 k = 0;
    for (unsigned i = 0; i < BYTES; i++)
        k |= static_cast<__mmask64>(x.b[i] >> 7) << i;
    return k;
}

// Bitwise operations on the whole register.

template <class Op>
inline __m512i bitwise(__m512i a, __m512i b, Op op)
{
    bytes x = of(a), y = of(b), r;
    for (unsigned i = 0; i < BYTES; i++)
        r.b[i] = static_cast<unsigned char>(op(x.b[i], y.b[i]));
    return vector(r);
}

inline __m512i and_si512(__m512i a, __m512i b)
{
    return bitwise(a, b, [](unsigned x, unsigned y) { return x & y; });
}
inline __m512i or_si512(__m512i a, __m512i b)
{
    return bitwise(a, b, [](unsigned x, unsigned y) { return x | y; });
}
inline __m512i xor_si512(__m512i a, __m512i b)
{
    return bitwise(a, b, [](unsigned x, unsigned y) { return x ^ y; });
}
// ~a & b, the operand that is inverted first, as the instruction has it.
inline __m512i andnot_si512(__m512i a, __m512i b)
{
    return bitwise(a, b, [](unsigned x, unsigned y) { return ~x & y; });
}

// Byte compares into masks. The masked forms give 0 where k is clear.

template <class Test>
inline __mmask64 compare(__mmask64 k, __m512i a, __m512i b, Test test)
{
    bytes x = of(a), y = of(b);
    __mmask64 r = 0;
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i) && test(x.b[i], y.b[i]))
            r |= __mmask64{1} << i;
    return r;
}

constexpr __mmask64 ALL = ~__mmask64{0};

inline __mmask64 mask_cmpeq_epi8_mask(__mmask64 k, __m512i a, __m512i b)
{
    return compare(k, a, b, [](unsigned char x, unsigned char y) { return x == y; });
}
inline __mmask64 cmpeq_epi8_mask(__m512i a, __m512i b) { return mask_cmpeq_epi8_mask(ALL, a, b); }
inline __mmask64 mask_cmpneq_epi8_mask(__mmask64 k, __m512i a, __m512i b)
{
    return compare(k, a, b, [](unsigned char x, unsigned char y) { return x != y; });
}
inline __mmask64 cmpneq_epi8_mask(__m512i a, __m512i b) { return mask_cmpneq_epi8_mask(ALL, a, b); }
// Unsigned order, which the epu8 forms compare in.
inline __mmask64 cmplt_epu8_mask(__m512i a, __m512i b)
{
    return compare(ALL, a, b, [](unsigned char x, unsigned char y) { return x < y; });
}
inline __mmask64 cmple_epu8_mask(__m512i a, __m512i b)
{
    return compare(ALL, a, b, [](unsigned char x, unsigned char y) { return x <= y; });
}
// A bit for each byte where a & b is not zero, or for testn, is zero.
inline __mmask64 mask_test_epi8_mask(__mmask64 k, __m512i a, __m512i b)
{
    return compare(k, a, b, [](unsigned char x, unsigned char y) { return (x & y) != 0; });
}
inline __mmask64 test_epi8_mask(__m512i a, __m512i b) { return mask_test_epi8_mask(ALL, a, b); }
inline __mmask64 testn_epi8_mask(__m512i a, __m512i b)
{
    return compare(ALL, a, b, [](unsigned char x, unsigned char y) { return (x & y) == 0; });
}

// The byte shuffle picks within each 16-byte lane of a, by the low four bits
// of the index byte in b; an index byte with its top bit set gives 0.
inline __m512i mask_shuffle_epi8(__m512i src, __mmask64 k, __m512i a, __m512i b)
{
    bytes s = of(src), x = of(a), y = of(b);
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            s.b[i] = (y.b[i] & 0x80) ? 0 : x.b[(i & ~15u) | (y.b[i] & 15u)];
    return vector(s);
}
inline __m512i shuffle_epi8(__m512i a, __m512i b) { return mask_shuffle_epi8(setzero_si512(), ALL, a, b); }
inline __m512i maskz_shuffle_epi8(__mmask64 k, __m512i a, __m512i b)
{
    return mask_shuffle_epi8(setzero_si512(), k, a, b);
}

// Byte compress (VBMI2): the selected bytes of a packed to the front, in
// order; the rest of the register from src (the upper bytes of src, not its
// first ones), or zero.
inline __m512i mask_compress_epi8(__m512i src, __mmask64 k, __m512i a)
{
    bytes r = of(src), x = of(a);
    unsigned m = 0;
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            r.b[m++] = x.b[i];
    return vector(r);
}
inline __m512i maskz_compress_epi8(__mmask64 k, __m512i a) { return mask_compress_epi8(setzero_si512(), k, a); }

// Byte expand (VBMI2): the bytes of a, from the first on, to the selected
// places in order; the other places from src.
inline __m512i mask_expand_epi8(__m512i src, __mmask64 k, __m512i a)
{
    bytes r = of(src), x = of(a);
    unsigned m = 0;
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            r.b[i] = x.b[m++];
    return vector(r);
}

// Bit deposit and extract (BMI2): the low bits of a to the places set in
// mask, in order; the bits of a at those places, packed to the low end.
inline unsigned long long pdep_u64(unsigned long long a, unsigned long long mask)
{
    unsigned long long r = 0;
    for (unsigned i = 0, m = 0; i < 64; i++)
        if ((mask >> i) & 1)
            r |= ((a >> m++) & 1) << i;
    return r;
}
inline unsigned long long pext_u64(unsigned long long a, unsigned long long mask)
{
    unsigned long long r = 0;
    for (unsigned i = 0, m = 0; i < 64; i++)
        if ((mask >> i) & 1)
            r |= ((a >> i) & 1) << m++;
    return r;
}

// Stores only the selected bytes, one after another: as many as k has bits.
inline void mask_compressstoreu_epi8(void *p, __mmask64 k, __m512i a)
{
    bytes x = of(a);
    auto *to = static_cast<unsigned char *>(p);
    for (unsigned i = 0; i < BYTES; i++)
        if (bit(k, i))
            *to++ = x.b[i];
}

// Mask registers. andn inverts its first operand, as andnot does.

inline __mmask64 kand_mask64(__mmask64 a, __mmask64 b) { return a & b; }
inline __mmask64 kandn_mask64(__mmask64 a, __mmask64 b) { return ~a & b; }
inline __mmask64 kor_mask64(__mmask64 a, __mmask64 b) { return a | b; }
inline __mmask64 kxor_mask64(__mmask64 a, __mmask64 b) { return a ^ b; }
inline __mmask64 kxnor_mask64(__mmask64 a, __mmask64 b) { return ~(a ^ b); }
inline __mmask64 knot_mask64(__mmask64 a) { return ~a; }
// 1 when a | b has no bit set (z), or every bit (c).
inline unsigned char kortestz_mask64_u8(__mmask64 a, __mmask64 b) { return (a | b) == 0; }
inline unsigned char kortestc_mask64_u8(__mmask64 a, __mmask64 b) { return (a | b) == ALL; }
// 1 when a & b has no bit set.
inline unsigned char ktestz_mask64_u8(__mmask64 a, __mmask64 b) { return (a & b) == 0; }
inline std::uint64_t cvtmask64_u64(__mmask64 a) { return a; }
inline __mmask64 cvtu64_mask64(std::uint64_t a) { return a; }

// Population count: the kernel's targets have it, but the emulation asks for
// no instruction of its own.
inline long long popcnt_u64(unsigned long long a) { return std::popcount(a); }

}  // namespace avx512_emulation

// What the real headers may have defined as macros (some do without
// optimisation) gives way to the emulation.
#undef _mm512_setzero_si512
#undef _mm512_set1_epi8
#undef _mm512_load_si512
#undef _mm512_loadu_si512
#undef _mm512_store_si512
#undef _mm512_storeu_si512
#undef _mm512_loadu_epi8
#undef _mm512_storeu_epi8
#undef _mm512_mask_loadu_epi8
#undef _mm512_maskz_loadu_epi8
#undef _mm512_mask_storeu_epi8
#undef _mm512_mask_mov_epi8
#undef _mm512_maskz_mov_epi8
#undef _mm512_mask_blend_epi8
#undef _mm512_movm_epi8
#undef _mm512_movepi8_mask
#undef _mm512_and_si512
#undef _mm512_or_si512
#undef _mm512_xor_si512
#undef _mm512_andnot_si512
#undef _mm512_cmpeq_epi8_mask
#undef _mm512_mask_cmpeq_epi8_mask
#undef _mm512_cmpneq_epi8_mask
#undef _mm512_mask_cmpneq_epi8_mask
#undef _mm512_cmplt_epu8_mask
#undef _mm512_cmple_epu8_mask
#undef _mm512_test_epi8_mask
#undef _mm512_mask_test_epi8_mask
#undef _mm512_testn_epi8_mask
#undef _mm512_shuffle_epi8
#undef _mm512_mask_shuffle_epi8
#undef _mm512_maskz_shuffle_epi8
#undef _mm512_mask_compress_epi8
#undef _mm512_maskz_compress_epi8
#undef _mm512_mask_compressstoreu_epi8
#undef _mm512_mask_expand_epi8
#undef _pdep_u64
#undef _pext_u64
#undef _kand_mask64
#undef _kandn_mask64
#undef _kor_mask64
#undef _kxor_mask64
#undef _kxnor_mask64
#undef _knot_mask64
#undef _kortestz_mask64_u8
#undef _kortestc_mask64_u8
#undef _ktestz_mask64_u8
#undef _cvtmask64_u64
#undef _cvtu64_mask64
#undef _mm_popcnt_u64

#define _mm512_setzero_si512 avx512_emulation::setzero_si512
#define _mm512_set1_epi8 avx512_emulation::set1_epi8
#define _mm512_load_si512 avx512_emulation::load_si512
#define _mm512_loadu_si512 avx512_emulation::loadu_si512
#define _mm512_store_si512 avx512_emulation::store_si512
#define _mm512_storeu_si512 avx512_emulation::storeu_si512
#define _mm512_loadu_epi8 avx512_emulation::loadu_si512
#define _mm512_storeu_epi8 avx512_emulation::storeu_si512
#define _mm512_mask_loadu_epi8 avx512_emulation::mask_loadu_epi8
#define _mm512_maskz_loadu_epi8 avx512_emulation::maskz_loadu_epi8
#define _mm512_mask_storeu_epi8 avx512_emulation::mask_storeu_epi8
#define _mm512_mask_mov_epi8 avx512_emulation::mask_mov_epi8
#define _mm512_maskz_mov_epi8 avx512_emulation::maskz_mov_epi8
#define _mm512_mask_blend_epi8 avx512_emulation::mask_blend_epi8
#define _mm512_movm_epi8 avx512_emulation::movm_epi8
#define _mm512_movepi8_mask avx512_emulation::movepi8_mask
#define _mm512_and_si512 avx512_emulation::and_si512
#define _mm512_or_si512 avx512_emulation::or_si512
#define _mm512_xor_si512 avx512_emulation::xor_si512
#define _mm512_andnot_si512 avx512_emulation::andnot_si512
#define _mm512_cmpeq_epi8_mask avx512_emulation::cmpeq_epi8_mask
#define _mm512_mask_cmpeq_epi8_mask avx512_emulation::mask_cmpeq_epi8_mask
#define _mm512_cmpneq_epi8_mask avx512_emulation::cmpneq_epi8_mask
#define _mm512_mask_cmpneq_epi8_mask avx512_emulation::mask_cmpneq_epi8_mask
#define _mm512_cmplt_epu8_mask avx512_emulation::cmplt_epu8_mask
#define _mm512_cmple_epu8_mask avx512_emulation::cmple_epu8_mask
#define _mm512_test_epi8_mask avx512_emulation::test_epi8_mask
#define _mm512_mask_test_epi8_mask avx512_emulation::mask_test_epi8_mask
#define _mm512_testn_epi8_mask avx512_emulation::testn_epi8_mask
#define _mm512_shuffle_epi8 avx512_emulation::shuffle_epi8
#define _mm512_mask_shuffle_epi8 avx512_emulation::mask_shuffle_epi8
#define _mm512_maskz_shuffle_epi8 avx512_emulation::maskz_shuffle_epi8
#define _mm512_mask_compress_epi8 avx512_emulation::mask_compress_epi8
#define _mm512_maskz_compress_epi8 avx512_emulation::maskz_compress_epi8
#define _mm512_mask_compressstoreu_epi8 avx512_emulation::mask_compressstoreu_epi8
#define _mm512_mask_expand_epi8 avx512_emulation::mask_expand_epi8
#define _pdep_u64 avx512_emulation::pdep_u64
#define _pext_u64 avx512_emulation::pext_u64
#define _kand_mask64 avx512_emulation::kand_mask64
#define _kandn_mask64 avx512_emulation::kandn_mask64
#define _kor_mask64 avx512_emulation::kor_mask64
#define _kxor_mask64 avx512_emulation::kxor_mask64
#define _kxnor_mask64 avx512_emulation::kxnor_mask64
#define _knot_mask64 avx512_emulation::knot_mask64
#define _kortestz_mask64_u8 avx512_emulation::kortestz_mask64_u8
#define _kortestc_mask64_u8 avx512_emulation::kortestc_mask64_u8
#define _ktestz_mask64_u8 avx512_emulation::ktestz_mask64_u8
#define _cvtmask64_u64 avx512_emulation::cvtmask64_u64
#define _cvtu64_mask64 avx512_emulation::cvtu64_mask64
#define _mm_popcnt_u64 avx512_emulation::popcnt_u64
