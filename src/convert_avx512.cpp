// convert_avx512: the fast path with 512-bit AVX-512 (byte instructions and
// VBMI2's byte compress) and carry-less multiplication, for CPUs that have
// them and whose OS saves the registers (engines.cpp asks). Only these
// functions are compiled for them, so the rest of the program runs anywhere.

#include "convert_kernels.hpp"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

// The tests also compile this file against a portable emulation of these
// instructions, which defines a target without them.
#ifndef AVX512_TARGET
#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi2,pclmul,popcnt")))
#endif
// What AVX512_TARGET asks of the CPU and its OS. Every CPU with VBMI2 has BMI2.
extern const cpu_needs avx512_needs{bit_PCLMUL | bit_POPCNT, bit_AVX512F | bit_AVX512BW | bit_BMI2, bit_AVX512VBMI2,
                                    SAVES_SSE | SAVES_AVX | SAVES_OPMASK | SAVES_ZMM_HI256 | SAVES_HI16_ZMM,
                                    "AVX-512 (F, BW and VBMI2), BMI2, PCLMUL and POPCNT, with their registers saved "
                                    "by the OS"};

namespace {

constexpr std::size_t BATCH = 4;

// The bytes a chunk is compared with, and what a CR or LF becomes inside
// quotes: the byte shuffle picks by the low four bits, which tell the two
// apart.
struct chunk_tools {
    __m512i quote, sep, cr, lf, delim, becomes;
    // Escaping: the bytes escaped wherever they stand; the letters that TAB,
    // LF and CR become after a backslash, by their low four bits; backslashes.
    __m512i escaped[3], letters, backslash;
    std::uint64_t keep_cr, keep_lf;
    unsigned char sep_byte;
    const kernel_settings *settings;

    AVX512_TARGET explicit chunk_tools(const kernel_settings *ks)
        : quote(_mm512_set1_epi8('"')),
          sep(_mm512_set1_epi8(static_cast<char>(ks->sep))),
          cr(_mm512_set1_epi8('\r')),
          lf(_mm512_set1_epi8('\n')),
          delim(_mm512_set1_epi8(static_cast<char>(ks->delim))),
          escaped{_mm512_set1_epi8(static_cast<char>(ks->escaped[0])),
                  _mm512_set1_epi8(static_cast<char>(ks->escaped[1])),
                  _mm512_set1_epi8(static_cast<char>(ks->escaped[2]))},
          keep_cr(ks->keep_cr),
          keep_lf(ks->keep_lf),
          sep_byte(ks->sep),
          settings(ks)
    {
        // The same in each 16-byte lane, where the shuffle looks.
        alignas(64) unsigned char t[64] = {};
        for (std::size_t lane = 0; lane < 64; lane += 16) {
            t[lane + ('\n' & 0xF)] = ks->lf_byte;
            t[lane + ('\r' & 0xF)] = ks->cr_byte;
        }
        becomes = _mm512_load_si512(t);
        for (std::size_t lane = 0; lane < 64; lane += 16) {
            t[lane + ('\t' & 0xF)] = 't';
            t[lane + ('\n' & 0xF)] = 'n';
            t[lane + ('\r' & 0xF)] = 'r';
        }
        letters = _mm512_load_si512(t);
        backslash = _mm512_set1_epi8('\\');
    }
};

// Escaping: the chunk's bytes that are escaped wherever they stand.
AVX512_TARGET inline std::uint64_t escaped_bytes(__m512i v, const chunk_tools &t)
{
    __mmask64 m = _kor_mask64(_mm512_cmpeq_epi8_mask(v, t.escaped[0]), _mm512_cmpeq_epi8_mask(v, t.escaped[1]));
    return _cvtmask64_u64(_kor_mask64(m, _mm512_cmpeq_epi8_mask(v, t.escaped[2])));
}

// Escaping: the chunk's n kept bytes, packed in p, to dst with a backslash
// before each one marked in `escaped` (bits of p), and TAB, CR and LF there
// as their letters; returns the end. Expanded in registers: a byte before a
// backslash is each packed byte's slot pair (backslash or none, then the
// byte), so that the output's bytes are those pairs' present slots, in
// order. Stores 128 bytes.
AVX512_TARGET inline unsigned char *write_escaped(unsigned char *dst, __m512i p, std::size_t n,
                                                  std::uint64_t escaped, const chunk_tools &t)
{
    __mmask64 line_bytes = _kor_mask64(_mm512_cmpeq_epi8_mask(p, t.cr),
                                       _kor_mask64(_mm512_cmpeq_epi8_mask(p, t.lf),
                                                   _mm512_cmpeq_epi8_mask(p, _mm512_set1_epi8('\t'))));
    p = _mm512_mask_shuffle_epi8(p, _kand_mask64(line_bytes, _cvtu64_mask64(escaped)), t.letters, p);
    // The slots of the first and last 32 packed bytes: even ones a backslash
    // where one goes, odd ones the byte; then which of the output's bytes
    // are packed bytes (the others backslashes).
    constexpr std::uint64_t EVEN = 0x5555555555555555, ODD = ~EVEN;
    std::uint64_t low_slots = _pdep_u64(escaped, EVEN) | ODD, high_slots = _pdep_u64(escaped >> 32, EVEN) | ODD;
    std::uint64_t low = _pext_u64(ODD, low_slots), high = _pext_u64(ODD, high_slots);
    unsigned low_len = static_cast<unsigned>(_mm_popcnt_u64(low_slots));   // 32 to 64
    std::uint64_t first = low_len == 64 ? low : low | high << low_len;
    std::uint64_t second = high >> (64 - low_len);
    _mm512_storeu_si512(dst, _mm512_mask_expand_epi8(t.backslash, _cvtu64_mask64(first), p));
    unsigned taken = static_cast<unsigned>(_mm_popcnt_u64(first));
    __m512i rest = _mm512_maskz_compress_epi8(_cvtu64_mask64(taken == 64 ? 0 : ~std::uint64_t{0} << taken), p);
    _mm512_storeu_si512(dst + 64, _mm512_mask_expand_epi8(t.backslash, _cvtu64_mask64(second), rest));
    return dst + n + static_cast<std::size_t>(_mm_popcnt_u64(escaped));
}

// Escaping: whether a batch wholly inside quotes holds a byte escaped there.
AVX512_TARGET inline bool escapes_inside(const __m512i (&v)[BATCH], const chunk_tools &t)
{
    std::uint64_t any = 0;
    for (std::size_t j = 0; j < BATCH; j++)
        any |= escaped_inside_quotes(t.settings, _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v[j], t.sep)),
                                     _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v[j], t.cr)),
                                     _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v[j], t.lf)));
    return any != 0;
}

// A chunk wholly outside quotes without a quote: only separators change.
AVX512_TARGET inline void convert_plain_chunk(__m512i v, unsigned char *dst, const chunk_tools &t)
{
    __m512i w = _mm512_mask_mov_epi8(v, _mm512_cmpeq_epi8_mask(v, t.sep), t.delim);
    _mm512_storeu_si512(dst, w);
}

// A chunk wholly inside quotes without a quote, when no line break is
// dropped: only line breaks change.
AVX512_TARGET inline void convert_quoted_text_chunk(__m512i v, unsigned char *dst, const chunk_tools &t)
{
    __mmask64 breaks = _kor_mask64(_mm512_cmpeq_epi8_mask(v, t.cr), _mm512_cmpeq_epi8_mask(v, t.lf));
    _mm512_storeu_si512(dst, _mm512_mask_shuffle_epi8(v, breaks, t.becomes, v));
}

// Any chunk, given the bits of its quotes: separators outside quotes and line
// breaks inside them change, dropped bytes are squeezed out in the register
// and all 64 bytes stored, of which the kept ones count. Returns the end of
// the output. drops_breaks is for replacements of nothing, strict for strict
// checking, lf_ends for LF record ends and escapes for escaping, given the
// chunk's escaped_bytes; fixed at compile time so that the loop spends
// nothing on them otherwise. Checking, a chunk with malformed quoting sets
// `malformed` and changes nothing.
template <bool drops_breaks, bool strict, bool lf_ends, bool escapes>
AVX512_TARGET inline unsigned char *convert_chunk(__m512i v, std::uint64_t quote, std::uint64_t special,
                                                  const unsigned char *chunk, unsigned char *dst, std::uint64_t &odd,
                                                  std::uint64_t &last_quote, std::uint64_t &last_cr,
                                                  const chunk_tools &t, strict_loop &checked, bool &malformed)
{
    // What the chunk becomes wholly outside quotes and wholly inside them,
    // worked out while the quotes are planned; the plan then picks per byte.
    // Compares masked by the plan made the chunk a quarter slower: they
    // waited for it, and the store for them.
    __mmask64 cr = _mm512_cmpeq_epi8_mask(v, t.cr), lf = _mm512_cmpeq_epi8_mask(v, t.lf);
    __mmask64 sep = _mm512_cmpeq_epi8_mask(v, t.sep);
    __m512i as_outside = _mm512_mask_mov_epi8(v, sep, t.delim);
    if (lf_ends)
        as_outside = _mm512_mask_mov_epi8(as_outside, cr, t.lf);
    __m512i as_inside = _mm512_mask_shuffle_epi8(v, _kor_mask64(cr, lf), t.becomes, v);
    std::uint64_t prefix = prefix_xor_clmul(quote);
    if constexpr (strict) {
        std::uint64_t separator = _cvtmask64_u64(_kor_mask64(_kor_mask64(cr, lf), sep));
        std::uint64_t before = prefix ^ odd ^ quote;
        // Kept in general registers: GCC would otherwise work on them in
        // mask registers and move them back and forth (a tenth slower).
        // The prefix too, or it would be multiplied out again for the plan.
        asm("" : "+r"(quote), "+r"(prefix), "+r"(separator), "+r"(before));
        if (!check_chunk(chunk, quote, before, last_quote, separator, checked)) {
            malformed = true;
            return dst;
        }
    }
    quote_plan plan = plan_quotes(quote, prefix, odd, last_quote);
    v = _mm512_mask_mov_epi8(as_outside, _cvtu64_mask64(plan.before), as_inside);
    std::uint64_t drop = plan.dropped;
    if (drops_breaks)
        drop |= plan.before & ((_cvtmask64_u64(cr) & ~t.keep_cr) | (_cvtmask64_u64(lf) & ~t.keep_lf));
    if (lf_ends)
        drop |= lf_after_cr(_cvtmask64_u64(cr) & ~plan.before, _cvtmask64_u64(lf) & ~plan.before, last_cr);
    __mmask64 keep = _cvtu64_mask64(~drop);
    if (escapes) {
        std::uint64_t escape = special | (plan.before & escaped_inside_quotes(t.settings, _cvtmask64_u64(sep),
                                                                              _cvtmask64_u64(cr), _cvtmask64_u64(lf)));
        if (escape)
            return write_escaped(dst, _mm512_maskz_compress_epi8(keep, v), static_cast<std::size_t>(_mm_popcnt_u64(~drop)),
                                 _pext_u64(escape, ~drop), t);
    }
    _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(keep, v));
    return dst + _mm_popcnt_u64(~drop);
}

}  // namespace

// The bytes in [from, to) equal to `byte`: a compare and a population count
// per 64 bytes, the last ones through a masked load.
AVX512_TARGET std::uint64_t count_avx512(const unsigned char *from, const unsigned char *to, unsigned char byte)
{
    const __m512i lf = _mm512_set1_epi8(static_cast<char>(byte));
    std::uint64_t total = 0;
    for (; to - from >= 64; from += 64)
        total += static_cast<std::uint64_t>(
            _mm_popcnt_u64(_cvtmask64_u64(_mm512_cmpeq_epi8_mask(_mm512_loadu_si512(from), lf))));
    if (from != to) {
        __mmask64 rest = _cvtu64_mask64((std::uint64_t{1} << (to - from)) - 1);
        __m512i last = _mm512_maskz_loadu_epi8(rest, from);
        total += static_cast<std::uint64_t>(_mm_popcnt_u64(_cvtmask64_u64(_mm512_mask_cmpeq_epi8_mask(rest, last, lf))));
    }
    return total;
}

namespace {

AVX512_TARGET std::uint64_t count_line_feeds(const unsigned char *from, const unsigned char *to)
{
    return count_avx512(from, to, '\n');
}

// Chunks go in batches of BATCH, with one test for the delimiter and one for
// quotes across the batch: a batch without quotes, wholly outside quotes (the
// whole of numeric input) or inside them (long quoted fields), costs little
// more than its loads and stores. The batch that holds the delimiter, and the
// chunks after the last whole batch, go one at a time, so that the chunks
// before the delimiter are converted. Escaping, a batch with a byte to
// escape goes chunk by chunk, as one with quotes does.
template <bool drops_breaks, bool strict, bool lf_ends, bool escapes>
AVX512_TARGET kernel_result convert_chunks(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                                           const kernel_settings *ks)
{
    const chunk_tools t(ks);
    // Kept in registers: the stores below could alias *bits.
    std::uint64_t odd = bits->odd, last_quote = bits->last_quote, last_cr = bits->last_cr;
    strict_loop checked = strict_loop_from(*bits);
    bool malformed = false;
    kernel_stop why = kernel_stop::end;
    unsigned char *dst = out;
    const unsigned char *src = in, *end = in + (n - n % CHUNK);
    for (; static_cast<std::size_t>(end - src) >= BATCH * CHUNK; src += BATCH * CHUNK) {
        __m512i v[BATCH];
        __mmask64 delim = 0, cr = 0;
        std::uint64_t quote[BATCH], any_quote = 0;
        // Escaping: the bytes escaped wherever they stand.
        std::uint64_t special[BATCH] = {}, any_special = 0;
        for (std::size_t j = 0; j < BATCH; j++) {
            v[j] = _mm512_loadu_si512(src + j * CHUNK);
            if (!escapes)
                delim = _kor_mask64(delim, _mm512_cmpeq_epi8_mask(v[j], t.delim));
            if (lf_ends)
                cr = _kor_mask64(cr, _mm512_cmpeq_epi8_mask(v[j], t.cr));
            // The quote bits go to general registers at once: left in mask
            // registers, they were moved out again for each use, which
            // cost a third of the speed on text.
            quote[j] = _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v[j], t.quote));
            any_quote |= quote[j];
            if (escapes) {
                special[j] = escaped_bytes(v[j], t);
                any_special |= special[j];
            }
        }
        if (!escapes && !_kortestz_mask64_u8(delim, delim))
            break;
        // Inside quotes, a line break replaced by nothing leaves a gap, which
        // only the path for chunks with quotes closes; so does an LF dropped
        // after a CR with LF record ends, and there a CR outside quotes
        // becomes LF (inside quotes no CR follows a CR outside them).
        bool ends_change = lf_ends && odd == 0 && (last_cr || !_kortestz_mask64_u8(cr, cr));
        bool escapes_any = escapes && (any_special || (any_quote == 0 && odd && escapes_inside(v, t)));
        if (any_quote == 0 && (odd == 0 || !drops_breaks) && !ends_change && !escapes_any) {
            if (strict) {
                // After a closing quote the batch's first byte may be
                // malformed: the chunks one at a time find it.
                if (odd == 0 && !check_quote_free_chunk(false, last_quote, src, t.sep_byte, checked))
                    break;
                checked.other_before = odd != 0 || !separates(src[BATCH * CHUNK - 1], t.sep_byte);
            }
            for (std::size_t j = 0; j < BATCH; j++)
                if (odd)
                    convert_quoted_text_chunk(v[j], dst + j * CHUNK, t);
                else
                    convert_plain_chunk(v[j], dst + j * CHUNK, t);
            dst += BATCH * CHUNK;
            last_quote = 0;
            continue;
        }
        std::size_t j = 0;
        for (; j < BATCH && !(strict && malformed); j++)
            dst = convert_chunk<drops_breaks, strict, lf_ends, escapes>(v[j], quote[j], special[j], src + j * CHUNK,
                                                                        dst, odd, last_quote, last_cr, t, checked,
                                                                        malformed);
        if (strict && malformed) {
            src += (j - 1) * CHUNK;
            break;
        }
    }
    for (; src != end && !(strict && malformed); src += CHUNK) {
        __m512i v = _mm512_loadu_si512(src);
        if (!escapes && _mm512_cmpeq_epi8_mask(v, t.delim)) {
            why = kernel_stop::delimiter;
            break;
        }
        dst = convert_chunk<drops_breaks, strict, lf_ends, escapes>(
            v, _cvtmask64_u64(_mm512_cmpeq_epi8_mask(v, t.quote)), escapes ? escaped_bytes(v, t) : 0, src, dst, odd,
            last_quote, last_cr, t, checked, malformed);
        if (strict && malformed)
            break;
    }
    if (strict && malformed)
        why = kernel_stop::quoting;
    bits->odd = odd;
    bits->last_quote = last_quote;
    bits->last_cr = last_cr;
    if (strict)
        finish_strict(*bits, checked, in, src, count_line_feeds);
    return {static_cast<std::size_t>(src - in), static_cast<std::size_t>(dst - out), why};
}

}  // namespace

AVX512_TARGET
kernel_result convert_avx512(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                             const kernel_settings *ks)
{
    return with_loop_flags(ks, [&](auto drops, auto strict, auto lf_ends, auto escapes) {
        return convert_chunks<drops, strict, lf_ends, escapes>(in, n, out, bits, ks);
    });
}

#endif
