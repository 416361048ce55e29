// convert_span: converts a span of bytes with the dialect, into a sink the
// caller owns: the conversion's output buffer (output.hpp), a worker's block
// (parallel.cpp), or a test's string.
//
// A kernel (convert_kernels.hpp) takes every whole chunk it can; where it
// stops, another rule decides the chunk before it (the delimiter, which ends
// the run; quoting that -c refuses and -x reads its own way), and the byte
// path applies that rule to the chunk. convert_span is the one place that
// decides what follows a stop: the byte path takes the chunk, and unless the
// chunk ends the run the kernel goes on after it. So a reason to stop that a
// later reading adds needs no branch of its own, and cannot leave the rest of
// a span to the byte path by mistake.
//
// A sink takes bytes with put(c) and put(s, n), and lends a kernel room for
// n bytes with room(n), of which commit(n) keeps the first n. A sink that
// ends the run at a stop (ENDS_RUN) keeps what the byte path wrote before the
// stopping byte, as the output must; one that does not (a worker's) is put
// back to where the chunk started, with the state, for the conversion to
// convert that chunk again through its own output: mark() and undo(mark).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "convert_kernels.hpp"
#include "dialect.hpp"
#include "io_sizes.hpp"
#include "scanner.hpp"

// Where the byte path stopped short of the end of what it was given.
struct byte_stop {
    // STRAY_QUOTE: reading quotes at field starts, the byte after a stray
    // quote, whose record is to be read again; nothing of that byte written.
    // GUESSED_THE_DELIMITER: -a's guess of the separator is the output
    // delimiter (`where` holds the byte).
    // COMPRESSED: the input starts as compressed data does.
    enum kind_t { NONE, DELIMITER, MALFORMED, STRAY_QUOTE, GUESSED_THE_DELIMITER, COMPRESSED } kind = NONE;
    csv_fault fault = NO_FAULT;   // MALFORMED: what
    std::size_t where = 0;        // the offset of the stopping byte in what was given

    explicit operator bool() const { return kind != NONE; }
};

// A CR's or LF's replacement inside quotes, which escaping writes as data.
template <class Sink> inline void put_replacement(Sink &out, const char *text, std::size_t len, const dialect &d)
{
    auto bytes = reinterpret_cast<const unsigned char *>(text);
    if (!d.escapes) {
        out.put(bytes, len);
        return;
    }
    for (std::size_t i = 0; i < len; i++) {
        if (unsigned char letter = d.escape_of(bytes[i])) {
            out.put('\\');
            out.put(letter);
        } else {
            out.put(bytes[i]);
        }
    }
}

// Writes what a scanner step that does not stop asks for.
template <class Sink> inline void put_step(Sink &out, byte_class step, unsigned char b, const dialect &d)
{
    switch (step) {
    case EMIT:
        out.put(b);
        break;
    case ESCAPED:
        out.put('\\');
        out.put(b);
        break;
    case QUOTED_CR:
        put_replacement(out, d.cr_text, d.cr_len, d);
        break;
    case QUOTED_LF:
        put_replacement(out, d.lf_text, d.lf_len, d);
        break;
    case DROP:
    case IS_DELIMITER:
    case AFTER_STRAY_QUOTE:
        break;
    }
}

// The byte path over p[0, n) from the state `state`, which it advances; stops
// at the delimiter or, checking, at malformed CSV, before writing anything
// for that byte. Reading quotes where fields start or checking them, sets
// `record_from` past each record end (a CR or LF outside quotes) it passes.
template <quote_reading reading, class Sink>
byte_stop convert_bytewise(const unsigned char *p, std::size_t n, scanner &state, const dialect &rules, Sink &out,
                           std::size_t &record_from)
{
    constexpr bool strict = reading == quote_reading::strict;
    // Copies, so that they stay in registers: the stores into the sink could
    // alias the originals.
    scanner scan = state;
    const dialect d = rules;
    byte_stop at;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        if (strict && !d.refuses(b)) {
            if (csv_fault fault = scan.check_byte(b, d)) {
                at = {byte_stop::MALFORMED, fault, i};
                break;
            }
        }
        bool was_outside = !scan.in_quotes;
        byte_class step = reading == quote_reading::at_field_start ? scan.classify_byte_at_field_start(b, d)
                                                                   : scan.classify_byte(b, d);
        if (step >= IS_DELIMITER) {
            at = {step == IS_DELIMITER ? byte_stop::DELIMITER : byte_stop::STRAY_QUOTE, NO_FAULT, i};
            break;
        }
        put_step(out, step, b, d);
        if (reading != quote_reading::lenient) {
            scan.follow_byte(p[i], was_outside, d);
            if (!scan.in_quotes && (p[i] == '\r' || p[i] == '\n'))
                record_from = i + 1;
        }
    }
    state = scan;
    return at;
}

template <class Sink>
byte_stop convert_bytewise(const unsigned char *p, std::size_t n, scanner &state, const dialect &d, Sink &out,
                           std::size_t &record_from)
{
    switch (d.reading) {
    case quote_reading::strict:
        return convert_bytewise<quote_reading::strict>(p, n, state, d, out, record_from);
    case quote_reading::at_field_start:
        return convert_bytewise<quote_reading::at_field_start>(p, n, state, d, out, record_from);
    case quote_reading::lenient:
        break;
    }
    return convert_bytewise<quote_reading::lenient>(p, n, state, d, out, record_from);
}

template <class Sink>
byte_stop convert_bytewise(const unsigned char *p, std::size_t n, scanner &state, const dialect &d, Sink &out)
{
    std::size_t unused = 0;
    return convert_bytewise(p, n, state, d, out, unused);
}

// The last `byte` in p[0, n), or null: glibc's memrchr where there is one.
inline const unsigned char *last_byte(const unsigned char *p, std::size_t n, unsigned char byte)
{
#ifdef __GLIBC__
    return static_cast<const unsigned char *>(memrchr(p, byte, n));
#else
    while (n > 0)
        if (p[--n] == byte)
            return p + n;
    return nullptr;
#endif
}

// Where the record after the last record end (a CR or LF outside quotes) in
// p[0, n) starts, or 0 for none, for bytes a kernel converted checking their
// quoting: valid CSV, in which every quote turns the quoting, so that going
// back from the end with `inside`, whether the bytes at the end are inside
// quotes, each quote passed turns it back.
inline std::size_t record_start_in_checked(const unsigned char *p, std::size_t n, bool inside)
{
    std::size_t end = n;
    for (;;) {
        if (inside) {
            const unsigned char *q = last_byte(p, end, '"');
            if (!q)
                return 0;
            end = static_cast<std::size_t>(q - p);
            inside = false;
            continue;
        }
        // Outside quotes: the last quote, LF or CR, whichever comes last.
        std::size_t i = end;
        bool quote = false;
        while (i > 0 && !quote) {
            unsigned char b = p[--i];
            if (b == '\n' || b == '\r')
                return i + 1;
            quote = b == '"';
        }
        if (!quote)
            return 0;
        end = i;
        inside = true;
    }
}

// What a kernel leaves in scan_bits::opened_at where no quoted field opens in
// its call.
constexpr std::uint64_t NOT_OPENED = ~std::uint64_t{0};

// How a span ended: at a stop of the byte path, or (NONE) after all of it;
// `used` is how much of it was converted before the chunk (or the last bytes)
// that the byte path stopped in. Reading quotes where fields start or
// checking them, `record_from` is where the record after the last record end
// in the converted part starts; 0 for none.
struct span_end {
    byte_stop stop;
    std::size_t used;
    std::size_t record_from = 0;
};

// Converts p[0, n) from `scan`, which it advances: the kernel, where there is
// one, in spans of BLOCK_SIZE (half that when escaping), and the byte path
// each chunk the kernel stops before and the last bytes, fewer than a chunk,
// after it. `kernel_bytes` counts what the kernel converted.
template <class Sink>
span_end convert_span(const unsigned char *p, std::size_t n, scanner &scan, const dialect &d, kernel_fn kernel,
                      Sink &out, std::uint64_t &kernel_bytes)
{
    std::size_t done = 0, record_from = 0;
    while (done < n) {
        bool whole_chunk = kernel && n - done >= CHUNK;
        if (whole_chunk) {
            // Escaping, half a block, whose output fits the room of a
            // block's: so the output syncs as often as without escapes.
            std::size_t most = d.kernel.escapes ? BLOCK_SIZE / 2 : BLOCK_SIZE;
            std::size_t span = n - done < most ? n - done : most;
            scan_bits bits = scan.bits();
            // Whether a quoted field opens in the call: the kernel notes where.
            std::uint64_t opened_before = bits.opened_at;
            bits.opened_at = NOT_OPENED;
            kernel_result r = kernel(p + done, span, out.room(kernel_room(span, d.kernel)), &bits, &d.kernel);
            bool opened = bits.opened_at != NOT_OPENED;
            if (!opened)
                bits.opened_at = opened_before;
            bool inside_before = scan.in_quotes && !scan.quote_pending;
            scan.take_bits(bits);
            out.commit(r.written);
            // Reading a stray quote's record again needs to know where
            // records start. A call wholly inside one quoted field ends none.
            bool inside_after = scan.in_quotes && !scan.quote_pending;
            if (d.recovers() && r.used && !(inside_before && inside_after && !opened)) {
                if (std::size_t from = record_start_in_checked(p + done, r.used, inside_after)) {
                    record_from = done + from;
                    scan.strays_stand = false;   // the record whose stray quotes stood has ended
                }
            }
            done += r.used;
            kernel_bytes += r.used;
            if (r.why == kernel_stop::end)
                continue;
        }
        // A kernel stops only before a whole chunk, which is all the byte
        // path takes before the kernel goes on.
        std::size_t take = whole_chunk ? CHUNK : n - done;
        scanner before = scan;
        [[maybe_unused]] auto mark = out.mark();
        std::size_t chunk_record_from = 0;
        byte_stop s = convert_bytewise(p + done, take, scan, d, out, chunk_record_from);
        s.where += done;
        if (s) {
            if constexpr (!Sink::ENDS_RUN) {
                scan = before;
                out.undo(mark);
                return {s, done, record_from};
            }
        }
        if (chunk_record_from)
            record_from = done + chunk_record_from;
        if (s)
            return {s, done, record_from};
        done += take;
    }
    return {byte_stop{}, done, record_from};
}
