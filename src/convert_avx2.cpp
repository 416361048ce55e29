// convert_avx2: the fast path with AVX2 and carry-less multiplication, for
// CPUs that report both. Only these functions are compiled for them, so the
// rest of the program runs anywhere.

#include "convert_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#define AVX2_TARGET __attribute__((target("avx2,pclmul,popcnt")))

namespace {

// Parity of the set bits up to and including each bit, in one multiplication.
AVX2_TARGET inline std::uint64_t prefix_xor_clmul(std::uint64_t x)
{
    __m128i all = _mm_set1_epi8(-1);
    __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), all, 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// 32 bits of a mask as 32 bytes, 0xFF where the bit is set.
AVX2_TARGET inline __m256i expand(std::uint32_t mask)
{
    const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                            2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    __m256i m = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)), spread);
    return _mm256_cmpeq_epi8(_mm256_and_si256(m, bit), bit);
}

AVX2_TARGET inline std::uint64_t bits_of(__m256i low, __m256i high)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// Writes the bytes of v whose bits are set in keep (16 bits) to dst; returns the count.
AVX2_TARGET inline unsigned char *pack16(unsigned char *dst, __m128i v, unsigned keep)
{
    unsigned low = keep & 0xFF, high = keep >> 8;
    __m128i order = _mm_set_epi64x(static_cast<long long>(pack_high[high]),
                                   static_cast<long long>(pack_low[low]));
    __m128i packed = _mm_shuffle_epi8(v, order);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), packed);
    dst += __builtin_popcount(low);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_unpackhi_epi64(packed, packed));
    return dst + __builtin_popcount(high);
}

AVX2_TARGET inline unsigned char *pack32(unsigned char *dst, __m256i v, std::uint32_t keep)
{
    dst = pack16(dst, _mm256_castsi256_si128(v), keep & 0xFFFF);
    return pack16(dst, _mm256_extracti128_si256(v, 1), keep >> 16);
}

// One pass over the chunks. With one_break_byte, CR and LF inside quotes
// become the same byte, which saves a blend; drops_breaks is for replacements
// of nothing. Fixed at compile time to spare registers in the loop.
template <bool one_break_byte, bool drops_breaks>
AVX2_TARGET std::size_t convert_chunks(const unsigned char *in, std::size_t n, unsigned char *out,
                                       std::size_t *written, scan_bits *bits, const kernel_settings *ks)
{
    const __m256i quote_v = _mm256_set1_epi8('"');
    const __m256i comma_v = _mm256_set1_epi8(',');
    const __m256i cr_v = _mm256_set1_epi8('\r');
    const __m256i lf_v = _mm256_set1_epi8('\n');
    const __m256i delim_v = _mm256_set1_epi8(static_cast<char>(ks->delim));
    const __m256i cr_to = _mm256_set1_epi8(static_cast<char>(ks->cr_byte));
    const __m256i lf_to = _mm256_set1_epi8(static_cast<char>(ks->lf_byte));
    const std::uint64_t keep_cr = ks->keep_cr, keep_lf = ks->keep_lf;
    // Kept in registers: the stores below could alias *bits.
    std::uint64_t odd = bits->odd, last_quote = bits->last_quote;
    unsigned char *dst = out;
    std::size_t done = 0;
    // Which of the last eight chunks dropped bytes. Where drops are common,
    // every chunk is packed, since a branch on each chunk would mispredict.
    unsigned recent_drops = 0;
    for (; n - done >= CHUNK; done += CHUNK) {
        __m256i v[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + done)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + done + 32))};
        __m256i delim = _mm256_or_si256(_mm256_cmpeq_epi8(v[0], delim_v), _mm256_cmpeq_epi8(v[1], delim_v));
        if (!_mm256_testz_si256(delim, delim))
            break;
        std::uint64_t quote = bits_of(_mm256_cmpeq_epi8(v[0], quote_v), _mm256_cmpeq_epi8(v[1], quote_v));
        __m256i cr[2] = {_mm256_cmpeq_epi8(v[0], cr_v), _mm256_cmpeq_epi8(v[1], cr_v)};
        __m256i lf[2] = {_mm256_cmpeq_epi8(v[0], lf_v), _mm256_cmpeq_epi8(v[1], lf_v)};
        if ((quote | odd) == 0) {
            // Wholly outside quotes: only commas change.
            for (unsigned j = 0; j < 2; j++) {
                __m256i w = _mm256_blendv_epi8(v[j], delim_v, _mm256_cmpeq_epi8(v[j], comma_v));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32 * j), w);
            }
            dst += CHUNK;
            last_quote = 0;
            recent_drops <<= 1;
            continue;
        }
        quote_plan plan = plan_quotes(quote, prefix_xor_clmul(quote), odd, last_quote);
        std::uint64_t before = plan.before;
        std::uint64_t drop = plan.dropped;
        if (drops_breaks) {
            drop |= bits_of(cr[0], cr[1]) & before & ~keep_cr;
            drop |= bits_of(lf[0], lf[1]) & before & ~keep_lf;
        }

        for (unsigned j = 0; j < 2; j++) {
            __m256i inside = expand(static_cast<std::uint32_t>(before >> (32 * j)));
            __m256i w = _mm256_blendv_epi8(v[j], delim_v, _mm256_andnot_si256(inside, _mm256_cmpeq_epi8(v[j], comma_v)));
            if (one_break_byte) {
                w = _mm256_blendv_epi8(w, cr_to, _mm256_and_si256(inside, _mm256_or_si256(cr[j], lf[j])));
            } else {
                w = _mm256_blendv_epi8(w, cr_to, _mm256_and_si256(inside, cr[j]));
                w = _mm256_blendv_epi8(w, lf_to, _mm256_and_si256(inside, lf[j]));
            }
            v[j] = w;
        }
        unsigned last8 = recent_drops & 0xFF;
        bool dense = (last8 & (last8 - 1)) != 0;   // two or more
        recent_drops = recent_drops << 1 | (drop != 0);
        if (!dense && drop == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), v[0]);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32), v[1]);
            dst += CHUNK;
        } else {
            dst = pack32(dst, v[0], static_cast<std::uint32_t>(~drop));
            dst = pack32(dst, v[1], static_cast<std::uint32_t>(~drop >> 32));
        }
    }
    bits->odd = odd;
    bits->last_quote = last_quote;
    *written = static_cast<std::size_t>(dst - out);
    return done;
}

}  // namespace

bool cpu_runs_avx2()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
           __builtin_cpu_supports("popcnt");
}

AVX2_TARGET
std::size_t convert_avx2(const unsigned char *in, std::size_t n, unsigned char *out,
                         std::size_t *written, scan_bits *bits, const kernel_settings *ks)
{
    bool drops = (ks->keep_cr & ks->keep_lf) != ~std::uint64_t{0};
    if (ks->cr_byte == ks->lf_byte)
        return drops ? convert_chunks<true, true>(in, n, out, written, bits, ks)
                     : convert_chunks<true, false>(in, n, out, written, bits, ks);
    return drops ? convert_chunks<false, true>(in, n, out, written, bits, ks)
                 : convert_chunks<false, false>(in, n, out, written, bits, ks);
}

#endif
