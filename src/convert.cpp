// convert: turns input streams of CSV into delimited text.
//
// classify_byte is the definition of the dialect. The fast path (the kernels
// in convert_kernels.hpp) converts whole 64-byte chunks at once and must give
// exactly what classify_byte gives byte by byte: it never handles a chunk that
// holds the output delimiter, which is left to classify_byte so that the
// conversion stops at that very byte, with the same output written before it.
//
// Input is read in large pieces (ahead of the conversion: input.cpp) but
// converted in BLOCK_SIZE blocks as they complete: a failed read loses the
// whole block it fell in, as a failed read of one block would (with -u, the
// bytes since the last wait for input).

#include "convert.hpp"

#include <cstdint>
#include <cstring>

#include "input.hpp"
#include "io_sizes.hpp"
#include "output.hpp"

int scanner::classify_byte(unsigned char &b)
{
    if (b == out_delim)
        return FOUND_DELIM;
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

const char *engine_name(engine e)
{
    switch (e) {
    case engine::sse2: return "sse2";
    case engine::avx2: return "avx2";
    case engine::neon: return "neon";
    case engine::bytewise: break;
    }
    return "bytewise";
}

// SSE2 is part of x86-64 and Advanced SIMD of aarch64, so only AVX2 (with
// carry-less multiplication) needs asking.
bool engine_runs_here(engine e)
{
    switch (e) {
    case engine::bytewise:
        return true;
#if defined(__x86_64__)
    case engine::sse2:
        return true;
    case engine::avx2:
        return cpu_runs_avx2();
#endif
#if defined(PLOXA_NEON_KERNEL)
    case engine::neon:
        return true;
#endif
    default:
        return false;
    }
}

engine default_engine()
{
#if defined(PLOXA_ENGINE)
    return engine::PLOXA_ENGINE;
#else
    for (engine e : {engine::avx2, engine::sse2, engine::neon})
        if (engine_runs_here(e))
            return e;
    return engine::bytewise;
#endif
}

namespace {

kernel_fn kernel_of(engine e)
{
    switch (e) {
#if defined(__x86_64__)
    case engine::sse2: return convert_sse2;
    case engine::avx2: return convert_avx2;
#endif
#if defined(PLOXA_NEON_KERNEL)
    case engine::neon: return convert_neon;
#endif
    default: return nullptr;
    }
}

// A replacement the fast path can write: one byte, or nothing.
bool short_replacement(const char *repl, unsigned char &byte, std::uint64_t &keep)
{
    if (repl && repl[0] && repl[1])
        return false;
    byte = repl ? static_cast<unsigned char>(repl[0]) : ' ';
    keep = repl && !repl[0] ? 0 : ~std::uint64_t{0};
    return true;
}

// A quoted line break becomes its replacement, or one space when none is set.
inline void write_replacement(const char *repl, std::size_t len)
{
    if (repl)
        write_string(reinterpret_cast<const unsigned char *>(repl), len);
    else
        write_char(' ');
}

}  // namespace

bool kernel_settings_for(const conversion_settings &settings, kernel_settings *ks)
{
    ks->delim = settings.out_delim;
    return short_replacement(settings.cr_repl, ks->cr_byte, ks->keep_cr) &&
           short_replacement(settings.lf_repl, ks->lf_byte, ks->keep_lf);
}

conversion::conversion(const conversion_settings &settings, engine e)
    : settings_(settings),
      cr_len_(settings.cr_repl ? std::strlen(settings.cr_repl) : 0),
      lf_len_(settings.lf_repl ? std::strlen(settings.lf_repl) : 0),
      kernel_settings_()
{
    scan_.out_delim = settings.out_delim;
    kernel_ = kernel_settings_for(settings, &kernel_settings_) ? kernel_of(e) : nullptr;
}

// False at the delimiter, whose block is left unconverted from there on.
// Kept out of line, so that classify_byte is inlined into its loop, and the
// state kept in locals, which the calls to the output buffer cannot change.
__attribute__((noinline)) bool conversion::convert_bytewise(const unsigned char *p, std::size_t n)
{
    scanner scan = scan_;
    const char *cr_repl = settings_.cr_repl, *lf_repl = settings_.lf_repl;
    std::size_t cr_len = cr_len_, lf_len = lf_len_;
    bool found = false;
    for (std::size_t i = 0; i < n && !found; i++) {
        unsigned char b = p[i];
        switch (scan.classify_byte(b)) {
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
        case FOUND_DELIM:
            found = true;
            break;
        }
    }
    scan_ = scan;
    return !found;
}

// False at the delimiter.
bool conversion::convert_bytes(const unsigned char *p, std::size_t n)
{
    while (kernel_ && n >= CHUNK) {
        std::size_t span = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        scan_bits bits = bits_from_flags(scan_.in_quotes, scan_.quote_pending);
        std::size_t written = 0;
        std::size_t used = kernel_(p, span, output_reserve(span + CHUNK), &written, &bits, &kernel_settings_);
        flags_from_bits(bits, scan_.in_quotes, scan_.quote_pending);
        output_commit(written);
        p += used;
        n -= used;
        // A chunk the kernel left holds the delimiter.
        if (used < span - span % CHUNK)
            return convert_bytewise(p, CHUNK);
    }
    return convert_bytewise(p, n);
}

stream_end conversion::convert_stream(std::FILE *stream)
{
    if (stream == stdin && stdin_ended_) {
        flush_output();
        return {};
    }
    // Handing over before each wait needs each read to be ploxa's own, so that
    // it knows when one may wait.
    bool hand_over = settings_.hand_over_before_waits;
    input_begin(stream, !hand_over);
    const unsigned char *rest = nullptr;
    std::size_t held = 0;
    input_piece piece{};
    bool may_wait = true;
    bool found_delimiter = false;
    while (piece.state == 0 && !found_delimiter) {
        if (may_wait)
            output_before_wait(hand_over);
        piece = input_next(rest, held);
        // After a short read the next may wait; handing over, so may any
        // read for which no input is ready.
        may_wait = piece.came_short || (hand_over && piece.state == 0 && !input_ready_now(stream));
        // Handing over before a wait, what came before it is converted, so
        // that it can be written before ploxa waits.
        bool all = piece.state == 1 || (hand_over && may_wait);
        std::size_t whole = all ? piece.size : piece.size - piece.size % BLOCK_SIZE;
        found_delimiter = !convert_bytes(piece.data, whole);
        rest = piece.data + whole;
        held = piece.size - whole;
    }
    if (stream == stdin)
        stdin_ended_ = true;
    if (found_delimiter)
        return {stream_end::FOUND_DELIMITER};
    if (piece.state < 0)
        return {stream_end::READ_FAILED, piece.error};
    flush_output();
    return {};
}
