// convert_avx2: the fast path with AVX2 and carry-less multiplication, for
// CPUs that have both (engines.cpp asks). Only these functions are compiled
// for them, so the rest of the program runs anywhere.

#include "convert_kernels.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>

#define AVX2_TARGET __attribute__((target("avx2,pclmul,popcnt")))
// What AVX2_TARGET asks of the CPU and its OS.
extern const cpu_needs avx2_needs{bit_AVX | bit_PCLMUL | bit_POPCNT, bit_AVX2, 0, SAVES_SSE | SAVES_AVX,
                                  "AVX2, PCLMUL and POPCNT, with their registers saved by the OS"};

namespace {

// Bytes for a byte shuffle on each byte's low four bits, which tell CR and LF
// apart, the same in both lanes. PSHUFB gives 0 for a byte with its top bit
// set.
AVX2_TARGET inline __m256i by_low_nibble(unsigned char fill, unsigned char at_lf, unsigned char at_cr)
{
    alignas(16) unsigned char t[16];
    for (unsigned char &b : t)
        b = fill;
    t['\n' & 0xF] = at_lf;
    t['\r' & 0xF] = at_cr;
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t)));
}

// 0xFF for each byte of v that equals the byte `look` holds for its low four
// bits. 0xFF in `look` matches nothing below 0x80, and 0 nothing above.
AVX2_TARGET inline __m256i matches(__m256i v, __m256i look)
{
    return _mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(look, v));
}

AVX2_TARGET inline std::uint64_t bits_of(__m256i low, __m256i high)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The bits set in each 8-bit mask, as a word: added to a pointer in one
// instruction, where a population count would take two or three.
constexpr std::array<std::uint64_t, 256> make_kept_counts()
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned keep = 0; keep < 256; keep++)
        for (unsigned b = 0; b < 8; b++)
            t[keep] += (keep >> b) & 1;
    return t;
}
constexpr std::array<std::uint64_t, 256> kept_count = make_kept_counts();

// Writes the bytes of v whose bits are set in keep (32 bits) to dst, 8-byte
// group by group; returns the end. Writes up to 8 bytes past it.
AVX2_TARGET inline unsigned char *pack32(unsigned char *dst, __m256i v, std::uint32_t keep)
{
    unsigned k0 = keep & 0xFF, k1 = (keep >> 8) & 0xFF, k2 = (keep >> 16) & 0xFF, k3 = keep >> 24;
    __m128i order_low = _mm_set_epi64x(static_cast<long long>(pack_high[k1]), static_cast<long long>(pack_low[k0]));
    __m128i order_high = _mm_set_epi64x(static_cast<long long>(pack_high[k3]), static_cast<long long>(pack_low[k2]));
    __m128i low = _mm_shuffle_epi8(_mm256_castsi256_si128(v), order_low);
    __m128i high = _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), order_high);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), low);
    dst += kept_count[k0];
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst), _mm_castsi128_ps(low));
    dst += kept_count[k1];
    _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), high);
    dst += kept_count[k2];
    _mm_storeh_pi(reinterpret_cast<__m64 *>(dst), _mm_castsi128_ps(high));
    return dst + kept_count[k3];
}

}  // namespace

// The bytes in [from, to) equal to `byte`: a compare and a subtraction into
// byte counters per 32 bytes, summed before they can overflow; the last bytes
// from a load that ends at `to`, without those counted already.
AVX2_TARGET std::uint64_t count_avx2(const unsigned char *from, const unsigned char *to, unsigned char byte)
{
    const __m256i lf = _mm256_set1_epi8(static_cast<char>(byte));
    std::size_t n = static_cast<std::size_t>(to - from);
    if (n < 32) {
        std::uint64_t total = 0;
        for (; from != to; from++)
            total += *from == byte;
        return total;
    }
    std::uint64_t total = 0;
    const unsigned char *whole_end = from + (n - n % 32);
    while (from != whole_end) {
        // 255 rounds at most, so that no byte counter overflows; two loads a
        // round where there are two.
        std::size_t rounds = std::min<std::size_t>(static_cast<std::size_t>(whole_end - from) / 32, 255);
        __m256i counts = _mm256_setzero_si256(), more = _mm256_setzero_si256();
        const unsigned char *stop = from + 32 * rounds;
        for (; stop - from >= 64; from += 64) {
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)), lf));
            more = _mm256_sub_epi8(more, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(from + 32)), lf));
        }
        if (from != stop) {
            counts = _mm256_sub_epi8(counts, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(from)), lf));
            from += 32;
        }
        __m256i sums = _mm256_add_epi64(_mm256_sad_epu8(counts, _mm256_setzero_si256()),
                                        _mm256_sad_epu8(more, _mm256_setzero_si256()));
        __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
        total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(pair)) +
                 static_cast<std::uint64_t>(_mm_extract_epi64(pair, 1));
    }
    if (std::size_t rest = n % 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(to - 32));
        std::uint32_t found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
        total += static_cast<std::uint64_t>(__builtin_popcount(found >> (32 - rest)));
    }
    return total;
}

namespace {

AVX2_TARGET std::uint64_t count_line_feeds(const unsigned char *from, const unsigned char *to)
{
    return count_avx2(from, to, '\n');
}

// One pass over the chunks. Three paths: chunks wholly outside quotes without
// a quote (only separators change); chunks inside quotes without one, from the
// QUOTE_FREE_RUN-th in a row on (only line breaks change); and all others,
// which are packed, since they may drop bytes. There is no branch on whether
// one drops any: in text the quote-free ones among them drop none and nearly
// all others some, so it would be mispredicted as often as the other.
// drops_breaks is for replacements of nothing, strict for strict checking,
// lf_ends for LF record ends and escapes for escaping, which takes every
// chunk with a byte to escape down the last path; fixed at compile time to
// spare registers and work in the loop.
template <bool drops_breaks, bool strict, bool lf_ends, bool escapes>
AVX2_TARGET kernel_result convert_chunks(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                                         const kernel_settings *ks)
{
    const __m256i quote_v = _mm256_set1_epi8('"');
    const __m256i sep_v = _mm256_set1_epi8(static_cast<char>(ks->sep));
    const __m256i delim_v = _mm256_set1_epi8(static_cast<char>(ks->delim));
    // Which bytes are CR or LF, and what they become inside quotes.
    const __m256i line_break = by_low_nibble(0xFF, '\n', '\r');
    const __m256i becomes = by_low_nibble(0, ks->lf_byte, ks->cr_byte);
    const unsigned char sep = ks->sep;
    // Byte i of each lane picks the mask byte that holds bit i; bit_of_byte
    // then picks the bit.
    const __m256i spread_low = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,
                                                2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
    const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    const std::uint64_t keep_cr = ks->keep_cr, keep_lf = ks->keep_lf;
    const __m256i cr_v = _mm256_set1_epi8('\r'), lf_v = _mm256_set1_epi8('\n');
    const __m256i escaped_v[3] = {_mm256_set1_epi8(static_cast<char>(ks->escaped[0])),
                                  _mm256_set1_epi8(static_cast<char>(ks->escaped[1])),
                                  _mm256_set1_epi8(static_cast<char>(ks->escaped[2]))};
    // Kept in registers: the stores below could alias *bits.
    std::uint64_t odd = bits->odd, last_quote = bits->last_quote, last_cr = bits->last_cr;
    strict_loop checked = strict_loop_from(*bits);
    std::size_t quote_free_run = 0;   // quote-free chunks inside quotes in a row
    kernel_stop why = kernel_stop::end;
    unsigned char *dst = out;
    const unsigned char *src = in, *end = in + (n - n % CHUNK);
    for (; src != end; src += CHUNK) {
        __m256i v[2] = {_mm256_loadu_si256(reinterpret_cast<const __m256i *>(src)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + 32))};
        if (!escapes) {
            __m256i delim = _mm256_or_si256(_mm256_cmpeq_epi8(v[0], delim_v), _mm256_cmpeq_epi8(v[1], delim_v));
            if (!_mm256_testz_si256(delim, delim)) {
                why = kernel_stop::delimiter;
                break;
            }
        }
        std::uint64_t quote = bits_of(_mm256_cmpeq_epi8(v[0], quote_v), _mm256_cmpeq_epi8(v[1], quote_v));
        // With LF record ends a CR outside quotes changes too, and an LF
        // after one is dropped, which only the packing path below does.
        std::uint64_t cr = lf_ends || escapes ? bits_of(_mm256_cmpeq_epi8(v[0], cr_v), _mm256_cmpeq_epi8(v[1], cr_v)) : 0;
        // Escaping: the bytes escaped wherever they stand, and the chunk's
        // bytes that are escaped inside quotes.
        std::uint64_t special = 0, inside_only = 0;
        if (escapes) {
            __m256i e[2];
            for (unsigned j = 0; j < 2; j++)
                e[j] = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v[j], escaped_v[0]),
                                                       _mm256_cmpeq_epi8(v[j], escaped_v[1])),
                                       _mm256_cmpeq_epi8(v[j], escaped_v[2]));
            special = bits_of(e[0], e[1]);
            inside_only = escaped_inside_quotes(
                ks, bits_of(_mm256_cmpeq_epi8(v[0], sep_v), _mm256_cmpeq_epi8(v[1], sep_v)), cr,
                bits_of(_mm256_cmpeq_epi8(v[0], lf_v), _mm256_cmpeq_epi8(v[1], lf_v)));
        }
        if ((quote | odd | (lf_ends ? cr | last_cr : 0) | special) == 0) {
            if (strict && !check_quote_free_chunk(false, last_quote, src, sep, checked)) {
                why = kernel_stop::quoting;
                break;
            }
            for (unsigned j = 0; j < 2; j++) {
                __m256i w = _mm256_blendv_epi8(v[j], delim_v, _mm256_cmpeq_epi8(v[j], sep_v));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32 * j), w);
            }
            dst += CHUNK;
            last_quote = 0;
            continue;
        }
        // By mask rather than by condition, so that no branch on the kind of
        // chunk comes of it. Only inside quotes: with LF record ends a
        // quote-free chunk outside them may come here for its CRs.
        quote_free_run = (quote_free_run + 1) & (std::size_t{0} - ((quote == 0) & (odd != 0)));
        if (quote_free_run >= QUOTE_FREE_RUN && (!escapes || (special | inside_only) == 0)) {
            __m256i breaks[2] = {matches(v[0], line_break), matches(v[1], line_break)};
            if (!drops_breaks || _mm256_testz_si256(_mm256_or_si256(breaks[0], breaks[1]), _mm256_set1_epi8(-1))) {
                if (strict)
                    check_quote_free_chunk(true, last_quote, src, sep, checked);   // nothing to refuse
                for (unsigned j = 0; j < 2; j++) {
                    __m256i w = _mm256_blendv_epi8(v[j], _mm256_shuffle_epi8(becomes, v[j]), breaks[j]);
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst + 32 * j), w);
                }
                dst += CHUNK;
                last_quote = 0;
                continue;
            }
        }
        // The multiplier made anew in a register for each chunk. Short of
        // registers (in the strict loop), compilers keep it in memory and
        // multiply from there, a form that ran this loop at 0.6 of its speed
        // on Zen 5; making all bits set costs no load.
        __m128i ones = _mm_set1_epi8(-1);
        asm volatile("" : "+x"(ones));
        std::uint64_t prefix = prefix_xor_clmul(quote, ones);
        __m256i separator[2], breaks[2];
        for (unsigned j = 0; j < 2; j++) {
            separator[j] = _mm256_cmpeq_epi8(v[j], sep_v);
            breaks[j] = matches(v[j], line_break);
        }
        // Checked before the plan moves the parity past the chunk, which is
        // then not converted.
        if (strict && !check_chunk(src, quote, prefix ^ odd ^ quote, last_quote,
                                   bits_of(_mm256_or_si256(separator[0], breaks[0]),
                                           _mm256_or_si256(separator[1], breaks[1])),
                                   checked)) {
            why = kernel_stop::quoting;
            break;
        }
        quote_plan plan = plan_quotes(quote, prefix, odd, last_quote);
        std::uint64_t drop = plan.dropped;
        const __m256i v_in[2] = {v[0], v[1]};
        for (unsigned j = 0; j < 2; j++) {
            __m256i inside = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(plan.before >> (32 * j))), spread_low);
            inside = _mm256_cmpeq_epi8(_mm256_and_si256(inside, bit_of_byte), bit_of_byte);
            // A separator outside quotes becomes the delimiter, a line break
            // inside them its replacement: selected by `inside`, in place of
            // a shuffle that tells the three apart by their low four bits,
            // which a separator may share with CR or LF.
            __m256i change_outside = separator[j], to_outside = delim_v;
            if (lf_ends) {
                // Outside quotes a CR becomes LF as well.
                __m256i is_cr = _mm256_cmpeq_epi8(v[j], cr_v);
                change_outside = _mm256_or_si256(change_outside, is_cr);
                to_outside = _mm256_blendv_epi8(delim_v, lf_v, is_cr);
            }
            __m256i change = _mm256_blendv_epi8(change_outside, breaks[j], inside);
            __m256i to = _mm256_blendv_epi8(to_outside, _mm256_shuffle_epi8(becomes, v[j]), inside);
            if (drops_breaks) {
                __m256i inside_break = _mm256_and_si256(inside, breaks[j]);
                std::uint64_t b = static_cast<std::uint32_t>(_mm256_movemask_epi8(inside_break));
                std::uint64_t is_cr = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v[j], cr_v)));
                drop |= ((b & is_cr & ~keep_cr) | (b & ~is_cr & ~keep_lf)) << (32 * j);
            }
            v[j] = _mm256_blendv_epi8(v[j], to, change);
        }
        if (lf_ends) {
            std::uint64_t lf = bits_of(_mm256_cmpeq_epi8(v_in[0], lf_v), _mm256_cmpeq_epi8(v_in[1], lf_v));
            drop |= lf_after_cr(cr & ~plan.before, lf & ~plan.before, last_cr);
        }
        std::uint64_t escape = escapes ? (special | (inside_only & plan.before)) : 0;
        if (escapes && escape) {
            alignas(32) unsigned char packed[CHUNK + 8];
            unsigned char *at = pack32(packed, v[0], static_cast<std::uint32_t>(~drop));
            at = pack32(at, v[1], static_cast<std::uint32_t>(~drop >> 32));
            dst = insert_backslashes(dst, packed, static_cast<std::size_t>(at - packed), escape, ~drop);
            continue;
        }
        dst = pack32(dst, v[0], static_cast<std::uint32_t>(~drop));
        dst = pack32(dst, v[1], static_cast<std::uint32_t>(~drop >> 32));
    }
    bits->odd = odd;
    bits->last_quote = last_quote;
    bits->last_cr = last_cr;
    if (strict)
        finish_strict(*bits, checked, in, src, count_line_feeds);
    return {static_cast<std::size_t>(src - in), static_cast<std::size_t>(dst - out), why};
}

}  // namespace

AVX2_TARGET
kernel_result convert_avx2(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                           const kernel_settings *ks)
{
    return with_loop_flags(ks, [&](auto drops, auto strict, auto lf_ends, auto escapes) {
        return convert_chunks<drops, strict, lf_ends, escapes>(in, n, out, bits, ks);
    });
}

#endif
