// convert: turns one input stream of CSV into delimited text.
//
// classify_byte is the definition of the dialect. The fast path (the kernels
// in convert_kernels.hpp) converts whole 64-byte chunks at once and must give
// exactly what classify_byte gives byte by byte: it never handles a chunk that
// holds the output delimiter, which is left to classify_byte so that the run
// ends at that very byte, with the same output written before it.
//
// Input is read in large pieces (ahead of the conversion: input.cpp) but
// converted in BLOCK_SIZE blocks as they complete: a failed read loses the
// whole block it fell in, as a failed read of one block would (with -u, the
// bytes since the last wait for input).

#include "convert.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "convert_kernels.hpp"
#include "input.hpp"
#include "output.hpp"
#include "run.hpp"

unsigned char out_delim = '|';
const char *cr_repl;
const char *lf_repl;

bool in_quotes;
bool quote_pending;

// Standard input stays at its end once it has reported it.
static bool stdin_ended;

int classify_byte(unsigned char &b)
{
    if (b == out_delim) {
        // Our own complaint: no system error goes with it.
        errno = 0;
        fatal_error("error: found output delimiter in input data");
    }
    if (quote_pending) {
        quote_pending = false;
        if (b == '"')
            return EMIT;   // doubled quote: one literal quote, still inside
        in_quotes = false;  // the earlier quote closed the section
    } else if (!in_quotes && b == '"') {
        in_quotes = true;
        return DROP;
    }
    if (!in_quotes) {
        if (b == ',')
            b = out_delim;
        return EMIT;
    }
    switch (b) {
    case '"':
        quote_pending = true;
        return DROP;
    case '\r':
        return QUOTED_CR;
    case '\n':
        return QUOTED_LF;
    default:
        return EMIT;
    }
}

// Lengths of the replacements, measured once the settings are final.
static std::size_t cr_len, lf_len;

// A quoted line break becomes its replacement, or one space when none is set.
static void write_replacement(const char *repl, std::size_t len)
{
    if (repl)
        write_string(reinterpret_cast<const unsigned char *>(repl), len);
    else
        write_char(' ');
}

// Kept out of line: with one caller, classify_byte is inlined into its loop.
__attribute__((noinline)) static void convert_bytewise(const unsigned char *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        switch (classify_byte(b)) {
        case EMIT:
            write_char(b);
            break;
        case DROP:
            break;
        case QUOTED_CR:
            write_replacement(cr_repl, cr_len);
            break;
        case QUOTED_LF:
            write_replacement(lf_repl, lf_len);
            break;
        }
    }
}

// The fastest kernel this build and CPU run, or none. SSE2 is part of x86-64
// and Advanced SIMD of aarch64, so only AVX2 (with carry-less multiplication)
// needs asking.
static kernel_fn pick_kernel()
{
#if defined(PLOXA_SCALAR_ONLY)
    return nullptr;
#elif defined(__x86_64__) && defined(PLOXA_SSE2_ONLY)
    return convert_sse2;
#elif defined(__x86_64__)
    return cpu_runs_avx2() ? convert_avx2 : convert_sse2;
#elif defined(PLOXA_NEON_KERNEL)
    return convert_neon;
#else
    return nullptr;
#endif
}

// A replacement the fast path can write: one byte, or nothing.
static bool short_replacement(const char *repl, unsigned char &byte, std::uint64_t &keep)
{
    if (repl && repl[0] && repl[1])
        return false;
    byte = repl ? static_cast<unsigned char>(repl[0]) : ' ';
    keep = repl && !repl[0] ? 0 : ~std::uint64_t{0};
    return true;
}

bool kernel_settings_for_run(kernel_settings *ks)
{
    ks->delim = out_delim;
    return short_replacement(cr_repl, ks->cr_byte, ks->keep_cr) &&
           short_replacement(lf_repl, ks->lf_byte, ks->keep_lf);
}

// The kernel and its settings, chosen at the first conversion, when the
// settings are final; a null kernel when the replacements are too long for it.
static kernel_fn kernel;
static kernel_settings settings;
static bool settings_read;

static void convert_bytes(const unsigned char *p, std::size_t n)
{
    if (!settings_read) {
        cr_len = cr_repl ? std::strlen(cr_repl) : 0;
        lf_len = lf_repl ? std::strlen(lf_repl) : 0;
        kernel = kernel_settings_for_run(&settings) ? pick_kernel() : nullptr;
        settings_read = true;
    }
    while (kernel && n >= CHUNK) {
        std::size_t span = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        scan_bits bits = bits_from_flags(in_quotes, quote_pending);
        std::size_t written = 0;
        std::size_t used = kernel(p, span, output_reserve(span + CHUNK), &written, &bits, &settings);
        flags_from_bits(bits, in_quotes, quote_pending);
        output_commit(written);
        p += used;
        n -= used;
        if (used < span - span % CHUNK) {
            // This chunk holds the delimiter.
            convert_bytewise(p, CHUNK);
            p += CHUNK;
            n -= CHUNK;
        }
    }
    convert_bytewise(p, n);
}

int convert_stream(FILE *stream)
{
    if (stream == stdin && stdin_ended) {
        flush_output();
        return 0;
    }
    input_begin(stream);
    const unsigned char *rest = nullptr;
    std::size_t held = 0;
    input_piece piece{};
    bool may_wait = true;
    while (piece.state == 0) {
        if (may_wait)
            output_before_wait();
        piece = input_next(rest, held);
        may_wait = piece.came_short;
        // With -u, what came before a wait is converted, so that it can be
        // written before ploxa waits.
        bool all = piece.state == 1 || (unbuffered && may_wait);
        std::size_t whole = all ? piece.size : piece.size - piece.size % BLOCK_SIZE;
        convert_bytes(piece.data, whole);
        rest = piece.data + whole;
        held = piece.size - whole;
    }
    if (stream == stdin)
        stdin_ended = true;
    if (piece.state < 0) {
        errno = piece.error;
        return -1;
    }
    flush_output();
    return 0;
}
