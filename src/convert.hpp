// convert: turns input streams of CSV into delimited text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "convert_span.hpp"
#include "dialect.hpp"
#include "engines.hpp"
#include "header.hpp"
#include "output.hpp"
#include "recovery.hpp"
#include "scanner.hpp"
#include "window.hpp"

struct input_piece;

// What a run converts with, from the options.
struct conversion_settings {
    dialect rules;
    // Everything converted is handed to standard output before each read
    // that may wait, rather than in whole pieces (-u).
    bool hand_over_before_waits = false;
    // Later inputs lose a first record that repeats the first input's (-H).
    bool one_header = false;
};

// How the conversion of one input ended, and what it found that the user
// should hear of.
struct stream_end {
    // OUTPUT_CLOSED: the reader of standard output has gone, where no
    // SIGPIPE ends the run (Windows); the refused write has been reported.
    // GUESSED_THE_DELIMITER: the separator guessed (-a) is the output
    // delimiter; nothing was written.
    enum kind_t {
        INPUT_ENDED,
        READ_FAILED,
        DELIMITER_IN_INPUT,
        MALFORMED,
        OUTPUT_CLOSED,
        GUESSED_THE_DELIMITER,
        COMPRESSED   // the input is compressed (`fault` unused; `compression` says how), nothing of it converted
    } kind = INPUT_ENDED;
    int error = 0;                  // READ_FAILED: the failed read's errno
    csv_fault fault = NO_FAULT;     // MALFORMED: what
    // With strict checking, where: the input's name and the line, which for
    // a quoted field never closed is where it opened, perhaps in an earlier
    // input. DELIMITER_IN_INPUT: the line of the delimiter (0: unknown).
    const char *name = nullptr;
    std::uint64_t line = 0;
    // The input started with a UTF-16 byte-order mark.
    bool utf16 = false;
    // COMPRESSED: the command that decompresses it (zcat, bzcat, ...).
    const char *decompressor = nullptr;
    const char *compression = nullptr;
    // INPUT_ENDED: the input ended inside a quoted field.
    bool in_quotes = false;
    // Read with the comma by default, the input's first records say that
    // another separator would serve.
    separator_hint hint = {};
    // With -H: what became of the input's first record.
    header_verdict header = header_verdict::none;
};

// What a run's conversion did, for those who ask (PLOXA_DEBUG).
struct conversion_report {
    std::uint64_t bytes = 0;          // converted
    std::uint64_t kernel_bytes = 0;   // of those, by the engine's kernel
    unsigned workers = 0;             // the most that converted one input
    std::uint64_t taken_over = 0;     // segments the conversion read itself, their workers late
    std::uint64_t guessed_wrong = 0;  // segments a worker converted from another state than the conversion's
};

// One run's conversion: its dialect, its scanner state, its output buffer and
// its engine: the byte-at-a-time scanner, which defines the dialect, or a
// vector kernel, which must give exactly what it gives.
class conversion {
public:
    explicit conversion(const conversion_settings &settings, const engine &e = default_engine());

    // Converts the whole stream from the state the inputs before it left,
    // then hands its output to standard output. `name` names it in reports;
    // `last` says that no input follows, where strict checking refuses a
    // quoted field left open. An end other than INPUT_ENDED leaves the output
    // buffer as it was at that point, unwritten.
    stream_end convert_stream(std::FILE *stream, const char *name, bool last);

    const dialect &rules() const { return settings_.rules; }
    const conversion_report &report() const { return report_; }
    // A record with a stray quote was read as it stands, too long to read again.
    bool read_a_stray_as_it_stood() const { return recovery_.read_one_as_it_stood(); }

private:
    stream_end convert_input(std::FILE *stream, const char *name, bool last);
    // Where the workers converted a file's whole segments: how it ended, and
    // with a read error, its errno.
    struct segments_end {
        byte_stop at;
        int read_error;
    };
    segments_end convert_segments(std::FILE *stream);
    bool starts_here(const scan_bits &start) const;
    byte_stop convert_pieces(std::FILE *stream, input_piece &piece);
    byte_stop convert_bytes(const unsigned char *p, std::size_t n);
    byte_stop convert_text(const unsigned char *p, std::size_t n);
    byte_stop convert_after_mark(const unsigned char *p, std::size_t n);
    byte_stop convert_taken(const header_take &t, const unsigned char *p, std::size_t n);
    byte_stop convert_lead(const unsigned char *p, std::size_t n);
    byte_stop convert_after_lead(const unsigned char *p, std::size_t n);
    byte_stop take_mark(const unsigned char *&p, std::size_t &n);
    byte_stop give_up_mark();
    void write_mark();
    bool take_window(const unsigned char *p, std::size_t n, bool input_ends);
    byte_stop guess_now();
    conversion_parts parts();
    void look_for_utf16(const unsigned char *p, std::size_t n);
    void count_lines_to_delimiter(const unsigned char *p, std::size_t n);
    std::uint64_t delimiter_line() const;
    stream_end ended_at(const byte_stop &s, const char *name) const;

    conversion_settings settings_;
    scanner scan_;
    output_buffer out_;
    // A UTF-8 byte-order mark where this input starts a field: the bytes of
    // it met so far, held back until the mark is whole or turns out to be
    // text; -1 once neither can come.
    int mark_held_ = -1;
    // This input's first bytes, held until they show whether it is
    // compressed; -1 once that is known.
    unsigned char lead_[10] = {};
    int lead_held_ = 0;
    const struct compression_magic *compressed_ = nullptr;
    // Where the delimiter was found, for a refusal that names its line: a
    // file is read again up to it from where the input started; other
    // inputs have their line feeds counted as they pass.
    int input_fd_ = -1;
    long long input_start_ = -1;    // -1: not a file that can be read again
    std::uint64_t lines_passed_ = 0;
    std::uint64_t delimiter_line_ = 0;   // counted as they passed; 0: not met
    // What this input's first read says of its separator, read by default.
    bool hint_looked_ = false;
    separator_hint hint_;
    // The first two bytes of this input, as they arrive, and what they say.
    unsigned char first_bytes_[2] = {};
    std::size_t first_seen_ = 0;
    bool utf16_ = false;
    // A quoted field left open by an earlier input: where it opened.
    const char *open_field_name_ = nullptr;
    std::uint64_t open_field_line_ = 0;
    const char *previous_name_ = nullptr;
    kernel_fn kernel_;   // null: the byte path converts everything
    count_fn count_;
    conversion_report report_;
    // The first input's first bytes (window.hpp): with -a held back until
    // the separator is guessed from them, and read for the fields most
    // records have, which a record with a stray quote is measured against.
    std::size_t window_size_ = 0;
    bool window_done_ = false;
    bool window_whole_ = false;   // the first input ended within it
    bool guessing_ = false;
    recovery recovery_;
    // Standard input stays at its end once it has reported it.
    bool stdin_ended_ = false;
    // -H: the header, and whether the bytes so far end with a record end
    // (or there are none), where the next input starts a record.
    header_filter header_;
    bool at_record_end_ = true;
    bool mark_waits_ = false;   // this input's byte-order mark, until its header is decided
};
