// header: one header over many inputs (-H). The first record of the first
// input that has one is the header; each later input whose first record is
// that record byte for byte loses it, record end and all, and one whose
// first record differs keeps it, with a warning. A later input's first bytes are held while they
// match, so that what does not match is converted as it came: at most the
// header, which they are, so that the header's own copy holds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialect.hpp"
#include "scanner.hpp"

// Beyond this a first record is no header to compare: later inputs keep theirs.
constexpr std::size_t HEADER_MAX = 64 * 1024;

// What became of an input's first record.
enum class header_verdict {
    none,          // nothing to say: the first input, or one without a first record yet
    dropped,       // it was the header
    differs,       // kept: it is not the header
    mid_record,    // kept: the input does not start a record (the one before ended inside one)
    header_too_long,   // kept: the first input's first record is longer than HEADER_MAX
};

// What to convert of bytes given to take(): first `held` (bytes held from
// before, now let go), then p[from, n). `line_feeds` LFs were dropped.
struct header_take {
    const unsigned char *held = nullptr;
    std::size_t held_len = 0;
    std::size_t from = 0;
    std::size_t dropped = 0;
    std::uint64_t line_feeds = 0;
};

class header_filter {
public:
    // At an input's start (after a byte-order mark): whether a record starts
    // there.
    void begin_input(bool at_record_start);
    // The input's next bytes, read with the dialect `d`.
    header_take take(const unsigned char *p, std::size_t n, const dialect &d);
    // The input has ended: what is still held, let go or dropped.
    header_take finish();
    header_verdict verdict() const { return verdict_; }
    // Whether this input's first bytes are still compared with the header.
    bool comparing() const { return phase_ == phase::comparing; }

private:
    void capture(const unsigned char *p, std::size_t n, const dialect &d);
    header_take compare(const unsigned char *p, std::size_t n);
    header_take let_go(std::size_t from);

    enum class phase { capturing, comparing, after_cr, passing } phase_ = phase::capturing;
    // The first input's first record, without its record end.
    unsigned char header_[HEADER_MAX];
    std::size_t header_len_ = 0;
    bool header_whole_ = false;   // its end was found (or its input's, where it had bytes)
    bool header_too_long_ = false;
    scanner capture_scan_;
    // How many of a later input's first bytes are held: they match the header.
    std::size_t held_len_ = 0;
    bool seen_ = false;   // this input has had bytes
    header_verdict verdict_ = header_verdict::none;
};
