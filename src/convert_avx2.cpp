// convert_avx2: the fast path with AVX2, for CPUs that report it. Only these
// functions are compiled for AVX2, so the rest of the program runs anywhere.

#include "convert_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>

namespace {

// For each 8-bit mask of bytes to keep, the shuffle that packs them to the front.
constexpr std::array<std::uint64_t, 256> make_packers()
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned keep = 0; keep < 256; keep++) {
        unsigned slot = 0;
        for (unsigned b = 0; b < 8; b++)
            if (keep & (1u << b))
                t[keep] |= std::uint64_t{b} << (8 * slot++);
    }
    return t;
}
constexpr std::array<std::uint64_t, 256> packers = make_packers();

__attribute__((target("avx2"))) inline __m256i expand(std::uint64_t mask, unsigned shift)
{
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    __m256i m = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(mask >> shift)));
    m = _mm256_and_si256(_mm256_shuffle_epi8(m, spread), bit);
    return _mm256_cmpeq_epi8(m, bit);
}

__attribute__((target("avx2"))) inline std::uint64_t bits_of(__m256i eq, unsigned shift)
{
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(eq))) << shift;
}

// Writes the kept bytes of the 64 at src to dst, 8 at a time; returns the count.
__attribute__((target("avx2"))) inline std::size_t pack_chunk(unsigned char *dst, const unsigned char *src,
                                                              std::uint64_t keep)
{
    unsigned char *start = dst;
    for (unsigned g = 0; g < 8; g++) {
        unsigned k = static_cast<unsigned>(keep >> (8 * g)) & 0xFF;
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(src + 8 * g));
        __m128i order = _mm_cvtsi64_si128(static_cast<long long>(packers[k]));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_shuffle_epi8(bytes, order));
        dst += __builtin_popcount(k);
    }
    return static_cast<std::size_t>(dst - start);
}

}  // namespace

__attribute__((target("avx2")))
std::size_t convert_avx2(const unsigned char *in, std::size_t n, unsigned char *out,
                         std::size_t *written, scan_bits *bits, const kernel_settings *ks)
{
    const __m256i quote_v = _mm256_set1_epi8('"');
    const __m256i comma_v = _mm256_set1_epi8(',');
    const __m256i cr_v = _mm256_set1_epi8('\r');
    const __m256i lf_v = _mm256_set1_epi8('\n');
    const __m256i delim_v = _mm256_set1_epi8(static_cast<char>(ks->delim));
    const __m256i cr_to = _mm256_set1_epi8(static_cast<char>(ks->cr_byte));
    const __m256i lf_to = _mm256_set1_epi8(static_cast<char>(ks->lf_byte));
    unsigned char *dst = out;
    std::size_t done = 0;
    alignas(32) unsigned char staged[CHUNK];
    for (; n - done >= CHUNK; done += CHUNK) {
        __m256i v[2];
        std::uint64_t quote = 0, comma = 0, cr = 0, lf = 0, delim = 0;
        for (unsigned j = 0; j < 2; j++) {
            v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + done + 32 * j));
            quote |= bits_of(_mm256_cmpeq_epi8(v[j], quote_v), 32 * j);
            comma |= bits_of(_mm256_cmpeq_epi8(v[j], comma_v), 32 * j);
            cr |= bits_of(_mm256_cmpeq_epi8(v[j], cr_v), 32 * j);
            lf |= bits_of(_mm256_cmpeq_epi8(v[j], lf_v), 32 * j);
            delim |= bits_of(_mm256_cmpeq_epi8(v[j], delim_v), 32 * j);
        }
        if (delim)
            break;
        chunk_plan p = plan_chunk(quote, comma, cr, lf, bits, ks);
        unsigned char *to = p.drop ? staged : dst;
        for (unsigned j = 0; j < 2; j++) {
            __m256i w = v[j];
            if (p.to_delim)
                w = _mm256_blendv_epi8(w, delim_v, expand(p.to_delim, 32 * j));
            if (p.to_cr)
                w = _mm256_blendv_epi8(w, cr_to, expand(p.to_cr, 32 * j));
            if (p.to_lf)
                w = _mm256_blendv_epi8(w, lf_to, expand(p.to_lf, 32 * j));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(to + 32 * j), w);
        }
        dst += p.drop ? pack_chunk(dst, staged, ~p.drop) : CHUNK;
    }
    *written = static_cast<std::size_t>(dst - out);
    return done;
}

#endif
