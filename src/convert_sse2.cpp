// convert_sse2: the fast path with SSE2, which every x86-64 CPU has.

#include "convert_kernels.hpp"

#if defined(__x86_64__)

#include <emmintrin.h>

#include <array>

namespace {

// For each 8-bit mask, the 8 bytes that are 0xFF where its bits are set.
constexpr std::array<std::uint64_t, 256> make_byte_masks()
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; m++)
        for (unsigned b = 0; b < 8; b++)
            if (m & (1u << b))
                t[m] |= std::uint64_t{0xFF} << (8 * b);
    return t;
}
constexpr std::array<std::uint64_t, 256> byte_masks = make_byte_masks();

inline __m128i expand(std::uint64_t mask, unsigned shift)
{
    unsigned m = static_cast<unsigned>(mask >> shift);
    return _mm_set_epi64x(static_cast<long long>(byte_masks[(m >> 8) & 0xFF]),
                          static_cast<long long>(byte_masks[m & 0xFF]));
}

inline std::uint64_t bits_of(__m128i eq, unsigned shift)
{
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(eq))) << shift;
}

inline __m128i replace(__m128i v, std::uint64_t mask, unsigned shift, __m128i with)
{
    __m128i m = expand(mask, shift);
    return _mm_or_si128(_mm_andnot_si128(m, v), _mm_and_si128(m, with));
}

}  // namespace

// The bytes in [from, to) equal to `byte`: a compare and a subtraction into
// byte counters per 16 bytes, summed before they can overflow.
std::uint64_t count_sse2(const unsigned char *from, const unsigned char *to, unsigned char byte)
{
    const __m128i lf = _mm_set1_epi8(static_cast<char>(byte));
    std::uint64_t total = 0;
    while (to - from >= 16) {
        __m128i counts = _mm_setzero_si128();
        for (int round = 0; round < 255 && to - from >= 16; round++, from += 16)
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(from)), lf));
        __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        total += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
    for (; from != to; from++)
        total += *from == byte;
    return total;
}

namespace {

std::uint64_t count_line_feeds(const unsigned char *from, const unsigned char *to)
{
    return count_sse2(from, to, '\n');
}

// Checking quoting, as a pass of its own before the conversion: the whole
// chunks of in[0, n) up to the first that holds the delimiter or malformed
// quoting, and why it stopped there. Advances the checking bits past them,
// not the parity, which the conversion then advances.
std::size_t check_chunks(const unsigned char *in, std::size_t n, scan_bits *bits, const kernel_settings *ks,
                         kernel_stop &why)
{
    const __m128i quote_v = _mm_set1_epi8('"');
    const __m128i delim_v = _mm_set1_epi8(static_cast<char>(ks->delim));
    const __m128i sep_v = _mm_set1_epi8(static_cast<char>(ks->sep));
    const __m128i cr_v = _mm_set1_epi8('\r');
    const __m128i lf_v = _mm_set1_epi8('\n');
    scan_bits past = *bits;
    strict_loop loop = strict_loop_from(past);
    std::size_t done = 0;
    for (; n - done >= CHUNK; done += CHUNK) {
        std::uint64_t quote = 0, field_ends = 0, found = 0;
        for (unsigned j = 0; j < 4; j++) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done + 16 * j));
            quote |= bits_of(_mm_cmpeq_epi8(v, quote_v), 16 * j);
            __m128i breaks = _mm_or_si128(_mm_cmpeq_epi8(v, cr_v), _mm_cmpeq_epi8(v, lf_v));
            field_ends |= bits_of(_mm_or_si128(breaks, _mm_cmpeq_epi8(v, sep_v)), 16 * j);
            found |= bits_of(_mm_cmpeq_epi8(v, delim_v), 16 * j);
        }
        if (found && !ks->escapes) {
            why = kernel_stop::delimiter;
            break;
        }
        if (!check_pass_chunk(in + done, quote, field_ends, past, loop)) {
            why = kernel_stop::quoting;
            break;
        }
    }
    finish_check_pass(*bits, past, loop, in, in + done, count_line_feeds);
    return done;
}

// The conversion over the checked chunks: every chunk the same way, its
// bytes substituted and, where any is dropped, packed, and escaping, given
// a backslash before each byte escaped. lf_ends (LF record ends) and escapes
// are fixed at compile time, so that the loop spends nothing on them
// otherwise.
template <bool lf_ends, bool escapes>
kernel_result convert_checked(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                              const kernel_settings *ks, kernel_stop why)
{
    const __m128i quote_v = _mm_set1_epi8('"');
    const __m128i sep_v = _mm_set1_epi8(static_cast<char>(ks->sep));
    const __m128i cr_v = _mm_set1_epi8('\r');
    const __m128i lf_v = _mm_set1_epi8('\n');
    const __m128i delim_v = _mm_set1_epi8(static_cast<char>(ks->delim));
    const __m128i cr_to = _mm_set1_epi8(static_cast<char>(ks->cr_byte));
    const __m128i lf_to = _mm_set1_epi8(static_cast<char>(ks->lf_byte));
    const std::uint64_t keep_cr = ks->keep_cr, keep_lf = ks->keep_lf;
    const __m128i escaped_v[3] = {_mm_set1_epi8(static_cast<char>(ks->escaped[0])),
                                  _mm_set1_epi8(static_cast<char>(ks->escaped[1])),
                                  _mm_set1_epi8(static_cast<char>(ks->escaped[2]))};
    // Kept in registers: the stores below could alias *bits.
    std::uint64_t odd = bits->odd, last_quote = bits->last_quote, last_cr = bits->last_cr;
    unsigned char *dst = out;
    std::size_t done = 0;
    // A chunk that drops bytes is substituted here first, then packed to dst;
    // compact_chunk copies in 8-byte words and so reads up to 8 bytes past
    // the chunk.
    alignas(16) unsigned char staged[CHUNK + 8];
    for (; n - done >= CHUNK; done += CHUNK) {
        __m128i v[4];
        std::uint64_t quote = 0, sep = 0, cr = 0, lf = 0, delim = 0, special = 0;
        for (unsigned j = 0; j < 4; j++) {
            v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done + 16 * j));
            quote |= bits_of(_mm_cmpeq_epi8(v[j], quote_v), 16 * j);
            sep |= bits_of(_mm_cmpeq_epi8(v[j], sep_v), 16 * j);
            cr |= bits_of(_mm_cmpeq_epi8(v[j], cr_v), 16 * j);
            lf |= bits_of(_mm_cmpeq_epi8(v[j], lf_v), 16 * j);
            if (escapes)
                special |= bits_of(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v[j], escaped_v[0]),
                                                             _mm_cmpeq_epi8(v[j], escaped_v[1])),
                                                _mm_cmpeq_epi8(v[j], escaped_v[2])),
                                   16 * j);
            else
                delim |= bits_of(_mm_cmpeq_epi8(v[j], delim_v), 16 * j);
        }
        if (delim) {
            why = kernel_stop::delimiter;
            break;
        }
        quote_plan plan = plan_quotes(quote, prefix_xor(quote), odd, last_quote);
        std::uint64_t to_delim = sep & ~plan.before;
        std::uint64_t to_cr = cr & plan.before;
        std::uint64_t to_lf = lf & plan.before;
        std::uint64_t drop = plan.dropped | (to_cr & ~keep_cr) | (to_lf & ~keep_lf);
        // With LF record ends a CR outside quotes becomes LF, and an LF
        // right after one is dropped.
        std::uint64_t to_record_lf = 0;
        if (lf_ends) {
            to_record_lf = cr & ~plan.before;
            drop |= lf_after_cr(to_record_lf, lf & ~plan.before, last_cr);
        }
        std::uint64_t escape = escapes ? special | (plan.before & escaped_inside_quotes(ks, sep, cr, lf)) : 0;
        unsigned char *to = drop || escape ? staged : dst;
        for (unsigned j = 0; j < 4; j++) {
            __m128i w = v[j];
            if (to_delim)
                w = replace(w, to_delim, 16 * j, delim_v);
            if (to_cr)
                w = replace(w, to_cr, 16 * j, cr_to);
            if (to_lf)
                w = replace(w, to_lf, 16 * j, lf_to);
            if (lf_ends && to_record_lf)
                w = replace(w, to_record_lf, 16 * j, lf_v);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16 * j), w);
        }
        if (escapes && escape) {
            alignas(16) unsigned char packed[CHUNK + 8];
            dst = insert_backslashes(dst, packed, compact_chunk(packed, staged, drop), escape, ~drop);
            continue;
        }
        dst += drop ? compact_chunk(dst, staged, drop) : CHUNK;
    }
    bits->odd = odd;
    bits->last_quote = last_quote;
    bits->last_cr = last_cr;
    return {done, static_cast<std::size_t>(dst - out), why};
}

}  // namespace

kernel_result convert_sse2(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                           const kernel_settings *ks)
{
    kernel_stop why = kernel_stop::end;
    if (ks->check_quoting)
        n = check_chunks(in, n, bits, ks, why);
    return with_loop_flags(ks, [&](auto, auto, auto lf_ends, auto escapes) {
        return convert_checked<lf_ends, escapes>(in, n, out, bits, ks, why);
    });
}

#endif
