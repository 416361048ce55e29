// convert_neon: the fast path with Advanced SIMD, for aarch64. A chunk is four
// 16-byte vectors; NEON has no byte-mask instruction like PMOVMSKB, so masks
// are folded into bits with pairwise adds and spread back with TBL. The prefix
// XOR of the quote bits is the shift version, which needs no CPU check (PMULL
// would: it is optional on aarch64). The loops over a chunk's four vectors are
// unrolled by pragma, so that the vectors stay in registers at -O2 too (GCC
// unrolls them by itself only at -O3).

#include "convert_kernels.hpp"

#if defined(PLOXA_NEON_KERNEL)

#include <arm_neon.h>

namespace {

// Bit b of a mask byte for byte b of each 8-byte half.
alignas(16) constexpr unsigned char bit_weights[16] = {1, 2, 4, 8, 16, 32, 64, 128,
                                                       1, 2, 4, 8, 16, 32, 64, 128};

// One bit per byte of four compares (0xFF or 0), byte i of the chunk at bit i:
// each round of pairwise adds merges neighbours, whose weights never overlap.
inline std::uint64_t bits_of(const uint8x16_t eq[4])
{
    const uint8x16_t weight = vld1q_u8(bit_weights);
    uint8x16_t low = vpaddq_u8(vandq_u8(eq[0], weight), vandq_u8(eq[1], weight));
    uint8x16_t high = vpaddq_u8(vandq_u8(eq[2], weight), vandq_u8(eq[3], weight));
    uint8x16_t sums = vpaddq_u8(low, high);
    sums = vpaddq_u8(sums, sums);
    return vgetq_lane_u64(vreinterpretq_u64_u8(sums), 0);
}

// Bits 16j to 16j + 15 of a mask as 16 bytes, 0xFF where the bit is set, from
// the mask's eight bytes in each half of mask_bytes.
inline uint8x16_t expand(uint8x16_t mask_bytes, unsigned j)
{
    const uint8x16_t spread = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(2 * j)),
                                          vdup_n_u8(static_cast<std::uint8_t>(2 * j + 1)));
    return vtstq_u8(vqtbl1q_u8(mask_bytes, spread), vld1q_u8(bit_weights));
}

// Writes the bytes of the chunk v whose bits are set in keep to dst; returns
// the end. Writes up to 8 bytes past it.
inline unsigned char *pack_chunk(unsigned char *dst, const uint8x16_t v[4], std::uint64_t keep)
{
    // The bytes kept in each 8-byte group, summed from the front by the
    // multiplication: byte g of `ends` is where group g ends in dst.
    std::uint64_t counts = vget_lane_u64(vreinterpret_u64_u8(vcnt_u8(vcreate_u8(keep))), 0);
    std::uint64_t ends = counts * 0x0101010101010101;
    std::uint64_t starts = ends << 8;
    #pragma GCC unroll 4
    for (unsigned j = 0; j < 4; j++) {
        std::uint64_t low = (keep >> (16 * j)) & 0xFF, high = (keep >> (16 * j + 8)) & 0xFF;
        uint8x16_t order = vcombine_u8(vcreate_u8(pack_low[low]), vcreate_u8(pack_high[high]));
        uint8x16_t packed = vqtbl1q_u8(v[j], order);
        vst1_u8(dst + ((starts >> (16 * j)) & 0xFF), vget_low_u8(packed));
        vst1_u8(dst + ((starts >> (16 * j + 8)) & 0xFF), vget_high_u8(packed));
    }
    return dst + (ends >> 56);
}

// Any byte set in four compares.
inline bool any_of(const uint8x16_t eq[4])
{
    uint8x16_t all = vorrq_u8(vorrq_u8(eq[0], eq[1]), vorrq_u8(eq[2], eq[3]));
    return vmaxvq_u32(vreinterpretq_u32_u8(all)) != 0;
}

// One pass over the chunks, in the shape of the AVX2 kernel's: chunks wholly
// outside quotes without a quote change only separators, runs of quote-free
// chunks inside quotes only line breaks, and all others are packed. With
// one_break_byte, CR and LF inside quotes become the same byte, which saves a
// select; drops_breaks is for replacements of nothing, lf_ends for LF record
// ends, escapes for escaping, which takes every chunk with a byte to escape
// down the packing path. Fixed at compile time to spare registers in the loop.
template <bool one_break_byte, bool drops_breaks, bool lf_ends, bool escapes>
kernel_result convert_chunks(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                             const kernel_settings *ks, kernel_stop why)
{
    const uint8x16_t quote_v = vdupq_n_u8('"');
    const uint8x16_t sep_v = vdupq_n_u8(ks->sep);
    const uint8x16_t cr_v = vdupq_n_u8('\r');
    const uint8x16_t lf_v = vdupq_n_u8('\n');
    const uint8x16_t delim_v = vdupq_n_u8(ks->delim);
    const uint8x16_t cr_to = vdupq_n_u8(ks->cr_byte);
    const uint8x16_t lf_to = vdupq_n_u8(ks->lf_byte);
    const uint8x16_t drop_cr = vdupq_n_u8(ks->keep_cr ? 0 : 0xFF);
    const uint8x16_t drop_lf = vdupq_n_u8(ks->keep_lf ? 0 : 0xFF);
    const uint8x16_t escaped_v[3] = {vdupq_n_u8(ks->escaped[0]), vdupq_n_u8(ks->escaped[1]),
                                     vdupq_n_u8(ks->escaped[2])};
    // Kept in registers: the stores below could alias *bits.
    std::uint64_t odd = bits->odd, last_quote = bits->last_quote, last_cr = bits->last_cr;
    std::size_t quote_free_run = 0;   // quote-free chunks inside quotes in a row
    unsigned char *dst = out;
    std::size_t done = 0;
    for (; n - done >= CHUNK; done += CHUNK) {
        uint8x16_t v[4], quote[4], sep[4];
        uint8x16_t delim = vdupq_n_u8(0);
        #pragma GCC unroll 4
        for (unsigned j = 0; j < 4; j++) {
            v[j] = vld1q_u8(in + done + 16 * j);
            if (!escapes)
                delim = vorrq_u8(delim, vceqq_u8(v[j], delim_v));
            quote[j] = vceqq_u8(v[j], quote_v);
            sep[j] = vceqq_u8(v[j], sep_v);
        }
        if (!escapes && vmaxvq_u32(vreinterpretq_u32_u8(delim)) != 0) {
            why = kernel_stop::delimiter;
            break;
        }
        std::uint64_t quote_bits = bits_of(quote);
        // With LF record ends a CR outside quotes changes too, and an LF
        // after one is dropped, which only the packing path below does.
        std::uint64_t cr_bits = 0;
        if (lf_ends || escapes) {
            uint8x16_t cr_eq[4];
            #pragma GCC unroll 4
            for (unsigned j = 0; j < 4; j++)
                cr_eq[j] = vceqq_u8(v[j], cr_v);
            cr_bits = bits_of(cr_eq);
        }
        // Escaping: the bytes escaped wherever they stand, and the chunk's
        // bytes that are escaped inside quotes.
        std::uint64_t special = 0, inside_only = 0;
        if (escapes) {
            uint8x16_t e[4], lf_eq[4];
            #pragma GCC unroll 4
            for (unsigned j = 0; j < 4; j++) {
                e[j] = vorrq_u8(vorrq_u8(vceqq_u8(v[j], escaped_v[0]), vceqq_u8(v[j], escaped_v[1])),
                                vceqq_u8(v[j], escaped_v[2]));
                lf_eq[j] = vceqq_u8(v[j], lf_v);
            }
            special = bits_of(e);
            inside_only = escaped_inside_quotes(ks, bits_of(sep), cr_bits, bits_of(lf_eq));
        }
        if ((quote_bits | odd | (lf_ends ? cr_bits | last_cr : 0) | special) == 0) {
            // Wholly outside quotes: only separators change.
            #pragma GCC unroll 4
            for (unsigned j = 0; j < 4; j++)
                vst1q_u8(dst + 16 * j, vbslq_u8(sep[j], delim_v, v[j]));
            dst += CHUNK;
            last_quote = 0;
            continue;
        }
        // By mask rather than by condition, so that no branch on the kind of
        // chunk comes of it. Only inside quotes: with LF record ends a
        // quote-free chunk outside them may come here for its CRs.
        quote_free_run = (quote_free_run + 1) & (std::size_t{0} - ((quote_bits == 0) & (odd != 0)));
        if (quote_free_run >= QUOTE_FREE_RUN && (!escapes || (special | inside_only) == 0)) {
            // Wholly inside quotes: only line breaks change, unless one is
            // dropped, which the packing path below does.
            uint8x16_t cr[4], lf[4], dropped[4];
            #pragma GCC unroll 4
            for (unsigned j = 0; j < 4; j++) {
                cr[j] = vceqq_u8(v[j], cr_v);
                lf[j] = vceqq_u8(v[j], lf_v);
                dropped[j] = vorrq_u8(vandq_u8(cr[j], drop_cr), vandq_u8(lf[j], drop_lf));
            }
            if (!drops_breaks || !any_of(dropped)) {
                #pragma GCC unroll 4
                for (unsigned j = 0; j < 4; j++) {
                    uint8x16_t w;
                    if (one_break_byte) {
                        w = vbslq_u8(vorrq_u8(cr[j], lf[j]), cr_to, v[j]);
                    } else {
                        w = vbslq_u8(cr[j], cr_to, v[j]);
                        w = vbslq_u8(lf[j], lf_to, w);
                    }
                    vst1q_u8(dst + 16 * j, w);
                }
                dst += CHUNK;
                last_quote = 0;
                continue;
            }
        }
        quote_plan plan = plan_quotes(quote_bits, prefix_xor(quote_bits), odd, last_quote);
        const uint8x16_t before = vreinterpretq_u8_u64(vdupq_n_u64(plan.before));
        const uint8x16_t v_in[4] = {v[0], v[1], v[2], v[3]};
        uint8x16_t dropped_breaks[4];
        #pragma GCC unroll 4
        for (unsigned j = 0; j < 4; j++) {
            uint8x16_t inside = expand(before, j);
            uint8x16_t cr = vceqq_u8(v[j], cr_v), lf = vceqq_u8(v[j], lf_v);
            uint8x16_t w = vbslq_u8(vbicq_u8(sep[j], inside), delim_v, v[j]);
            if (lf_ends)
                w = vbslq_u8(vbicq_u8(cr, inside), lf_v, w);   // outside quotes a CR becomes LF
            if (one_break_byte) {
                w = vbslq_u8(vandq_u8(inside, vorrq_u8(cr, lf)), cr_to, w);
            } else {
                w = vbslq_u8(vandq_u8(inside, cr), cr_to, w);
                w = vbslq_u8(vandq_u8(inside, lf), lf_to, w);
            }
            if (drops_breaks)
                dropped_breaks[j] = vandq_u8(inside, vorrq_u8(vandq_u8(cr, drop_cr), vandq_u8(lf, drop_lf)));
            v[j] = w;
        }
        std::uint64_t drop = plan.dropped;
        if (drops_breaks)
            drop |= bits_of(dropped_breaks);
        if (lf_ends) {
            uint8x16_t lf_eq[4];
            #pragma GCC unroll 4
            for (unsigned j = 0; j < 4; j++)
                lf_eq[j] = vceqq_u8(v_in[j], lf_v);
            drop |= lf_after_cr(cr_bits & ~plan.before, bits_of(lf_eq) & ~plan.before, last_cr);
        }
        std::uint64_t escape = escapes ? special | (plan.before & inside_only) : 0;
        if (escapes && escape) {
            alignas(16) unsigned char packed[CHUNK + 8];
            unsigned char *at = pack_chunk(packed, v, ~drop);
            dst = insert_backslashes(dst, packed, static_cast<std::size_t>(at - packed), escape, ~drop);
            continue;
        }
        dst = pack_chunk(dst, v, ~drop);
    }
    bits->odd = odd;
    bits->last_quote = last_quote;
    bits->last_cr = last_cr;
    return {done, static_cast<std::size_t>(dst - out), why};
}

}  // namespace

// The bytes in [from, to) equal to `byte`: a compare and a subtraction into
// byte counters per 16 bytes, summed before they can overflow.
std::uint64_t count_neon(const unsigned char *from, const unsigned char *to, unsigned char byte)
{
    const uint8x16_t lf = vdupq_n_u8(byte);
    std::uint64_t total = 0;
    while (to - from >= 16) {
        uint8x16_t counts = vdupq_n_u8(0);
        for (int round = 0; round < 255 && to - from >= 16; round++, from += 16)
            counts = vsubq_u8(counts, vceqq_u8(vld1q_u8(from), lf));
        total += vaddlvq_u8(counts);
    }
    for (; from != to; from++)
        total += *from == byte;
    return total;
}

namespace {

std::uint64_t count_line_feeds(const unsigned char *from, const unsigned char *to)
{
    return count_neon(from, to, '\n');
}

// Checking quoting, as a pass of its own before the conversion: the whole
// chunks of in[0, n) up to the first that holds the delimiter or malformed
// quoting, and why it stopped there. Advances the checking bits past them,
// not the parity, which the conversion then advances.
std::size_t check_chunks(const unsigned char *in, std::size_t n, scan_bits *bits, const kernel_settings *ks,
                         kernel_stop &why)
{
    const uint8x16_t quote_v = vdupq_n_u8('"');
    const uint8x16_t delim_v = vdupq_n_u8(ks->delim);
    const uint8x16_t sep_v = vdupq_n_u8(ks->sep);
    scan_bits past = *bits;
    strict_loop loop = strict_loop_from(past);
    std::size_t done = 0;
    for (; n - done >= CHUNK; done += CHUNK) {
        uint8x16_t quote[4], field_ends[4];
        uint8x16_t found = vdupq_n_u8(0);
        #pragma GCC unroll 4
        for (unsigned j = 0; j < 4; j++) {
            uint8x16_t v = vld1q_u8(in + done + 16 * j);
            found = vorrq_u8(found, vceqq_u8(v, delim_v));
            quote[j] = vceqq_u8(v, quote_v);
            uint8x16_t breaks = vorrq_u8(vceqq_u8(v, vdupq_n_u8('\r')), vceqq_u8(v, vdupq_n_u8('\n')));
            field_ends[j] = vorrq_u8(breaks, vceqq_u8(v, sep_v));
        }
        if (!ks->escapes && vmaxvq_u32(vreinterpretq_u32_u8(found)) != 0) {
            why = kernel_stop::delimiter;
            break;
        }
        if (!check_pass_chunk(in + done, bits_of(quote), bits_of(field_ends), past, loop)) {
            why = kernel_stop::quoting;
            break;
        }
    }
    finish_check_pass(*bits, past, loop, in, in + done, count_line_feeds);
    return done;
}

}  // namespace

kernel_result convert_neon(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                           const kernel_settings *ks)
{
    // The conversion after the check stops where the check did, and why.
    kernel_stop why = kernel_stop::end;
    if (ks->check_quoting)
        n = check_chunks(in, n, bits, ks, why);
    bool one_break_byte = ks->cr_byte == ks->lf_byte;
    return with_loop_flags(ks, [&](auto drops, auto, auto lf_ends, auto escapes) {
        return one_break_byte ? convert_chunks<true, drops, lf_ends, escapes>(in, n, out, bits, ks, why)
                              : convert_chunks<false, drops, lf_ends, escapes>(in, n, out, bits, ks, why);
    });
}

#endif
