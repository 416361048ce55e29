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
//
// The input's field separator (a comma unless -F sets another) becomes the
// delimiter outside quotes; every kernel compares each byte with it.
//
// Checking quoting (-c, and -x, which leaves the chunks checking refuses to
// the byte path) reads the same bits. With `before` the parity before
// each byte and `prev_quote` the quote bits moved up by one (bit 0: the last
// byte before the chunk was a quote), a quote that opens a quoted section is
// quote & ~before & ~prev_quote, and a byte right after the quote that closes
// one is ~quote & prev_quote & ~before. The first must stand where a field
// starts (after a separator, CR or LF outside quotes, or at the stream's
// start); the second must be a separator, CR or LF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

constexpr std::size_t CHUNK = 64;

// What a kernel needs of the CPU, defined in the kernel's file beside the
// target it is compiled for, so that the two are read side by side; the
// table of engines (engines.cpp) asks the CPU for it. On x86-64: feature bits
// that CPUID reports (leaf 1 ECX, leaf 7 EBX and ECX), and the register state
// (XCR0 bits) that the OS must save on a task switch, which XGETBV reports.
// Nothing set: it runs on every CPU of its family. `text` says what a CPU
// without it lacks, for reports.
struct cpu_needs {
    unsigned leaf1_ecx = 0;
    unsigned leaf7_ebx = 0;
    unsigned leaf7_ecx = 0;
    unsigned os_saves = 0;
    const char *text = "";
};

// XCR0: the register state the OS saves on a task switch.
constexpr unsigned SAVES_SSE = 0x2, SAVES_AVX = 0x4, SAVES_OPMASK = 0x20, SAVES_ZMM_HI256 = 0x40,
                   SAVES_HI16_ZMM = 0x80;

struct scan_bits {
    std::uint64_t odd = 0;          // all ones after an odd number of quotes
    std::uint64_t last_quote = 0;   // 1 when the last byte was a quote
    std::uint64_t last_cr = 0;      // with LF record ends: 1 when the last byte was a CR outside quotes
    // Checking quoting only:
    std::uint64_t field_start = 1;  // 1 when the next byte starts a field
    std::uint64_t line_feeds = 0;   // line feeds passed in this input
    std::uint64_t opened_at = 0;    // inside quotes: the line in this input where the section opened; 0: before it
};

// What the fast path writes for the bytes it rewrites. A replacement of
// nothing drops the byte. Derived from the dialect (dialect.hpp), which owns it.
struct kernel_settings {
    unsigned char sep;          // the input's field separator
    unsigned char delim;
    unsigned char cr_byte;
    unsigned char lf_byte;
    std::uint64_t keep_cr;      // all ones when CR inside quotes is replaced by one byte
    std::uint64_t keep_lf;
    // Stop before a chunk whose quoting strict checking would refuse: such a
    // chunk is for another rule to decide (-c refuses it, -x reads it its own
    // way), which the byte path applies.
    bool check_quoting;
    // Outside quotes a CR becomes LF, and an LF right after such a CR is
    // dropped (-l).
    bool lf_record_ends;
    // Escaping (-e): the delimiter stops nothing, and a backslash goes before
    // each byte of data that is a backslash, a TAB or the delimiter, and
    // before cr_byte and lf_byte where escape_cr and escape_lf are all ones;
    // TAB, CR and LF after a backslash become t, r and n (escape_letter).
    // `escaped` holds the bytes escaped wherever they stand, with a
    // backslash in place of the separator, which escape_sep (all ones where
    // it is one of them) escapes inside quotes only.
    bool escapes;
    unsigned char escaped[3];
    std::uint64_t escape_sep, escape_cr, escape_lf;
};

// Why a kernel stopped. It stops only before a whole chunk, and leaves that
// chunk and everything after it unconverted.
enum class kernel_stop : unsigned char {
    end,         // every whole chunk was converted
    delimiter,   // the next chunk holds the output delimiter (not escaping)
    quoting,     // with check_quoting, the next chunk's quoting is not valid CSV
};

// What a kernel did: it converted in[0, used) into out[0, written).
struct kernel_result {
    std::size_t used;
    std::size_t written;
    kernel_stop why;
};

// Calls body(drops_breaks, check_quoting, lf_ends, escapes), each a
// std::bool_constant, with what the settings ask for, so that a kernel's loop
// is compiled once for each and spends nothing on what it does not do.
template <class Body> inline kernel_result with_loop_flags(const kernel_settings *ks, Body body)
{
    bool drops = (ks->keep_cr & ks->keep_lf) != ~std::uint64_t{0};
    auto fourth = [&](auto d, auto c, auto l) {
        return ks->escapes ? body(d, c, l, std::true_type{}) : body(d, c, l, std::false_type{});
    };
    auto third = [&](auto d, auto c) {
        return ks->lf_record_ends ? fourth(d, c, std::true_type{}) : fourth(d, c, std::false_type{});
    };
    auto second = [&](auto d) { return ks->check_quoting ? third(d, std::true_type{}) : third(d, std::false_type{}); };
    return drops ? second(std::true_type{}) : second(std::false_type{});
}

// The scanner flags as bits, and back.
inline scan_bits bits_from_flags(bool inside, bool pending)
{
    scan_bits bits;
    bits.odd = inside && !pending ? ~std::uint64_t{0} : 0;
    bits.last_quote = pending ? 1u : 0u;
    return bits;
}

inline void flags_from_bits(const scan_bits &bits, bool &inside, bool &pending)
{
    pending = bits.last_quote && !bits.odd;
    inside = bits.odd || pending;
}

// Converts whole 64-byte chunks of in[0, n) into out from the state in
// *bits, which it advances, up to the first chunk that holds the delimiter
// (unless escaping) or, with ks->check_quoting, malformed quoting. out must
// have room for kernel_room(n, ks) bytes: a kernel never writes more bytes
// than it consumes (escaping, twice as many), but may write scratch past what
// it reports written, up to CHUNK bytes (escaping, up to twice the chunks it
// consumed and CHUNK more, in all). Each kernel is one of these, in a file of
// its own, listed in the table of engines (engines.cpp).
using kernel_signature = kernel_result(const unsigned char *in, std::size_t n, unsigned char *out, scan_bits *bits,
                                       const kernel_settings *ks);
using kernel_fn = kernel_signature *;

inline std::size_t kernel_room(std::size_t n, const kernel_settings &ks)
{
    return (ks.escapes ? 2 * n : n) + CHUNK;
}

// Counts the bytes in [from, to) that equal `byte`: each kernel file has one,
// for strict checking's line numbers and for the workers' quote parity.
using count_signature = std::uint64_t(const unsigned char *from, const unsigned char *to, unsigned char byte);
using count_fn = count_signature *;

// convert_neon runs on every little-endian aarch64 CPU: Advanced SIMD is part
// of the architecture. It reads vector lanes as little-endian words, so
// big-endian aarch64 keeps the byte-at-a-time path.
#if defined(__aarch64__) && !defined(__ARM_BIG_ENDIAN)
#define PLOXA_NEON_KERNEL 1
#endif

// Quote-free chunks inside quotes that must come in a row before a kernel
// gives them a path of their own. Text often has one or two between chunks
// with quotes, where a branch on the kind of each chunk would often be
// mispredicted, which costs more than taking them down the path for chunks
// with quotes.
constexpr std::size_t QUOTE_FREE_RUN = 3;

// Parity of the set bits up to and including each bit.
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

#if defined(__x86_64__)
// The same in one carry-less multiplication by `ones` (all bits set), for the
// kernels of CPUs that have it. Always inlined, so that the multiplier stays
// where the kernel put it.
__attribute__((target("pclmul"), always_inline)) inline std::uint64_t prefix_xor_clmul(std::uint64_t x, __m128i ones)
{
    __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)), ones, 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

__attribute__((target("pclmul"), always_inline)) inline std::uint64_t prefix_xor_clmul(std::uint64_t x)
{
    return prefix_xor_clmul(x, _mm_set1_epi8(-1));
}
#endif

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

// With LF record ends (-l), given the CRs and LFs outside quotes of a chunk:
// the LFs to drop, those right after such a CR, since the CR has become the
// record's LF; moves last_cr past the chunk. So CR LF and a lone CR each end
// a record with one LF, deciding each byte from the bytes before it alone.
inline std::uint64_t lf_after_cr(std::uint64_t cr_outside, std::uint64_t lf_outside, std::uint64_t &last_cr)
{
    std::uint64_t drop = lf_outside & ((cr_outside << 1) | last_cr);
    last_cr = cr_outside >> 63;
    return drop;
}

// Whether a byte separates fields or records, for strict checking. Without
// a branch, which would often be mispredicted.
inline bool separates(unsigned char b, unsigned char sep)
{
    return (b == sep) | (b == '\r') | (b == '\n');
}

// Strict checking in the loop over the chunks keeps what it needs to refuse
// a chunk (whether the byte before is an "other" byte, neither a quote nor a
// separator) and where the last quote that opened a section is: the chunk
// and the mask of such quotes in it. The line feeds are counted after the
// loop, over what it consumed, which spares the loop's registers.
struct strict_loop {
    std::uint64_t other_before;   // 1 when the last byte is neither a quote nor a separator
    const unsigned char *opening_chunk;   // null: no section opened in this call
    std::uint64_t openings;               // its quotes that opened a section
};

// Where fields start, from the loop's view of it and back: outside quotes, a
// field starts after a separator, that is after a byte that is neither a
// quote nor another byte.
inline strict_loop strict_loop_from(const scan_bits &bits)
{
    return {~(bits.field_start | bits.last_quote) & 1, nullptr, 0};
}

// Strict checking of the chunk at `chunk`, given its quote bits, the parity
// before each byte, the last quote bit from before it, and its bits for the
// bytes that end a field (separators, CR and LF: `field_ends`). False where
// its quoting is malformed: a quote next to a byte that is neither a quote
// nor one that ends a field, outside quotes (before such a byte, a quote that
// closed a section; after one, a quote that opens a section). Else the loop
// is moved past the chunk.
inline bool check_chunk(const unsigned char *chunk, std::uint64_t quote, std::uint64_t before,
                        std::uint64_t last_quote, std::uint64_t field_ends, strict_loop &loop)
{
    std::uint64_t other = ~(quote | field_ends);
    std::uint64_t prev_quote = (quote << 1) | last_quote;
    std::uint64_t prev_other = (other << 1) | loop.other_before;
    // A quote and an other byte side by side, in either order.
    if (~before & (quote ^ prev_quote) & (other ^ prev_other))
        return false;
    // Kept by selection, not by a branch, which would often be mispredicted.
    std::uint64_t opening = quote & ~before & ~prev_quote;
    loop.opening_chunk = opening ? chunk : loop.opening_chunk;
    loop.openings = opening ? opening : loop.openings;
    loop.other_before = other >> 63;
    return true;
}

// The same for the chunk without quotes at `chunk`, where only the first
// byte can be malformed (after a quote that closed a section in the chunk
// before). `inside`: wholly inside quotes.
inline bool check_quote_free_chunk(bool inside, std::uint64_t last_quote, const unsigned char *chunk,
                                   unsigned char sep, strict_loop &loop)
{
    if (inside) {
        loop.other_before = 1;   // whichever: no field starts inside quotes
        return true;
    }
    // The quote comes first, rarely there: a branch on the byte alone would
    // often be mispredicted.
    if (__builtin_expect(last_quote != 0, 0) && !separates(chunk[0], sep))
        return false;
    loop.other_before = !separates(chunk[CHUNK - 1], sep);
    return true;
}

// After the loop, with the parity bits past it: the strict bits past the
// chunks [in, end), with `count` giving the line feeds in a range of bytes.
// A section still open at the end that opened in this call opened at the
// last opening quote the loop saw; one open since before it, at none.
template <class Count>
inline void finish_strict(scan_bits &bits, const strict_loop &loop, const unsigned char *in, const unsigned char *end,
                          Count count)
{
    bits.field_start = !loop.other_before && !bits.last_quote && !bits.odd;
    bool open = bits.odd || bits.last_quote;
    if (open && loop.opening_chunk) {
        const unsigned char *opening = loop.opening_chunk + 63 - __builtin_clzll(loop.openings);
        std::uint64_t before = count(in, opening);
        bits.opened_at = bits.line_feeds + before + 1;
        bits.line_feeds += before + count(opening, end);
    } else {
        bits.line_feeds += count(in, end);
    }
}

// One chunk of a checking pass of its own, before a conversion loop that
// checks nothing (SSE2, NEON): checks it and moves the parity bits in `past`
// past it; false, with `past` as it was, where the chunk is malformed.
inline bool check_pass_chunk(const unsigned char *chunk, std::uint64_t quote, std::uint64_t field_ends,
                             scan_bits &past, strict_loop &loop)
{
    std::uint64_t through = prefix_xor(quote) ^ past.odd;
    if (!check_chunk(chunk, quote, through ^ quote, past.last_quote, field_ends, loop))
        return false;
    past.odd = static_cast<std::uint64_t>(static_cast<std::int64_t>(through) >> 63);
    past.last_quote = quote >> 63;
    return true;
}

// After such a pass over [in, end): the strict bits past it go to `bits`,
// whose parity the conversion then advances.
template <class Count>
inline void finish_check_pass(scan_bits &bits, scan_bits past, const strict_loop &loop, const unsigned char *in,
                              const unsigned char *end, Count count)
{
    finish_strict(past, loop, in, end, count);
    bits.field_start = past.field_start;
    bits.line_feeds = past.line_feeds;
    bits.opened_at = past.opened_at;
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

// Copies 8-byte words: reads up to 7 bytes past src + n, writes up to 7 past dst + n.
inline void copy_words(unsigned char *dst, const unsigned char *src, std::size_t n)
{
    for (std::size_t i = 0; i < n; i += 8)
        __builtin_memcpy(dst + i, src + i, 8);
}

// Copies the 64 bytes at src to dst without the dropped ones; returns the
// count written. It copies 8-byte words, so it reads up to 8 bytes past the
// chunk at src and writes up to 8 bytes past the end of what it writes.
inline std::size_t compact_chunk(unsigned char *dst, const unsigned char *src, std::uint64_t drop)
{
    unsigned char *start = dst;
    std::size_t from = 0;
    while (drop) {
        std::size_t at = static_cast<std::size_t>(__builtin_ctzll(drop));
        copy_words(dst, src + from, at - from);
        dst += at - from;
        from = at + 1;
        drop &= drop - 1;
    }
    copy_words(dst, src + from, CHUNK - from);
    dst += CHUNK - from;
    return static_cast<std::size_t>(dst - start);
}

// Escaping: the letter written after the backslash for a byte escaped.
inline unsigned char escape_letter(unsigned char b)
{
    return b == '\t' ? 't' : b == '\r' ? 'r' : b == '\n' ? 'n' : b;
}

// Escaping: the bytes of a chunk escaped only inside quotes, from its bits
// of separators, CRs and LFs. A chunk's bytes escaped are these where they
// stand inside quotes, and those in ks->escaped wherever they stand.
inline std::uint64_t escaped_inside_quotes(const kernel_settings *ks, std::uint64_t sep, std::uint64_t cr,
                                           std::uint64_t lf)
{
    return (sep & ks->escape_sep) | (cr & ks->escape_cr) | (lf & ks->escape_lf);
}

// The bits set in x. Spelled out: without a POPCNT instruction (SSE2 is
// built for every x86-64 CPU) the builtin calls the compiler's runtime
// library, which the program does not otherwise need; with one, compilers
// turn this into it.
inline std::size_t bits_set(std::uint64_t x)
{
    x -= (x >> 1) & 0x5555555555555555;
    x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
    return static_cast<std::size_t>((x * 0x0101010101010101) >> 56);
}

// Writes the n bytes packed at `packed` (those of a chunk marked in `keep`)
// to dst, with a backslash before each that came from a byte marked in
// `escape`, and TAB, CR and LF there as their letters; returns the end. Reads
// up to 8 bytes past packed + n, and writes up to 8 past the end.
inline unsigned char *insert_backslashes(unsigned char *dst, const unsigned char *packed, std::size_t n,
                                         std::uint64_t escape, std::uint64_t keep)
{
    std::size_t from = 0;
    while (escape) {
        std::size_t at = bits_set(keep & ((escape & (0 - escape)) - 1));
        copy_words(dst, packed + from, at - from);
        dst += at - from;
        dst[0] = '\\';
        dst[1] = escape_letter(packed[at]);
        dst += 2;
        from = at + 1;
        escape &= escape - 1;
    }
    copy_words(dst, packed + from, n - from);
    return dst + (n - from);
}
