// recovery: reading quotes at field starts (-x, -a), a record that holds a
// stray quote is read again.
//
// A quote that opens a quoted field and is meant as text (`1,"x,3`), or a
// quoted field with quotes inside it that are not doubled (`"He said "hi"
// there"`), shows itself where a quote that closed a field is followed by
// something else than the separator, CR or LF, or where the input ends inside
// the field. The record that holds it is then read two other ways from the
// faulty field's opening quote: with that field still quoted and its lone
// quotes text (the literal reading), and with its opening quote text and the
// field unquoted (the unquoted reading, which also reads so any later faulty
// field of the record). A reading replaces the first only where its record
// has the fields most records of the input have (window.hpp) and ends no
// later; where both do, the one that ends first, and on a tie the literal
// one. So valid CSV, which never faults, reads exactly as before.
//
// To read a record again, the input from its start is kept, and the output
// from where its faulty field's quoting began is held back, only as long as
// a quoted field is open: both are bounded. A record whose faulty field runs
// on for more than LOOK_BACK bytes past its opening quote, or whose bytes
// before that quote are more than LOOK_BACK, is read as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert_span.hpp"
#include "dialect.hpp"
#include "output.hpp"
#include "scanner.hpp"
#include "window.hpp"

// How far a record is read again: after the faulty field's opening quote,
// and before it back to the record's start.
constexpr std::size_t LOOK_BACK = WINDOW_SIZE;

// What the recovery converts with: the conversion's own parts.
struct conversion_parts {
    scanner &scan;
    output_buffer &out;
    const dialect &rules;
    kernel_fn kernel;
    std::uint64_t &kernel_bytes;
};

class recovery {
public:
    // Bytes of the stream taken without this conversion (a byte-order mark,
    // a dropped header, whole records the workers converted): they count,
    // but no record waits in them.
    void skip(std::size_t n);

    // The fields most of the input's records have, once the window is read;
    // until then a record waits to be decided.
    void know_usual_fields(unsigned fields);

    // Converts the stream's next n bytes, holding back what a record still
    // being decided needs; stops at the delimiter, which ends the run.
    byte_stop convert(const unsigned char *p, std::size_t n, conversion_parts &c);

    // The stream has ended: what waits is decided.
    byte_stop finish(conversion_parts &c);

    // A record was read as it stood because its faulty field ran on too far.
    bool read_one_as_it_stood() const { return too_far_seen_; }

    // Nothing waits to be decided, and no output is held back: where a
    // record starts, what others converted may follow (skip()).
    bool idle() const { return !deciding_ && !holding_; }

private:
    // How deciding a record went: it waits for more input, it ended the run
    // (the delimiter), or it is written and the bytes kept after it are to
    // be converted.
    struct decision {
        enum { waits, stopped, written } outcome;
        byte_stop stop;
    };

    byte_stop convert_spans(const unsigned char *p, std::size_t n, conversion_parts &c, bool from_keep);
    byte_stop decide_what_waits(conversion_parts &c, bool ended);
    decision decide(conversion_parts &c, bool ended);
    void hold_at(std::uint64_t in, std::uint64_t out, const scanner &state, conversion_parts &c);
    void release(conversion_parts &c);
    void keep_record(const unsigned char *p, std::size_t n, bool from_keep);
    void give_up_if_too_far(conversion_parts &c);
    const unsigned char *kept(std::uint64_t at) const;
    std::size_t kept_index(std::uint64_t at) const { return static_cast<std::size_t>(at - keep_from_); }

    std::uint64_t at_ = 0;             // the stream offset of the next byte to convert
    std::uint64_t record_start_ = 0;   // where the record being converted starts
    // The stream kept from keep_from_ on, keep_len_ bytes from keep_off_ in
    // the keep's memory: the record from its start (and the held bytes
    // before it), and while a record waits, all after it.
    std::uint64_t keep_from_ = 0;
    std::size_t keep_off_ = 0, keep_len_ = 0;
    bool record_kept_ = true;          // the keep holds the record from its start
    // The output held back from where the quoting of an open quoted field
    // began: the start of the span it opened in, and the state there.
    bool holding_ = false;
    std::uint64_t hold_in_ = 0, hold_out_ = 0;
    scanner hold_state_;
    // A record that waits to be decided, and where its first fault is.
    bool deciding_ = false;
    std::uint64_t fault_ = 0;
    bool usual_known_ = false;
    unsigned usual_ = 0;
    bool too_far_record_ = false;      // this record's open field ran on too far
    bool too_far_seen_ = false;
};
