// scanner: the dialect, one byte at a time.
//
// classify_byte is the definition of the dialect, check_byte of what strict
// checking (-c) refuses, and classify_byte_at_field_start of reading quotes
// only where a field starts (-x). Every fast path must give exactly what
// these give. Inline, since the byte path's loops (convert_span.hpp) run one
// of them for every byte they take.
#pragma once

#include <cstdint>

#include "convert_kernels.hpp"
#include "dialect.hpp"

// What one scanner step asks the caller to write (ESCAPED: a backslash, then
// the byte), or that the byte is the output delimiter, which ends the run,
// or (reading quotes at field starts) that it follows a stray quote: the
// record it is in is to be read again. The two that stop come last.
enum byte_class {
    EMIT = 0,
    DROP = 1,
    QUOTED_CR = 2,
    QUOTED_LF = 3,
    ESCAPED = 4,
    IS_DELIMITER = 5,
    AFTER_STRAY_QUOTE = 6
};

// What strict checking refuses. Read leniently, a quote opens a quoted
// section wherever it stands, a closing quote may be followed by anything,
// a section left open at the end is simply abandoned, and a UTF-16 file is
// read as the bytes it is.
enum csv_fault {
    NO_FAULT,
    QUOTE_IN_UNQUOTED_FIELD,
    TEXT_AFTER_CLOSING_QUOTE,
    QUOTED_FIELD_NOT_CLOSED,
    UTF16_TEXT
};

// The UTF-8 byte-order mark, which spreadsheets write before the first field.
inline constexpr unsigned char BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};

// The state, carried across blocks and inputs for the whole run: inside a
// quoted section, and a quote met there whose meaning the next byte decides
// (it closes the section or starts a doubled quote). The settings come from
// the dialect each step is given.
struct scanner {
    bool in_quotes = false;
    bool quote_pending = false;
    // With LF record ends: the last byte was a CR outside quotes, which
    // became the record's LF, so an LF right after it is dropped.
    bool cr_before = false;

    // Strict checking, and reading quotes at field starts, follow where
    // fields start; strict checking counts lines.
    bool field_start = true;        // the next byte starts a field
    std::uint64_t line_feeds = 0;   // line feeds passed in this input
    std::uint64_t opened_at = 0;    // inside quotes: the line in this input where the section opened; 0: before it
    // Reading quotes at field starts: this record's stray quotes stand as
    // they are read, since it was read again (recovery.cpp). Until the
    // record ends.
    bool strays_stand = false;

    // One step over byte b, which it may rewrite (a separating in_sep becomes
    // out_delim, an escaped byte its letter). Unless escaping, the output
    // delimiter is IS_DELIMITER in every state, and changes nothing.
    byte_class classify_byte(unsigned char &b, const dialect &d)
    {
        if (d.refuses(b))
            return IS_DELIMITER;
        bool after_cr = cr_before;
        cr_before = false;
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
            if (b == d.in_sep) {
                b = d.out_delim;
            } else if (d.lf_record_ends && b == '\r') {
                b = '\n';
                cr_before = true;
            } else if (d.lf_record_ends && b == '\n' && after_cr) {
                return DROP;
            } else if (d.escapes && b != '\n' && b != '\r') {
                return escaped(b, d);
            }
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
            return d.escapes ? escaped(b, d) : EMIT;
        }
    }

    // Escaping: byte b of data as it is written.
    static byte_class escaped(unsigned char &b, const dialect &d)
    {
        unsigned char letter = d.escape_of(b);
        if (!letter)
            return EMIT;
        b = letter;
        return ESCAPED;
    }

    // The same where quotes open a field only at its start: a quote outside
    // quotes elsewhere is an ordinary byte. Needs field_start followed. A
    // quote that closes a quoted field and is followed by anything but the
    // separator, CR or LF is a stray one: the byte after it is
    // AFTER_STRAY_QUOTE, and changes nothing, unless the record's strays
    // stand.
    byte_class classify_byte_at_field_start(unsigned char &b, const dialect &d)
    {
        if (b == '"' && !d.refuses(b) && !in_quotes && !field_start)
            return EMIT;
        if (d.rereads_strays && quote_pending && !strays_stand && b != '"' && !separates(b, d.in_sep) &&
            !d.refuses(b))
            return AFTER_STRAY_QUOTE;
        return classify_byte(b, d);
    }

    // What is wrong with byte b where it stands, checked before classify_byte
    // takes it (but after the delimiter test, where there is one).
    csv_fault check_byte(unsigned char b, const dialect &d) const
    {
        if (quote_pending)
            return b == '"' || separates(b, d.in_sep) ? NO_FAULT : TEXT_AFTER_CLOSING_QUOTE;
        if (!in_quotes && b == '"' && !field_start)
            return QUOTE_IN_UNQUOTED_FIELD;
        return NO_FAULT;
    }

    // Follows byte b, as it was read, once classify_byte has taken it.
    void follow_byte(unsigned char b, bool was_outside, const dialect &d)
    {
        if (was_outside && in_quotes)
            opened_at = line_feeds + 1;
        field_start = !in_quotes && separates(b, d.in_sep);
        if (!in_quotes && (b == '\r' || b == '\n'))
            strays_stand = false;
        if (b == '\n')
            line_feeds++;
    }

    // At the start of an input, whose lines count from 1.
    void begin_input()
    {
        line_feeds = 0;
        opened_at = 0;
    }

    // The state as the kernels carry it, and back from them.
    scan_bits bits() const
    {
        scan_bits b = bits_from_flags(in_quotes, quote_pending);
        b.last_cr = cr_before;
        b.field_start = field_start;
        b.line_feeds = line_feeds;
        b.opened_at = opened_at;
        return b;
    }

    void take_bits(const scan_bits &b)
    {
        flags_from_bits(b, in_quotes, quote_pending);
        cr_before = b.last_cr != 0;
        field_start = b.field_start != 0;
        line_feeds = b.line_feeds;
        opened_at = b.opened_at;
    }
};
