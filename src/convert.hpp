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
    unsigned char out_delim = '|';   // replaces each comma outside quotes
    const char *cr_repl = nullptr;   // replaces CR inside quotes; null means one space
    const char *lf_repl = nullptr;   // replaces LF inside quotes; null means one space
    // Everything converted is handed to standard output before each read
    // that may wait, rather than in whole pieces (-u).
    bool hand_over_before_waits = false;
    // Malformed CSV is refused with its place instead of read leniently (-c).
    bool strict = false;
};

// What one scanner step asks the caller to write, or that the run ends there.
enum byte_class { EMIT = 0, DROP = 1, QUOTED_CR = 2, QUOTED_LF = 3, FOUND_DELIM = 4 };

// What strict checking refuses. Read leniently, a quote opens a quoted
// section wherever it stands, a closing quote may be followed by anything,
// and a section left open at the end is simply abandoned.
enum csv_fault { NO_FAULT, QUOTE_IN_UNQUOTED_FIELD, TEXT_AFTER_CLOSING_QUOTE, QUOTED_FIELD_NOT_CLOSED };

// The dialect, one byte at a time. The state is carried across blocks and
// inputs for the whole run: inside a quoted section, and a quote met there
// whose meaning the next byte decides (it closes the section or starts a
// doubled quote).
struct scanner {
    unsigned char out_delim = '|';
    bool in_quotes = false;
    bool quote_pending = false;

    // One step over byte b, which it may rewrite (a separating comma becomes
    // out_delim). The output delimiter is FOUND_DELIM in every state, and
    // changes nothing.
    byte_class classify_byte(unsigned char &b);

    // Strict checking follows where fields start and counts lines.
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

// How the conversion of one input ended.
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

    bool strict() const { return settings_.strict; }

private:
    // Where a conversion of bytes stopped: at the delimiter, at malformed
    // CSV, or (INPUT_ENDED) not at all.
    struct stop {
        stream_end::kind_t kind;
        csv_fault fault;
    };
    stop convert_pieces(std::FILE *stream, input_piece &piece);
    stop convert_bytes(const unsigned char *p, std::size_t n);
    template <bool strict> stop convert_bytewise(const unsigned char *p, std::size_t n);
    stream_end ended_at(const stop &s, const char *name) const;

    conversion_settings settings_;
    scanner scan_;
    // A quoted field left open by an earlier input: where it opened.
    const char *open_field_name_ = nullptr;
    std::uint64_t open_field_line_ = 0;
    const char *previous_name_ = nullptr;
    std::size_t cr_len_, lf_len_;
    kernel_fn kernel_;   // null: the byte path converts everything
    kernel_settings kernel_settings_;
    // Standard input stays at its end once it has reported it.
    bool stdin_ended_ = false;
};
