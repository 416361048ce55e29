// convert: turns input streams of CSV into delimited text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert_kernels.hpp"
#include "engines.hpp"

struct input_piece;

// What a run converts with, from the options.
struct conversion_settings {
    unsigned char in_sep = ',';      // separates fields in the input (-F)
    unsigned char out_delim = '|';   // replaces each separator outside quotes
    const char *cr_repl = nullptr;   // replaces CR inside quotes; null means one space
    const char *lf_repl = nullptr;   // replaces LF inside quotes; null means one space
    // Everything converted is handed to standard output before each read
    // that may wait, rather than in whole pieces (-u).
    bool hand_over_before_waits = false;
    // Malformed CSV is refused with its place instead of read leniently (-c).
    bool strict = false;
    // A quote opens a quoted field only as its first byte, as spreadsheets
    // read it, and is an ordinary byte elsewhere outside quotes (-x). Strict
    // checking, which refuses such quotes, decides where both are asked for.
    bool quotes_at_field_start = false;
};

// What one scanner step asks the caller to write, or that the run ends there.
enum byte_class { EMIT = 0, DROP = 1, QUOTED_CR = 2, QUOTED_LF = 3, FOUND_DELIM = 4 };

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

// How quotes are read: wherever they stand (the default), strictly (-c), or
// opening a quoted field only where the field starts (-x).
enum class quote_reading { lenient, strict, at_field_start };

// The dialect, one byte at a time. The state is carried across blocks and
// inputs for the whole run: inside a quoted section, and a quote met there
// whose meaning the next byte decides (it closes the section or starts a
// doubled quote).
struct scanner {
    unsigned char out_delim = '|';
    bool in_quotes = false;
    bool quote_pending = false;
    unsigned char in_sep = ',';

    // One step over byte b, which it may rewrite (a separating in_sep becomes
    // out_delim). The output delimiter is FOUND_DELIM in every state, and
    // changes nothing.
    byte_class classify_byte(unsigned char &b);
    // The same where quotes open a field only at its start: a quote outside
    // quotes elsewhere is an ordinary byte. Needs field_start followed.
    byte_class classify_byte_at_field_start(unsigned char &b);

    // Strict checking, and reading quotes at field starts, follow where
    // fields start; strict checking counts lines.
    bool field_start = true;        // the next byte starts a field
    std::uint64_t line_feeds = 0;   // line feeds passed in this input
    std::uint64_t opened_at = 0;    // inside quotes: the line in this input where the section opened; 0: before it
    int bom_matched = -1;           // bytes of a byte-order mark at this input's start; -1: none can come

    // What is wrong with byte b where it stands, checked before classify_byte
    // takes it (but after the delimiter test).
    csv_fault check_byte(unsigned char b) const;
    // Follows byte b, as it was read, once classify_byte has taken it.
    void follow_byte(unsigned char b, bool was_outside);
    // At the start of an input: its lines count from 1, and a byte-order mark
    // may open it where a field starts.
    void begin_input();

    // The state as the kernels carry it, and back from them.
    scan_bits bits() const;
    void take_bits(const scan_bits &bits);
};

// How the conversion of one input ended, and what it found that the user
// should hear of.
struct stream_end {
    // OUTPUT_CLOSED: the reader of standard output has gone, where no
    // SIGPIPE ends the run (Windows); the refused write has been reported.
    enum kind_t { INPUT_ENDED, READ_FAILED, FOUND_DELIMITER, MALFORMED, OUTPUT_CLOSED } kind = INPUT_ENDED;
    int error = 0;                  // READ_FAILED: the failed read's errno
    csv_fault fault = NO_FAULT;     // MALFORMED: what
    // With strict checking, where: the input's name and the line, which for
    // a quoted field never closed is where it opened, perhaps in an earlier input.
    const char *name = nullptr;
    std::uint64_t line = 0;
    // The input started with a UTF-16 byte-order mark.
    bool utf16 = false;
    // INPUT_ENDED: the input ended inside a quoted field.
    bool in_quotes = false;
};

// Settings for the kernels; false when a replacement is longer than one
// byte, which only the byte-at-a-time path writes.
bool kernel_settings_for(const conversion_settings &settings, kernel_settings *ks);

// One run's conversion: its settings, its scanner state and its engine: the
// byte-at-a-time scanner, which defines the dialect, or a vector kernel,
// which must give exactly what it gives.
class conversion {
public:
    explicit conversion(const conversion_settings &settings, const engine &e = default_engine());

    // Converts the whole stream from the state the inputs before it left,
    // then hands its output to standard output. `name` names it in reports;
    // `last` says that no input follows, where strict checking refuses a
    // quoted field left open. An end other than INPUT_ENDED leaves the output
    // buffer as it was at that point, unwritten.
    stream_end convert_stream(std::FILE *stream, const char *name, bool last);

    quote_reading reading() const { return reading_; }

private:
    // Where a conversion of bytes stopped: at the delimiter, at malformed
    // CSV, or (INPUT_ENDED) not at all.
    struct stop {
        stream_end::kind_t kind;
        csv_fault fault;
    };
    stream_end convert_input(std::FILE *stream, const char *name, bool last);
    // Where the workers converted a file's whole blocks: how it ended, and
    // with a read error, its errno.
    struct blocks_end {
        stop at;
        int read_error;
    };
    blocks_end convert_blocks(std::FILE *stream);
    stop convert_pieces(std::FILE *stream, input_piece &piece);
    stop convert_bytes(const unsigned char *p, std::size_t n);
    template <quote_reading reading> stop convert_bytewise(const unsigned char *p, std::size_t n);
    stop convert_bytewise(const unsigned char *p, std::size_t n);
    void look_for_utf16(const unsigned char *p, std::size_t n);
    stream_end ended_at(const stop &s, const char *name) const;

    conversion_settings settings_;
    quote_reading reading_;
    scanner scan_;
    // The first two bytes of this input, as they arrive, and what they say.
    unsigned char first_bytes_[2] = {};
    std::size_t first_seen_ = 0;
    bool utf16_ = false;
    // A quoted field left open by an earlier input: where it opened.
    const char *open_field_name_ = nullptr;
    std::uint64_t open_field_line_ = 0;
    const char *previous_name_ = nullptr;
    std::size_t cr_len_, lf_len_;
    kernel_fn kernel_;   // null: the byte path converts everything
    count_fn count_;
    kernel_settings kernel_settings_;
    // Standard input stays at its end once it has reported it.
    bool stdin_ended_ = false;
};
