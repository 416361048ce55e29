// header: one header over many inputs (-H).

#include "header.hpp"

#include <algorithm>

void header_filter::begin_input(bool at_record_start)
{
    verdict_ = header_verdict::none;
    held_len_ = 0;
    seen_ = false;
    // An empty input has no first record: the header comes from the first
    // input that has one.
    if (!header_whole_) {
        phase_ = phase::capturing;
        return;
    }
    phase_ = phase::passing;
    if (header_too_long_)
        verdict_ = header_verdict::header_too_long;
    else if (!at_record_start)
        verdict_ = header_verdict::mid_record;
    else
        phase_ = phase::comparing;
}

// The first input's first record, found as the reading finds record ends:
// a CR or LF outside quotes. A stray quote's second reading is not
// followed: the record is compared as the bytes it is.
void header_filter::capture(const unsigned char *p, std::size_t n, const dialect &d)
{
    dialect plain = d;
    plain.rereads_strays = false;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        bool outside = !capture_scan_.in_quotes || capture_scan_.quote_pending;
        if (outside && (b == '\r' || b == '\n')) {
            header_whole_ = true;
            phase_ = phase::passing;
            return;
        }
        if (header_len_ == HEADER_MAX) {
            header_too_long_ = header_whole_ = true;
            phase_ = phase::passing;
            return;
        }
        header_[header_len_++] = b;
        unsigned char written = b;
        if (plain.reading == quote_reading::at_field_start)
            capture_scan_.classify_byte_at_field_start(written, plain);
        else
            capture_scan_.classify_byte(written, plain);
        capture_scan_.follow_byte(b, outside, plain);
    }
}

header_take header_filter::take(const unsigned char *p, std::size_t n, const dialect &d)
{
    header_take t;
    seen_ = seen_ || n > 0;
    switch (phase_) {
    case phase::capturing:
        capture(p, n, d);
        break;
    case phase::comparing:
        return compare(p, n);
    case phase::after_cr:
        // The header's record end was a CR: an LF right after it is the
        // same record end.
        if (n > 0) {
            phase_ = phase::passing;
            if (p[0] == '\n') {
                t.from = t.dropped = 1;
                t.line_feeds = 1;
            }
        }
        break;
    case phase::passing:
        break;
    }
    return t;
}

header_take header_filter::compare(const unsigned char *p, std::size_t n)
{
    std::size_t i = 0;
    for (; i < n && held_len_ < header_len_; i++, held_len_++)
        if (p[i] != header_[held_len_])
            return let_go(i);
    header_take t;
    if (i == n) {
        t.from = n;   // all held
        return t;
    }
    if (p[i] != '\r' && p[i] != '\n')
        return let_go(i);
    // The header, and its record end with it.
    verdict_ = header_verdict::dropped;
    phase_ = p[i] == '\r' ? phase::after_cr : phase::passing;
    t.line_feeds = static_cast<std::uint64_t>(std::count(header_, header_ + header_len_, '\n')) + (p[i] == '\n');
    t.from = i + 1;
    t.dropped = held_len_ + 1;
    if (phase_ == phase::after_cr && t.from < n) {
        phase_ = phase::passing;
        if (p[t.from] == '\n') {
            t.from++;
            t.dropped++;
            t.line_feeds++;
        }
    }
    return t;
}

// Not the header: the bytes held, then p from `from`, converted as they came.
header_take header_filter::let_go(std::size_t from)
{
    verdict_ = header_verdict::differs;
    phase_ = phase::passing;
    header_take t;
    t.held = header_;
    t.held_len = held_len_;
    t.from = from;
    return t;
}

header_take header_filter::finish()
{
    header_take t;
    switch (phase_) {
    case phase::capturing:
        // The first input is all one record, without a record end.
        header_whole_ = seen_;
        break;
    case phase::comparing:
        if (!seen_)
            break;   // an empty input has no first record
        if (held_len_ < header_len_)
            return let_go(0);
        // The header without a record end: the input is all header.
        verdict_ = header_verdict::dropped;
        t.dropped = held_len_;
        t.line_feeds = static_cast<std::uint64_t>(std::count(header_, header_ + header_len_, '\n'));
        break;
    case phase::after_cr:
    case phase::passing:
        break;
    }
    phase_ = phase::passing;
    return t;
}
