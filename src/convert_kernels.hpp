// convert_kernels: the vector fast path of convert, private to it.
//
// The scanner's two flags follow from two stream-wide bits. A byte that is not
// a quote is inside a quoted section exactly when an odd number of quotes came
// before it. A quote is written out (the second half of a doubled quote)
// exactly when the byte before it was a quote and an even number of quotes
// came before it; every other quote is dropped. So for a chunk of 64 bytes,
// the prefix XOR of the quote bits gives the parity before every byte at once,
// and the flags map to the bits as
//   OUTSIDE     = even, last byte not a quote
//   INSIDE      = odd
//   AFTER_QUOTE = even, last byte a quote (quote_pending).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

constexpr std::size_t CHUNK = 64;

struct scan_bits {
    std::uint64_t odd;          // all ones after an odd number of quotes
    std::uint64_t last_quote;   // 1 when the last byte was a quote
};

// What the fast path writes for the bytes it rewrites. A replacement of
// nothing drops the byte.
struct kernel_settings {
    unsigned char delim;
    unsigned char cr_byte;
    unsigned char lf_byte;
    std::uint64_t keep_cr;      // all ones when CR inside quotes is replaced by one byte
    std::uint64_t keep_lf;
};

// The scanner flags as bits, and back.
inline scan_bits bits_from_flags(bool inside, bool pending)
{
    return {inside && !pending ? ~std::uint64_t{0} : 0, pending ? 1u : 0u};
}

inline void flags_from_bits(const scan_bits &bits, bool &inside, bool &pending)
{
    pending = bits.last_quote && !bits.odd;
    inside = bits.odd || pending;
}

// Settings for the kernels from out_delim, cr_repl and lf_repl; false when a
// replacement is longer than one byte, which only the byte-at-a-time path writes.
bool kernel_settings_for_run(kernel_settings *ks);

// Converts whole 64-byte chunks of in[0, n) into out, up to the first chunk that
// holds the delimiter. Returns the bytes consumed; *written gets the bytes
// written, and out must have room for n + CHUNK.
using kernel_fn = std::size_t (*)(const unsigned char *in, std::size_t n, unsigned char *out,
                                  std::size_t *written, scan_bits *bits, const kernel_settings *ks);

std::size_t convert_sse2(const unsigned char *in, std::size_t n, unsigned char *out,
                         std::size_t *written, scan_bits *bits, const kernel_settings *ks);
std::size_t convert_avx2(const unsigned char *in, std::size_t n, unsigned char *out,
                         std::size_t *written, scan_bits *bits, const kernel_settings *ks);
std::size_t convert_avx512(const unsigned char *in, std::size_t n, unsigned char *out,
                           std::size_t *written, scan_bits *bits, const kernel_settings *ks);
std::size_t convert_neon(const unsigned char *in, std::size_t n, unsigned char *out,
                         std::size_t *written, scan_bits *bits, const kernel_settings *ks);

// convert_neon runs on every little-endian aarch64 CPU: Advanced SIMD is part
// of the architecture. It reads vector lanes as little-endian words, so
// big-endian aarch64 keeps the byte-at-a-time path.
#if defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN)
#define PLOXA_NEON_KERNEL 1
#endif

// Whether this CPU has what convert_avx2 uses (x86-64 only).
bool cpu_runs_avx2();
// Whether this CPU has what convert_avx512 uses and the OS saves its
// registers (x86-64 only).
bool cpu_runs_avx512();

inline std::uint64_t prefix_xor(std::uint64_t x)
{
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

// What the quotes of one chunk do, given their bits and the prefix XOR of
// those bits: `before` has a bit set for each byte after an odd number of
// quotes (for a byte that is not a quote: inside quotes), and `dropped` marks
// the quotes not written. Advances the stream-wide bits past the chunk.
struct quote_plan {
    std::uint64_t before;
    std::uint64_t dropped;
};

inline quote_plan plan_quotes(std::uint64_t quote, std::uint64_t prefix, std::uint64_t &odd,
                              std::uint64_t &last_quote)
{
    std::uint64_t through = prefix ^ odd;   // parity including each byte
    quote_plan p;
    p.before = through ^ quote;
    std::uint64_t after_quote = (quote << 1) | last_quote;
    p.dropped = quote & ~(after_quote & ~p.before);
    odd = static_cast<std::uint64_t>(static_cast<std::int64_t>(through) >> 63);
    last_quote = quote >> 63;
    return p;
}

// For each 8-bit mask of bytes to keep, the byte shuffle (PSHUFB, TBL) that
// packs them to the front; pack_high does the same for the upper 8 bytes of 16.
constexpr std::array<std::uint64_t, 256> make_packers(unsigned base)
{
    std::array<std::uint64_t, 256> t{};
    for (unsigned keep = 0; keep < 256; keep++) {
        unsigned slot = 0;
        for (unsigned b = 0; b < 8; b++)
            if (keep & (1u << b))
                t[keep] |= std::uint64_t{base + b} << (8 * slot++);
    }
    return t;
}
inline constexpr std::array<std::uint64_t, 256> pack_low = make_packers(0);
inline constexpr std::array<std::uint64_t, 256> pack_high = make_packers(8);

// Copies the 64 bytes at src to dst without the dropped ones; returns the
// count written. Writes up to 8 bytes past the end.
inline std::size_t compact_chunk(unsigned char *dst, const unsigned char *src, std::uint64_t drop)
{
    unsigned char *start = dst;
    std::size_t from = 0;
    while (drop) {
        std::size_t at = static_cast<std::size_t>(__builtin_ctzll(drop));
        for (std::size_t i = from; i < at; i += 8)
            __builtin_memcpy(dst + (i - from), src + i, 8);
        dst += at - from;
        from = at + 1;
        drop &= drop - 1;
    }
    for (std::size_t i = from; i < CHUNK; i += 8)
        __builtin_memcpy(dst + (i - from), src + i, 8);
    dst += CHUNK - from;
    return static_cast<std::size_t>(dst - start);
}
