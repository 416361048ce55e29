// dialect: what a run reads and writes, in one place. The options fill it in,
// settle() derives what the byte path and the kernels need, and from then on
// the scanner, the kernels and the workers all read this one object: none of
// them keeps a copy of its own.
#pragma once

#include <cstddef>

#include "convert_kernels.hpp"

// How quotes are read: wherever they stand (the default), strictly (-c), or
// opening a quoted field only where the field starts (-x).
enum class quote_reading { lenient, strict, at_field_start };

struct dialect {
    // From the options.
    unsigned char in_sep = ',';      // separates fields in the input (-F)
    unsigned char out_delim = '|';   // replaces each separator outside quotes (-d)
    const char *cr_repl = nullptr;   // replaces CR inside quotes (-r); null: see cr_text
    const char *lf_repl = nullptr;   // replaces LF inside quotes (-n); null: see lf_text
    // Malformed CSV is refused with its place instead of read leniently (-c).
    bool strict = false;
    // A quote opens a quoted field only as its first byte, as spreadsheets
    // read it, and is an ordinary byte elsewhere outside quotes (-x). Strict
    // checking, which refuses such quotes, decides where both are asked for.
    bool quotes_at_field_start = false;
    // Reading quotes at field starts, a record that holds a stray quote is
    // read again two other ways, where one fits the file better (-x, and -a,
    // which reads quotes so): recovery.cpp.
    bool rereads_strays = false;
    // Neither given (-F) nor guessed, the separator is the comma by default,
    // which the start of each input may show to be wrong.
    bool separator_by_default = true;
    // The input separator is guessed from the start of the input (-a), and
    // set here once the guess is made, before any byte is converted.
    bool guesses_separator = false;
    // Every record ends with LF (-l): outside quotes CR LF and a lone CR
    // become one LF, and a UTF-8 byte-order mark at an input's start is
    // dropped, so that line tools see Windows and old Mac files as any other.
    bool lf_record_ends = false;
    // Escaped output, which loaders read back exactly (-e): inside a field a
    // backslash, TAB, CR, LF and the delimiter are written after a backslash
    // (TAB, CR and LF as t, r and n), so that no byte of the input is
    // refused or lost. Records end with LF, as loaders want one kind.
    bool escapes = false;

    // Derived by settle().
    quote_reading reading = quote_reading::lenient;
    // What a CR and an LF inside quotes become: the replacement given, else
    // one space, or escaping, the byte itself, as data. Escaping writes
    // these as data too.
    const char *cr_text = " ", *lf_text = " ";
    std::size_t cr_len = 1, lf_len = 1;
    // What the kernels read; valid only where kernels_can is true, which it
    // is not when a replacement is longer than one byte: a kernel writes one
    // byte for each it reads, or escaping, two.
    kernel_settings kernel{};
    bool kernels_can = false;

    // Derives the rest from what the options set. Called once the separator
    // is known, and before any byte is converted.
    void settle();
    // Whether a record with a stray quote is read again: reading quotes at
    // field starts, unless strict checking, which refuses it, decides.
    bool recovers() const { return rereads_strays && reading == quote_reading::at_field_start; }
    // Whether byte b ends the run as the delimiter in the input: unless
    // escaping, which escapes it.
    bool refuses(unsigned char b) const { return b == out_delim && !escapes; }
    // Escaping: the letter written after a backslash for b, a byte of data;
    // 0 where b is written as it is. (The delimiter cannot be NUL then.)
    unsigned char escape_of(unsigned char b) const
    {
        switch (b) {
        case '\\': return '\\';
        case '\t': return 't';
        case '\r': return 'r';
        case '\n': return 'n';
        }
        return b == out_delim ? b : 0;
    }
};
