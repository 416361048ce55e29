// recovery: a record that holds a stray quote, read again.
//
// The conversion runs as ever, the kernels included, in spans of BLOCK_SIZE.
// At the end of a span inside a quoted field that opened in it, the output
// from the span's start is held back; when the field closes properly the
// hold goes. The byte path stops at a fault (AFTER_STRAY_QUOTE): the held
// output is taken back, the input from the record's start, which is kept for
// that, and all that arrives after it, up to LOOK_BACK past the faulty
// field's opening quote, is read the three ways; then the chosen reading is
// written and the conversion goes on after the record.

#include "recovery.hpp"

#include <cstring>

namespace {

// The record from its start, the bytes the hold goes back to, LOOK_BACK past
// the faulty field's opening quote, and a piece and a block arriving beyond.
constexpr std::size_t KEEP_SIZE = 5 * LOOK_BACK;
unsigned char keep[KEEP_SIZE];

// Held output beyond this gives the record up: a replacement string can make
// a record's output much longer than its input, and the output stream holds
// at most a little more.
constexpr std::size_t MAX_HELD = 4 * LOOK_BACK;

// A section that opened before the span it is open at the end of.
constexpr std::uint64_t OPENED_BEFORE = ~std::uint64_t{0};

enum class way {
    as_read,    // quotes at field starts, the record's stray quotes standing
    literal,    // from the faulty field on, a lone quote inside a field is text
    unquoted,   // the faulty field's opening quote is text, and the field unquoted
};

// How a record read again ended.
struct reread {
    enum { ended, needs_more, too_far, faulty_field } outcome = ended;
    std::size_t end = 0;     // the CR or LF that ends it, or the end of the stream
    unsigned fields = 0;     // counted from where the reading started
    scanner after;           // the state after it
    // The last quoted field opened, and how things stood before its quote;
    // for faulty_field (the unquoted way), the field to read unquoted too.
    std::size_t opened = 0;
    scanner at_opening;
    unsigned fields_at_opening = 0;
};

// A sink that writes nothing, for readings that only measure.
struct measure_sink {
    void put(unsigned char) {}
    void put(const unsigned char *, std::size_t) {}
};

// The quotes the unquoted way reads as text, one for each faulty field of
// the record: beyond MAX_TEXT_QUOTES that way does not fit.
constexpr std::size_t MAX_TEXT_QUOTES = 256;
struct text_quotes {
    std::size_t at[MAX_TEXT_QUOTES];
    std::size_t count = 0;

    bool has(std::size_t i) const
    {
        for (std::size_t k = 0; k < count; k++)
            if (at[k] == i)
                return true;
        return false;
    }
};

// Reads p[from, size) one way from `scan`, counting fields on from `fields`,
// until the record ends (a CR or LF outside quotes, which it reads too), the
// bytes run out (the stream's end, with `ended`), or `limit` is passed;
// writes what it reads to `out`. The delimiter stops it in `stop`.
template <class Sink>
reread read_again(const unsigned char *p, std::size_t from, std::size_t size, bool ended, std::size_t limit,
                  scanner scan, unsigned fields, way how, const text_quotes &text, const dialect &d, Sink &out,
                  byte_stop &stop)
{
    scan.strays_stand = true;   // this loop decides what a stray quote is
    reread r;
    r.opened = from;
    r.at_opening = scan;
    r.fields_at_opening = fields;
    auto done = [&](auto outcome) {
        r.outcome = outcome;
        r.fields = fields;
        r.after = scan;
        return r;
    };
    for (std::size_t i = from; i < size; i++) {
        if (i > limit)
            return done(reread::too_far);
        unsigned char b = p[i];
        if (d.refuses(b)) {
            stop = {byte_stop::DELIMITER, NO_FAULT, i};
            return done(reread::ended);
        }
        if (how == way::unquoted && b == '"' && text.has(i)) {
            out.put(b);
            scan.field_start = false;
            continue;
        }
        if (scan.quote_pending && b != '"' && !separates(b, d.in_sep)) {
            if (how == way::unquoted)
                return done(reread::faulty_field);
            if (how == way::literal) {
                // The lone quote is text, and the field stays quoted.
                out.put('"');
                scan.quote_pending = false;
            }
        }
        bool was_outside = !scan.in_quotes;
        scanner was = scan;
        unsigned char written = b;
        byte_class step = scan.classify_byte_at_field_start(written, d);
        put_step(out, step, written, d);
        if (was_outside && scan.in_quotes) {
            r.opened = i;
            r.at_opening = was;
            r.fields_at_opening = fields;
        }
        if (!scan.in_quotes && b == d.in_sep)
            fields++;
        scan.follow_byte(b, was_outside, d);
        if (!scan.in_quotes && (b == '\r' || b == '\n')) {
            r.end = i;
            return done(reread::ended);
        }
    }
    if (!ended)
        return done(reread::needs_more);
    if (how == way::unquoted && scan.in_quotes && !scan.quote_pending)
        return done(reread::faulty_field);
    r.end = size;
    return done(reread::ended);
}

// The text quotes of the unquoted way as measured, for writing it.
text_quotes chosen_text;

// The unquoted way: each faulty field of the record read unquoted in turn,
// from its own opening quote; the quotes so read go to `text`.
reread read_unquoted(const unsigned char *p, std::size_t q, std::size_t size, bool ended, std::size_t limit,
                     scanner scan, unsigned fields, text_quotes &text, const dialect &d)
{
    text.count = 0;
    text.at[text.count++] = q;
    std::size_t from = q;
    for (;;) {
        measure_sink none;
        byte_stop unused;
        reread r = read_again(p, from, size, ended, limit, scan, fields, way::unquoted, text, d, none, unused);
        if (r.outcome != reread::faulty_field)
            return r;
        if (text.count == MAX_TEXT_QUOTES) {
            r.outcome = reread::too_far;
            return r;
        }
        text.at[text.count++] = r.opened;
        from = r.opened;
        scan = r.at_opening;
        fields = r.fields_at_opening;
    }
}

}  // namespace

const unsigned char *recovery::kept(std::uint64_t at) const
{
    return keep + keep_off_ + kept_index(at);
}

void recovery::skip(std::size_t n)
{
    at_ += n;
    record_start_ = at_;
    keep_from_ = at_;
    keep_off_ = keep_len_ = 0;
}

void recovery::know_usual_fields(unsigned fields)
{
    usual_known_ = true;
    usual_ = fields;
}

void recovery::hold_at(std::uint64_t in, std::uint64_t out, const scanner &state, conversion_parts &c)
{
    holding_ = true;
    hold_in_ = in;
    hold_out_ = out;
    hold_state_ = state;
    c.out.hold_from(out);
}

void recovery::release(conversion_parts &c)
{
    holding_ = false;
    c.out.release();
}

// Keeps the record being converted from its start (and the held bytes before
// it), once the n bytes at p, which end at at_, have been converted: from the
// keep itself (`from_keep`), or from a piece of input the keep goes on with.
void recovery::keep_record(const unsigned char *p, std::size_t n, bool from_keep)
{
    std::uint64_t start = holding_ && hold_in_ < record_start_ ? hold_in_ : record_start_;
    std::uint64_t end = at_, first = end - n;
    bool joins = from_keep || (keep_from_ + keep_len_ == first && keep_from_ <= start);
    if (end - start > 2 * LOOK_BACK || (start < first && !joins) || start < keep_from_) {
        // Too long to keep, or its start was not kept.
        record_kept_ = false;
        keep_from_ = end;
        keep_off_ = keep_len_ = 0;
        return;
    }
    record_kept_ = true;
    if (start >= first && !from_keep) {
        std::size_t skip = static_cast<std::size_t>(start - first);
        std::memcpy(keep, p + skip, n - skip);
        keep_from_ = start;
        keep_off_ = 0;
        keep_len_ = n - skip;
        return;
    }
    std::size_t drop = kept_index(start);
    keep_off_ += drop;
    keep_len_ -= drop;
    keep_from_ = start;
    if (from_keep)
        return;
    if (keep_off_ + keep_len_ + n > KEEP_SIZE) {
        std::memmove(keep, keep + keep_off_, keep_len_);
        keep_off_ = 0;
    }
    std::memcpy(keep + keep_off_ + keep_len_, p, n);
    keep_len_ += n;
}

// An open field that has run on for more than LOOK_BACK past its opening
// quote is too far to read its record again: its output goes.
void recovery::give_up_if_too_far(conversion_parts &c)
{
    if (!holding_)
        return;
    bool held_too_much = c.out.position() - hold_out_ > MAX_HELD;
    if (at_ - hold_in_ <= LOOK_BACK && !held_too_much)
        return;
    // Where the open field opened: read from the record's start, where that
    // follows the hold's start, else from the hold's.
    bool from_record = record_start_ > hold_in_;
    std::uint64_t from = from_record ? record_start_ : hold_in_;
    measure_sink none;
    byte_stop unused;
    const text_quotes no_quotes{};
    reread r = read_again(kept(from), 0, keep_len_ - kept_index(from), false, SIZE_MAX,
                          from_record ? scanner{} : hold_state_, 0, way::as_read, no_quotes, c.rules, none, unused);
    if (at_ - (from + r.opened) > LOOK_BACK || held_too_much) {
        release(c);
        too_far_record_ = true;
    }
}

byte_stop recovery::convert(const unsigned char *p, std::size_t n, conversion_parts &c)
{
    if (!deciding_)
        return convert_spans(p, n, c, false);
    if (keep_off_ + keep_len_ + n > KEEP_SIZE) {
        std::memmove(keep, keep + keep_off_, keep_len_);
        keep_off_ = 0;
    }
    std::memcpy(keep + keep_off_ + keep_len_, p, n);
    keep_len_ += n;
    at_ += n;
    return decide_what_waits(c, false);
}

// Decides the records that wait, one after another, converting the bytes
// kept after each as they come, until one waits for more input.
byte_stop recovery::decide_what_waits(conversion_parts &c, bool ended)
{
    while (deciding_) {
        decision d = decide(c, ended);
        if (d.outcome == decision::waits)
            return {};
        if (d.outcome == decision::stopped)
            return d.stop;
        if (byte_stop s = convert_spans(kept(at_), keep_len_ - kept_index(at_), c, true))
            return s;
    }
    return {};
}

byte_stop recovery::convert_spans(const unsigned char *p, std::size_t n, conversion_parts &c, bool from_keep)
{
    output_sink sink{c.out};
    std::uint64_t base = at_;
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t len = n - pos < BLOCK_SIZE ? n - pos : BLOCK_SIZE;
        std::uint64_t out_before = c.out.position();
        scanner before = c.scan;
        if (!holding_)
            c.out.hold_from(out_before);
        c.scan.opened_at = OPENED_BEFORE;
        span_end e = convert_span(p + pos, len, c.scan, c.rules, c.kernel, sink, c.kernel_bytes);
        bool opened_here = c.scan.opened_at != OPENED_BEFORE;
        if (!opened_here)
            c.scan.opened_at = before.opened_at;
        if (e.record_from) {
            record_start_ = base + pos + e.record_from;
            too_far_record_ = false;
        }
        // The record's start is kept where it is in these bytes, or was kept
        // before them.
        bool start_kept = record_start_ >= base || record_kept_;
        bool open = c.scan.in_quotes && !c.scan.strays_stand;
        if (open && opened_here && start_kept && !too_far_record_)
            hold_at(base + pos, out_before, before, c);
        if (e.stop.kind == byte_stop::STRAY_QUOTE) {
            std::uint64_t fault = base + pos + e.stop.where;
            if (holding_) {
                at_ = base + n;
                keep_record(p, n, from_keep);
                if (record_kept_) {
                    c.out.retract_to(hold_out_);
                    c.scan = hold_state_;
                    deciding_ = true;
                    fault_ = fault;
                    return decide_what_waits(c, false);
                }
                // Its start could not be kept after all.
                at_ = base;
                holding_ = false;
            }
            // Too far, or its start not kept: the record stands as it reads.
            too_far_seen_ = too_far_seen_ || too_far_record_;
            c.scan.strays_stand = true;
            c.out.release();
            pos += e.stop.where;
            continue;
        }
        if (e.stop) {
            at_ = base + pos + e.stop.where;
            return e.stop;
        }
        if (!open)
            release(c);
        else if (!holding_)
            c.out.release();
        pos += len;
    }
    at_ = base + n;
    keep_record(p, n, from_keep);
    if (holding_ && !record_kept_)
        release(c);
    give_up_if_too_far(c);
    return {};
}

recovery::decision recovery::decide(conversion_parts &c, bool ended)
{
    if (!usual_known_ && !ended)
        return {decision::waits, {}};
    const dialect &d = c.rules;
    const unsigned char *k = kept(keep_from_);
    std::size_t size = keep_len_;
    std::size_t fault = kept_index(fault_);
    measure_sink none;
    byte_stop unused;
    const text_quotes no_quotes{};
    // Read from the record's start, where that follows the hold's start,
    // else from the hold's: what it holds before the record is no part of it.
    bool from_record = record_start_ > hold_in_;
    std::size_t from = kept_index(from_record ? record_start_ : hold_in_);
    scanner from_state = from_record ? scanner{} : hold_state_;
    // The faulty field's opening quote q, and how things stood before it.
    reread to_fault = read_again(k, from, fault, true, SIZE_MAX, from_state, 1, way::as_read, no_quotes, d, none,
                                 unused);
    std::size_t q = to_fault.opened;
    // The field's number in its record: one more than the separators before it.
    measure_sink count_only;
    scanner record_state;
    reread before_q = read_again(k, kept_index(record_start_), q, false, SIZE_MAX, record_state, 1, way::as_read,
                                 no_quotes, d, count_only, unused);
    unsigned field_number = before_q.fields;
    std::size_t limit = q + LOOK_BACK;

    way choice = way::as_read;
    reread chosen;
    text_quotes &text = chosen_text;
    if (fault - q <= LOOK_BACK) {
        reread first = read_again(k, from, size, ended, limit, from_state, 1, way::as_read, no_quotes, d, none,
                                  unused);
        reread literal = read_again(k, q, size, ended, limit, to_fault.at_opening, field_number, way::literal,
                                    no_quotes, d, none, unused);
        reread unquoted = read_unquoted(k, q, size, ended, limit, to_fault.at_opening, field_number, text, d);
        if (first.outcome == reread::needs_more || literal.outcome == reread::needs_more ||
            unquoted.outcome == reread::needs_more)
            return {decision::waits, {}};
        std::size_t first_end = first.outcome == reread::too_far ? SIZE_MAX : first.end;
        auto fits = [&](const reread &r) {
            return r.outcome == reread::ended && usual_known_ && r.fields == usual_ && r.end <= limit &&
                   r.end <= first_end;
        };
        if (fits(literal) && (!fits(unquoted) || literal.end <= unquoted.end)) {
            choice = way::literal;
            chosen = literal;
        } else if (fits(unquoted)) {
            choice = way::unquoted;
            chosen = unquoted;
        }
    } else {
        too_far_seen_ = true;
    }

    // Written: as it was read up to the faulty field, then the chosen way.
    deciding_ = false;
    holding_ = false;
    output_sink sink{c.out};
    std::size_t hold = kept_index(hold_in_);
    std::size_t resume;
    if (choice == way::as_read) {
        if (byte_stop s = convert_bytewise(k + hold, fault - hold, c.scan, d, sink))
            return {decision::stopped, s};
        c.scan.strays_stand = true;
        resume = fault;
    } else {
        if (byte_stop s = convert_bytewise(k + hold, q - hold, c.scan, d, sink))
            return {decision::stopped, s};
        std::size_t end = chosen.end < size ? chosen.end + 1 : size;
        byte_stop stop;
        reread written = read_again(k, q, end, true, SIZE_MAX, c.scan, field_number, choice, text, d, sink, stop);
        if (stop)
            return {decision::stopped, stop};
        c.scan = written.after;
        resume = end;
        record_start_ = keep_from_ + resume;
        too_far_record_ = false;
    }
    c.out.release();
    at_ = keep_from_ + resume;
    return {decision::written, {}};
}

byte_stop recovery::finish(conversion_parts &c)
{
    for (;;) {
        // The stream ends inside a quoted field: the end is the fault.
        if (!deciding_ && holding_ && c.scan.in_quotes && !c.scan.quote_pending) {
            c.out.retract_to(hold_out_);
            c.scan = hold_state_;
            deciding_ = true;
            fault_ = at_;
        }
        if (!deciding_) {
            release(c);   // nothing waits any more
            return {};
        }
        if (byte_stop s = decide_what_waits(c, true))
            return s;
    }
}
