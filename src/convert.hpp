// convert: turns input streams of CSV into delimited text.
#pragma once

#include <cstddef>
#include <cstdio>

#include "convert_kernels.hpp"

// What a run converts with, from the options.
struct conversion_settings {
    unsigned char out_delim = '|';   // replaces each comma outside quotes
    const char *cr_repl = nullptr;   // replaces CR inside quotes; null means one space
    const char *lf_repl = nullptr;   // replaces LF inside quotes; null means one space
    // Everything converted is handed to standard output before each read
    // that may wait, rather than in whole pieces (-u).
    bool hand_over_before_waits = false;
};

// The code that converts: the byte-at-a-time scanner, which defines the
// dialect, or a vector kernel, which must give exactly what it gives.
enum class engine { bytewise, sse2, avx2, neon };

const char *engine_name(engine e);
// Whether this build and this CPU can run it.
bool engine_runs_here(engine e);
// The fastest engine that runs here, or the one a test build is fixed to.
engine default_engine();

// What one scanner step asks the caller to write, or that the run ends there.
enum byte_class { EMIT = 0, DROP = 1, QUOTED_CR = 2, QUOTED_LF = 3, FOUND_DELIM = 4 };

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
    int classify_byte(unsigned char &b);
};

// How the conversion of one input ended.
struct stream_end {
    enum kind_t { INPUT_ENDED, READ_FAILED, FOUND_DELIMITER } kind = INPUT_ENDED;
    int error = 0;   // READ_FAILED: the failed read's errno
};

// Settings for the kernels; false when a replacement is longer than one
// byte, which only the byte-at-a-time path writes.
bool kernel_settings_for(const conversion_settings &settings, kernel_settings *ks);

// One run's conversion: its settings, its scanner state and its engine.
class conversion {
public:
    explicit conversion(const conversion_settings &settings, engine e = default_engine());

    // Converts the whole stream from the state the inputs before it left,
    // then hands its output to standard output. An end other than
    // INPUT_ENDED leaves the output buffer as it was at that point, unwritten.
    stream_end convert_stream(std::FILE *stream);

    const scanner &state() const { return scan_; }

private:
    bool convert_bytes(const unsigned char *p, std::size_t n);
    bool convert_bytewise(const unsigned char *p, std::size_t n);

    conversion_settings settings_;
    scanner scan_;
    std::size_t cr_len_, lf_len_;
    kernel_fn kernel_;   // null: the byte path converts everything
    kernel_settings kernel_settings_;
    // Standard input stays at its end once it has reported it.
    bool stdin_ended_ = false;
};
