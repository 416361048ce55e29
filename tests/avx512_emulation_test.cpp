// The AVX-512 emulation that the kernel tests compile the 512-bit kernel
// against (support/avx512_emulation.hpp): where the CPU has AVX-512, each
// emulated intrinsic against the instruction itself; everywhere, the
// documented corners that the kernel tests cannot reach, and masked accesses
// that must not touch the bytes outside their mask.
//
// Each intrinsic is written once, in a table of rows expanded twice: before
// the emulation is included, where the names are the compiler's, and after
// it, where they are the emulation's macros.

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "convert.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Vector and mask operands, and memory to load from.
struct inputs {
    __m512i a, b, src;
    __mmask64 k, k2;
    alignas(64) unsigned char mem[128];
};

// What a row gives: a vector stored, or memory stored to, and a mask or count.
struct result {
    alignas(64) unsigned char v[128];
    std::uint64_t k;
};

// Stores land on a known pattern, so that a byte written that should not be shows.
result start()
{
    result r;
    for (unsigned i = 0; i < sizeof r.v; i++)
        r.v[i] = static_cast<unsigned char>(0xA5 ^ i);
    r.k = 0x5A5A5A5A5A5A5A5A;
    return r;
}

#define VECTOR_ROWS(X)                                                          \
    X(setzero_si512, _mm512_setzero_si512())                                    \
    X(set1_epi8, _mm512_set1_epi8(static_cast<char>(in.mem[0])))                \
    X(load_si512, _mm512_load_si512(in.mem))                                    \
    X(loadu_si512, _mm512_loadu_si512(in.mem + 1))                              \
    X(loadu_epi8, _mm512_loadu_epi8(in.mem + 3))                                \
    X(mask_loadu_epi8, _mm512_mask_loadu_epi8(in.src, in.k, in.mem + 5))        \
    X(maskz_loadu_epi8, _mm512_maskz_loadu_epi8(in.k, in.mem + 7))              \
    X(mask_mov_epi8, _mm512_mask_mov_epi8(in.src, in.k, in.a))                  \
    X(maskz_mov_epi8, _mm512_maskz_mov_epi8(in.k, in.a))                        \
    X(mask_blend_epi8, _mm512_mask_blend_epi8(in.k, in.a, in.b))                \
    X(movm_epi8, _mm512_movm_epi8(in.k))                                        \
    X(and_si512, _mm512_and_si512(in.a, in.b))                                  \
    X(or_si512, _mm512_or_si512(in.a, in.b))                                    \
    X(xor_si512, _mm512_xor_si512(in.a, in.b))                                  \
    X(andnot_si512, _mm512_andnot_si512(in.a, in.b))                            \
    X(shuffle_epi8, _mm512_shuffle_epi8(in.a, in.b))                            \
    X(mask_shuffle_epi8, _mm512_mask_shuffle_epi8(in.src, in.k, in.a, in.b))    \
    X(maskz_shuffle_epi8, _mm512_maskz_shuffle_epi8(in.k, in.a, in.b))          \
    X(mask_compress_epi8, _mm512_mask_compress_epi8(in.src, in.k, in.a))        \
    X(maskz_compress_epi8, _mm512_maskz_compress_epi8(in.k, in.a))

#define MASK_ROWS(X)                                                            \
    X(movepi8_mask, _mm512_movepi8_mask(in.a))                                  \
    X(cmpeq_epi8_mask, _mm512_cmpeq_epi8_mask(in.a, in.b))                      \
    X(mask_cmpeq_epi8_mask, _mm512_mask_cmpeq_epi8_mask(in.k, in.a, in.b))      \
    X(cmpneq_epi8_mask, _mm512_cmpneq_epi8_mask(in.a, in.b))                    \
    X(mask_cmpneq_epi8_mask, _mm512_mask_cmpneq_epi8_mask(in.k, in.a, in.b))    \
    X(cmplt_epu8_mask, _mm512_cmplt_epu8_mask(in.a, in.b))                      \
    X(cmple_epu8_mask, _mm512_cmple_epu8_mask(in.a, in.b))                      \
    X(test_epi8_mask, _mm512_test_epi8_mask(in.a, in.b))                        \
    X(mask_test_epi8_mask, _mm512_mask_test_epi8_mask(in.k, in.a, in.b))        \
    X(testn_epi8_mask, _mm512_testn_epi8_mask(in.a, in.b))                      \
    X(kand_mask64, _kand_mask64(in.k, in.k2))                                   \
    X(kandn_mask64, _kandn_mask64(in.k, in.k2))                                 \
    X(kor_mask64, _kor_mask64(in.k, in.k2))                                     \
    X(kxor_mask64, _kxor_mask64(in.k, in.k2))                                   \
    X(kxnor_mask64, _kxnor_mask64(in.k, in.k2))                                 \
    X(knot_mask64, _knot_mask64(in.k))                                          \
    X(kortestz_mask64_u8, _kortestz_mask64_u8(in.k, in.k2))                     \
    X(kortestc_mask64_u8, _kortestc_mask64_u8(in.k, in.k2))                     \
    X(ktestz_mask64_u8, _ktestz_mask64_u8(in.k, in.k2))                         \
    X(cvtmask64_u64, _cvtmask64_u64(in.k))                                      \
    X(cvtu64_mask64, _cvtu64_mask64(in.k))                                      \
    X(popcnt_u64, _mm_popcnt_u64(in.k))

#define STORE_ROWS(X)                                                           \
    X(store_si512, _mm512_store_si512(r.v, in.a))                               \
    X(storeu_si512, _mm512_storeu_si512(r.v + 1, in.a))                         \
    X(storeu_epi8, _mm512_storeu_epi8(r.v + 3, in.a))                           \
    X(mask_storeu_epi8, _mm512_mask_storeu_epi8(r.v + 5, in.k, in.a))           \
    X(mask_compressstoreu_epi8, _mm512_mask_compressstoreu_epi8(r.v + 7, in.k, in.a))

#define VECTOR_ROW(prefix, target, name, expr)                                  \
    target result prefix##name([[maybe_unused]] const inputs &in)               \
    {                                                                           \
        result r = start();                                                     \
        _mm512_storeu_si512(r.v, expr);                                         \
        return r;                                                               \
    }
#define MASK_ROW(prefix, target, name, expr)                                    \
    target result prefix##name(const inputs &in)                                \
    {                                                                           \
        result r = start();                                                     \
        r.k = static_cast<std::uint64_t>(expr);                                 \
        return r;                                                               \
    }
#define STORE_ROW(prefix, target, name, stmt)                                   \
    target result prefix##name(const inputs &in)                                \
    {                                                                           \
        result r = start();                                                     \
        stmt;                                                                   \
        return r;                                                               \
    }

// The instructions themselves, for CPUs that have them.
#define HW __attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt")))
#define REAL_VECTOR(name, expr) VECTOR_ROW(real_, HW, name, expr)
#define REAL_MASK(name, expr) MASK_ROW(real_, HW, name, expr)
#define REAL_STORE(name, stmt) STORE_ROW(real_, HW, name, stmt)
// GCC 12's andnot starts from an undefined register, which it then warns of.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
VECTOR_ROWS(REAL_VECTOR)
MASK_ROWS(REAL_MASK)
STORE_ROWS(REAL_STORE)
#pragma GCC diagnostic pop

}  // namespace

#include "avx512_emulation.hpp"

namespace {

#define EMULATED_VECTOR(name, expr) VECTOR_ROW(emulated_, , name, expr)
#define EMULATED_MASK(name, expr) MASK_ROW(emulated_, , name, expr)
#define EMULATED_STORE(name, stmt) STORE_ROW(emulated_, , name, stmt)
VECTOR_ROWS(EMULATED_VECTOR)
MASK_ROWS(EMULATED_MASK)
STORE_ROWS(EMULATED_STORE)

struct row {
    const char *name;
    result (*real)(const inputs &);
    result (*emulated)(const inputs &);
};
#define ROW(name, ...) {#name, real_##name, emulated_##name},
const row rows[] = {VECTOR_ROWS(ROW) MASK_ROWS(ROW) STORE_ROWS(ROW)};

__m512i vector_of(const unsigned char *b)
{
    __m512i v;
    std::memcpy(&v, b, 64);
    return v;
}

// Bytes that are often equal, or that differ in their top bit, or any byte;
// masks empty, full, sparse or any.
inputs random_inputs(std::mt19937_64 &rng)
{
    static const unsigned char few[] = {0x00, 0x01, 0x0A, 0x22, 0x7F, 0x80, 0x8F, 0xFF};
    auto bytes = [&](unsigned char *to, std::size_t n) {
        bool any = rng() % 2;
        for (std::size_t i = 0; i < n; i++)
            to[i] = static_cast<unsigned char>(any ? rng() : few[rng() % sizeof few]);
    };
    auto mask = [&] {
        switch (rng() % 4) {
        case 0: return __mmask64{0};
        case 1: return ~__mmask64{0};
        case 2: return __mmask64{rng() & rng() & rng()};
        default: return __mmask64{rng()};
        }
    };
    inputs in;
    unsigned char v[3][64];
    for (auto &b : v)
        bytes(b, 64);
    in.a = vector_of(v[0]);
    in.b = vector_of(v[1]);
    in.src = vector_of(v[2]);
    in.k = mask();
    in.k2 = rng() % 4 == 0 ? ~in.k : mask();
    bytes(in.mem, sizeof in.mem);
    return in;
}

TEST(avx512_emulation, matches_each_instruction)
{
    const engine *avx512 = find_engine("avx512");
    if (!avx512 || !runs_here(*avx512))
        GTEST_SKIP() << "avx512 emulation not compared with the instructions: this CPU lacks "
                     << (avx512 ? avx512->needs->text : "them");
    std::mt19937_64 rng(512);
    for (unsigned trial = 0; trial < 2000; trial++) {
        inputs in = random_inputs(rng);
        for (const auto &r : rows) {
            result want = r.real(in), got = r.emulated(in);
            ASSERT_EQ(std::memcmp(want.v, got.v, sizeof want.v), 0) << r.name << ", trial " << trial;
            ASSERT_EQ(want.k, got.k) << r.name << ", trial " << trial;
        }
    }
}

struct bytes64 {
    unsigned char b[64];
};

bytes64 bytes_of(__m512i v)
{
    bytes64 r;
    std::memcpy(r.b, &v, 64);
    return r;
}

bytes64 counting(unsigned from)
{
    bytes64 r;
    for (unsigned i = 0; i < 64; i++)
        r.b[i] = static_cast<unsigned char>(from + i);
    return r;
}

// What the kernel tests leave unexercised, for CPUs without the instructions.
TEST(avx512_emulation, documented_corners)
{
    const __m512i a = vector_of(counting(0).b), src = vector_of(counting(100).b);

    // The shuffle stays within each 16-byte lane, reads the low four bits of
    // an index and gives 0 for one with the top bit set.
    struct pick {
        unsigned at;
        unsigned char index, want;
    };
    const pick picks[] = {
        {0, 0x03, 3},   {17, 0x03, 19}, {33, 0x13, 35}, {62, 0x7F, 63},
        {50, 0x83, 0},  {63, 0xFF, 0},  {5, 0x80, 0},
    };
    bytes64 index{};
    for (const auto &p : picks)
        index.b[p.at] = p.index;
    bytes64 shuffled = bytes_of(_mm512_shuffle_epi8(a, vector_of(index.b)));
    for (const auto &p : picks)
        EXPECT_EQ(shuffled.b[p.at], p.want) << "byte " << p.at << " by index " << unsigned{p.index};
    __mmask64 only = (__mmask64{1} << 17) | (__mmask64{1} << 50);
    bytes64 masked = bytes_of(_mm512_mask_shuffle_epi8(src, only, a, vector_of(index.b)));
    EXPECT_EQ(masked.b[17], 19);
    EXPECT_EQ(masked.b[50], 0);
    EXPECT_EQ(masked.b[0], 100) << "unselected bytes keep src";

    // Compress packs the selected bytes in order; the rest is zero, or src's
    // bytes from where the packed ones end.
    __mmask64 some = (__mmask64{1} << 1) | (__mmask64{1} << 3) | (__mmask64{1} << 62);
    bytes64 zeroed = bytes_of(_mm512_maskz_compress_epi8(some, a));
    bytes64 merged = bytes_of(_mm512_mask_compress_epi8(src, some, a));
    const unsigned char packed[] = {1, 3, 62};
    for (unsigned i = 0; i < 64; i++) {
        EXPECT_EQ(zeroed.b[i], i < 3 ? packed[i] : 0) << "byte " << i;
        EXPECT_EQ(merged.b[i], i < 3 ? packed[i] : 100 + i) << "byte " << i;
    }

    // Operand order: a set bit of the blend takes b; andnot and kandn
    // invert their first operand.
    bytes64 blended = bytes_of(_mm512_mask_blend_epi8(1, a, src));
    EXPECT_EQ(blended.b[0], 100);
    EXPECT_EQ(blended.b[1], 1);
    bytes64 andnot = bytes_of(_mm512_andnot_si512(_mm512_set1_epi8(0x0F), _mm512_set1_epi8(0x3C)));
    EXPECT_EQ(andnot.b[0], 0x30);
    EXPECT_EQ(_kandn_mask64(0b1100, 0b1010), __mmask64{0b0010});

    // A masked compare sets only bits of its mask.
    EXPECT_EQ(_mm512_mask_cmpeq_epi8_mask(0b1010, a, a), __mmask64{0b1010});
    EXPECT_EQ(_mm512_mask_test_epi8_mask(0b0110, a, a), __mmask64{0b0110});

    EXPECT_EQ(_kortestz_mask64_u8(0, 0), 1);
    EXPECT_EQ(_kortestz_mask64_u8(0, 1u << 9), 0);
    EXPECT_EQ(_kortestc_mask64_u8(0xFFFFFFFF00000000, 0x00000000FFFFFFFF), 1);
    EXPECT_EQ(_kortestc_mask64_u8(~__mmask64{1}, 0), 0);
}

#if defined(__unix__) || defined(__APPLE__)
// Masked loads and stores at the end of a page with nothing mapped after it:
// touching a byte outside the mask would crash the test.
TEST(avx512_emulation, masked_access_stays_within_its_mask)
{
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    auto *end = static_cast<unsigned char *>(map) + page;
    ASSERT_EQ(mprotect(end, page, PROT_NONE), 0);
    for (unsigned i = 1; i <= 5; i++)
        end[-static_cast<int>(i)] = static_cast<unsigned char>(i);

    bytes64 loaded = bytes_of(_mm512_maskz_loadu_epi8(0b11011, end - 5));
    const unsigned char want[] = {5, 4, 0, 2, 1};
    for (unsigned i = 0; i < 64; i++)
        EXPECT_EQ(loaded.b[i], i < 5 ? want[i] : 0) << "byte " << i;

    const __m512i a = vector_of(counting(10).b);
    _mm512_mask_storeu_epi8(end - 3, 0b111, a);
    EXPECT_EQ(std::memcmp(end - 3, counting(10).b, 3), 0);
    _mm512_mask_compressstoreu_epi8(end - 2, (__mmask64{1} << 40) | (__mmask64{1} << 63), a);
    EXPECT_EQ(end[-2], 50);
    EXPECT_EQ(end[-1], 73);
    munmap(map, 2 * page);
}
#endif

}  // namespace
