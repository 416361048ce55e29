// convert: turns input streams of CSV into delimited text.
//
// The dialect's rules are the scanner's (scanner.hpp); convert_span.hpp
// applies them to a span of bytes, with the engine's kernel wherever it runs.
// This file adds what belongs to an input as a whole: its first bytes (a
// UTF-16 byte-order mark, a UTF-8 one where a field starts), reading it in
// pieces, and the workers for a large file's segments.
//
// Input is read in large pieces (ahead of the conversion: input.cpp) but
// converted in BLOCK_SIZE blocks as they complete: a failed read loses the
// whole block it fell in, as a failed read of one block would (with -u, the
// bytes since the last wait for input).

#include "convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "input.hpp"
#include "io_sizes.hpp"
#include "output.hpp"
#include "parallel.hpp"

// How compressed data starts, and what decompresses it: no CSV starts so,
// and read as bytes it comes out as garbage or as a refusal for a delimiter
// byte somewhere in it.
struct compression_magic {
    const char *name;
    const char *command;
    unsigned char bytes[10];
    std::size_t size;
};

namespace {

// The first input's first bytes, while they are read (window.hpp).
unsigned char window_bytes[WINDOW_SIZE];

// bzip2's "BZh", a block size and its block magic; gzip's deflate; xz's and
// zstd's frames.
constexpr compression_magic compressions[] = {
    {"gzip", "zcat", {0x1F, 0x8B, 0x08}, 3},
    {"bzip2", "bzcat", {'B', 'Z', 'h', 0, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}, 10},
    {"xz", "xzcat", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
    {"zstd", "zstdcat", {0x28, 0xB5, 0x2F, 0xFD}, 4},
};

// Whether the first n bytes agree with the magic so far (bzip2's block size
// is any digit from 1 to 9).
bool agrees(const compression_magic &m, const unsigned char *lead, std::size_t n)
{
    for (std::size_t i = 0; i < n && i < m.size; i++) {
        bool any_size = m.bytes[i] == 0 && m.size == 10 && i == 3;
        if (any_size ? lead[i] < '1' || lead[i] > '9' : lead[i] != m.bytes[i])
            return false;
    }
    return true;
}

}  // namespace

conversion::conversion(const conversion_settings &settings, const engine &e) : settings_(settings)
{
    settings_.rules.settle();
    kernel_ = settings_.rules.kernels_can ? e.kernel : nullptr;
    count_ = e.count;
    guessing_ = settings_.rules.guesses_separator;
    window_done_ = !guessing_ && !settings_.rules.recovers();
}

conversion_parts conversion::parts()
{
    return {scan_, out_, settings_.rules, kernel_, report_.kernel_bytes};
}

// Reads bytes of the first input into the window; true once it is done: full
// and more following, the first input ended, or with -u or at a terminal the
// first read made. Then the separator is guessed where -a asks, and the
// fields most records have are known.
bool conversion::take_window(const unsigned char *p, std::size_t n, bool input_ends)
{
    if (window_done_)
        return true;
    std::size_t take = n < WINDOW_SIZE - window_size_ ? n : WINDOW_SIZE - window_size_;
    if (take)
        std::memcpy(window_bytes + window_size_, p, take);
    window_size_ += take;
    bool more_follow = take < n;
    if (!input_ends && !more_follow && !settings_.hand_over_before_waits)
        return false;
    window_done_ = true;
    window_whole_ = input_ends;
    return true;
}

// Once the window is done: the separator guessed (-a), and the fields most
// records have. A guess that is the output delimiter would refuse every
// separator as the delimiter in the data: it ends the run before any output.
byte_stop conversion::guess_now()
{
    dialect &d = settings_.rules;
    input_window w{window_bytes, window_size_, window_whole_};
    if (guessing_) {
        guessing_ = false;
        unsigned char sep = guess_separator(w);
        if (d.refuses(sep))
            return {byte_stop::GUESSED_THE_DELIMITER, NO_FAULT, sep};
        d.in_sep = sep;
        d.settle();
    }
    if (d.recovers())
        recovery_.know_usual_fields(usual_field_count(w, d.in_sep));
    return {};
}

// The first two bytes of an input, from wherever they arrive: a UTF-16
// byte-order mark, little- or big-endian, says the text is UTF-16.
void conversion::look_for_utf16(const unsigned char *p, std::size_t n)
{
    for (; first_seen_ < 2 && n > 0; n--)
        first_bytes_[first_seen_++] = *p++;
    if (first_seen_ == 2)
        utf16_ = (first_bytes_[0] == 0xFF && first_bytes_[1] == 0xFE) ||
                 (first_bytes_[0] == 0xFE && first_bytes_[1] == 0xFF);
}

// The UTF-8 byte-order mark at an input's start, from wherever its bytes
// arrive: whole, it is no text of the first field, which still starts after
// it, and with LF record ends it is dropped; cut short, what came of it is
// text after all.
byte_stop conversion::take_mark(const unsigned char *&p, std::size_t &n)
{
    while (n > 0 && mark_held_ < 3 && *p == BYTE_ORDER_MARK[mark_held_]) {
        mark_held_++;
        p++;
        n--;
    }
    if (mark_held_ == 3) {
        // With -H, a later input's mark goes with its header: it waits.
        mark_waits_ = settings_.one_header && header_.comparing();
        if (!settings_.rules.lf_record_ends && !mark_waits_)
            write_mark();
        if (settings_.rules.recovers())
            recovery_.skip(sizeof BYTE_ORDER_MARK);
        mark_held_ = -1;
        return {};
    }
    return n > 0 ? give_up_mark() : byte_stop{};
}

byte_stop conversion::give_up_mark()
{
    std::size_t held = static_cast<std::size_t>(mark_held_);
    mark_held_ = -1;
    return convert_after_mark(BYTE_ORDER_MARK, held);
}

// An input's bytes after its byte-order mark: with -H, past a first record
// that repeats the header.
byte_stop conversion::convert_after_mark(const unsigned char *p, std::size_t n)
{
    if (!settings_.one_header)
        return convert_text(p, n);
    return convert_taken(header_.take(p, n, settings_.rules), p, n);
}

void conversion::write_mark()
{
    for (unsigned char b : BYTE_ORDER_MARK)
        out_.write_char(b);
}

byte_stop conversion::convert_taken(const header_take &t, const unsigned char *p, std::size_t n)
{
    if (t.dropped) {
        // Its lines count all the same, for the places reports name.
        scan_.line_feeds += t.line_feeds;
        if (settings_.rules.recovers())
            recovery_.skip(t.dropped);
    }
    if (mark_waits_ && !header_.comparing()) {
        mark_waits_ = false;
        if (header_.verdict() != header_verdict::dropped && !settings_.rules.lf_record_ends)
            write_mark();
    }
    if (t.held_len)
        if (byte_stop s = convert_text(t.held, t.held_len))
            return s;
    return t.from < n ? convert_text(p + t.from, n - t.from) : byte_stop{};
}

// Bytes of text, as the reading reads them: with a stray quote's record read
// again where that fits better.
byte_stop conversion::convert_text(const unsigned char *p, std::size_t n)
{
    if (settings_.rules.recovers()) {
        conversion_parts c = parts();
        return recovery_.convert(p, n, c);
    }
    output_sink out{out_};
    return convert_span(p, n, scan_, settings_.rules, kernel_, out, report_.kernel_bytes).stop;
}

byte_stop conversion::convert_bytes(const unsigned char *p, std::size_t n)
{
    if (!window_done_) {
        std::size_t before = window_size_;
        bool done = take_window(p, n, false);
        if (guessing_) {
            // Nothing is converted before the separator is known.
            if (!done)
                return {};
            if (byte_stop s = guess_now())
                return s;
            if (byte_stop s = convert_bytes(window_bytes, window_size_))
                return s;
            std::size_t taken = window_size_ - before;
            return convert_bytes(p + taken, n - taken);
        }
        if (done)
            guess_now();
    }
    return convert_lead(p, n);
}

// An input's first bytes, held until they show whether it is compressed,
// which is refused before anything of it is converted.
byte_stop conversion::convert_lead(const unsigned char *p, std::size_t n)
{
    if (lead_held_ < 0)
        return convert_after_lead(p, n);
    std::size_t held = static_cast<std::size_t>(lead_held_);
    std::size_t take = n < sizeof lead_ - held ? n : sizeof lead_ - held;
    std::memcpy(lead_ + held, p, take);
    held += take;
    bool possible = false;
    for (const compression_magic &m : compressions) {
        if (!agrees(m, lead_, held))
            continue;
        if (held >= m.size) {
            compressed_ = &m;
            return {byte_stop::COMPRESSED};
        }
        possible = true;
    }
    if (possible && n == take) {
        lead_held_ = static_cast<int>(held);   // more will tell
        return {};
    }
    // Not compressed: what was held first, then the rest.
    lead_held_ = -1;
    std::size_t before = held - take;
    if (byte_stop s = convert_after_lead(lead_, before))
        return s;
    return convert_after_lead(p, n);
}

namespace {

// The line feeds of p[0, n) before its first `delim`, with the engine's
// counter where it has one; `found` says whether the delimiter is there.
std::uint64_t line_feeds_before(const unsigned char *p, std::size_t n, unsigned char delim, count_fn count,
                                bool &found)
{
    const void *at = std::memchr(p, delim, n);
    found = at != nullptr;
    std::size_t upto = found ? static_cast<std::size_t>(static_cast<const unsigned char *>(at) - p) : n;
    return count ? count(p, p + upto, '\n') : static_cast<std::uint64_t>(std::count(p, p + upto, '\n'));
}

}  // namespace

// Line feeds counted up to the first delimiter of an input that cannot be
// read again, so that a refusal can name the delimiter's line.
void conversion::count_lines_to_delimiter(const unsigned char *p, std::size_t n)
{
    if (delimiter_line_ || input_start_ >= 0)
        return;
    bool found;
    lines_passed_ += line_feeds_before(p, n, settings_.rules.out_delim, count_, found);
    if (found)
        delimiter_line_ = lines_passed_ + 1;
}

// The line of the input's first delimiter: from the counts, or read again
// from the file. 0 where it cannot be known.
std::uint64_t conversion::delimiter_line() const
{
    if (input_start_ < 0)
        return delimiter_line_;
    static unsigned char again[READ_SIZE];
    std::uint64_t lines = 1;
    for (long long at = input_start_;;) {
        long long got = read_at(input_fd_, again, sizeof again, at);
        if (got <= 0)
            return 0;
        bool found;
        lines += line_feeds_before(again, static_cast<std::size_t>(got), settings_.rules.out_delim, count_, found);
        if (found)
            return lines;
        at += got;
    }
}

byte_stop conversion::convert_after_lead(const unsigned char *p, std::size_t n)
{
    const dialect &d = settings_.rules;
    report_.bytes += n;
    if (d.reading != quote_reading::strict && !d.escapes)
        count_lines_to_delimiter(p, n);
    if (!hint_looked_ && n > 0) {
        hint_looked_ = true;
        if (d.separator_by_default && d.reading != quote_reading::strict)
            hint_ = hint_separator({p, n < WINDOW_SIZE ? n : WINDOW_SIZE, false});
    }
    if (first_seen_ < 2) {
        look_for_utf16(p, n);
        if (utf16_ && d.reading == quote_reading::strict)
            return {byte_stop::MALFORMED, UTF16_TEXT};
    }
    if (n > 0)
        at_record_end_ = (p[n - 1] == '\r' || p[n - 1] == '\n');
    if (mark_held_ >= 0)
        if (byte_stop at = take_mark(p, n))
            return at;
    return convert_after_mark(p, n);
}

stream_end conversion::ended_at(const byte_stop &s, const char *name) const
{
    stream_end end;
    end.kind = s.kind == byte_stop::DELIMITER               ? stream_end::DELIMITER_IN_INPUT
               : s.kind == byte_stop::GUESSED_THE_DELIMITER ? stream_end::GUESSED_THE_DELIMITER
               : s.kind == byte_stop::COMPRESSED            ? stream_end::COMPRESSED
                                                            : stream_end::MALFORMED;
    if (compressed_) {
        end.compression = compressed_->name;
        end.decompressor = compressed_->command;
    }
    end.fault = s.fault;
    end.name = name;
    end.line = settings_.rules.reading == quote_reading::strict ? scan_.line_feeds + 1
               : s.kind == byte_stop::DELIMITER                ? delimiter_line()
                                                               : 0;
    return end;
}

namespace {

// The input's offset, and how many whole segments lie after it: none where
// it is no regular file.
std::size_t whole_segments(int fd, off_t &start)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    start = lseek(fd, 0, SEEK_CUR);
    if (start < 0 || st.st_size <= start)
        return 0;
    return static_cast<std::size_t>(st.st_size - start) / SEGMENT_SIZE;
}

// Whether a reader thread ahead of the conversion pays: only for input from
// a pipe (or a device) into a file, where the writes wait on the disk and
// the reads on the writer, and each thread waits less for the other's.
// Elsewhere one thread took a half to two thirds of the CPU, in as much time
// or less: a file's reads are copies that the reader only moves to another
// core's cache, and into a pipe or /dev/null the handoffs cost more than
// the waits they save.
bool reading_ahead_pays(std::FILE *stream)
{
#if defined(PLOXA_TEST_BUILD)
    // Test builds read ahead of any input into any output, so that the
    // tests run the reader; the program as installed decides as below.
    (void)stream;
    return true;
#else
    struct stat st;
    int fd = fileno(stream);
    return fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && output_is_a_file();
#endif
}

}  // namespace

// The whole segments of a large regular file, converted by workers, and
// taken here in order: the first converted here, in the pieces a lone reader
// reads, and the rest of a segment after a chunk that ends the run (the
// delimiter, or malformed CSV), which the workers leave. Leaves the file's
// offset where reading alone would have left it: after the last piece taken.
conversion::segments_end conversion::convert_segments(std::FILE *stream)
{
    segments_end end{{}, 0};
    // Handing over before waits converts alone.
    int fd = fileno(stream);
    if (fd < 0 || !kernel_ || settings_.hand_over_before_waits)
        return end;
    off_t start = 0;
    std::size_t segments = whole_segments(fd, start);
    unsigned workers = segments ? parallel_workers(segments, output_is_a_device()) : 0;
    if (workers == 0)
        return end;
    // The workers read with the separator -a guesses: from the window, read
    // here first, with a byte past it that shows the input goes on.
    if (guessing_) {
        static unsigned char window_read[WINDOW_SIZE + 1];
        if (read_at(fd, window_read, sizeof window_read, start) != static_cast<long long>(sizeof window_read))
            return end;
        take_window(window_read, sizeof window_read, false);
        if ((end.at = guess_now()))
            return end;
    }
    if (!parallel_begin({fd, start, segments, kernel_, count_, &settings_.rules}, workers))
        return end;
    if (workers > report_.workers)
        report_.workers = workers;
    const bool by_records = settings_.rules.recovers();
    std::size_t done = 0;   // bytes taken, in whole pieces
    for (std::size_t k = 0; k < segments && !end.at; k++) {
        converted_segment b = parallel_next();
        // What of the segment the conversion converts itself, into the
        // output's own memory, in the pieces a lone reader reads: a run that
        // ends does so in one of them, which is the last taken.
        std::size_t taken = 0;
        auto convert_here = [&](std::size_t from, std::size_t to) {
            out_.move_home();
            while (from < to && !end.at) {
                std::size_t piece_end = from - from % READ_SIZE + READ_SIZE;
                std::size_t n = (piece_end < to ? piece_end : to) - from;
                end.at = convert_bytes(b.in + from, n);
                from += n;
                taken = end.at ? piece_end : from;
            }
        };
        if (b.read_only) {
            bool odd_before = scan_.bits().odd != 0;
            convert_here(0, b.got);
            parallel_counted(k, odd_before, scan_.bits().odd != 0);
            report_.taken_over += b.taken_over;
        } else {
            // A worker's whole records follow the conversion's own reading
            // of what comes before them, where that ends at a record start
            // with nothing left to decide there.
            convert_here(0, b.head);
            bool follows = !end.at && starts_here(b.start) && (!by_records || (b.head > 0 && recovery_.idle()));
            if (!follows) {
                report_.guessed_wrong++;
                convert_here(b.head, b.got);
            } else {
                out_.move_onto(b.out, b.written);
                if (by_records)
                    recovery_.skip(b.used - b.head);
                // The worker counted lines from where it started.
                std::uint64_t lines = scan_.line_feeds, opened_at = scan_.opened_at;
                scan_.take_bits(b.end);
                scan_.line_feeds = lines + b.end.line_feeds;
                scan_.opened_at = b.end.opened_at == OPENED_BEFORE ? opened_at : lines + b.end.opened_at;
                report_.bytes += b.used - b.head;
                report_.kernel_bytes += b.kernel_bytes;
                if (b.used > 0)
                    at_record_end_ = b.in[b.used - 1] == '\r' || b.in[b.used - 1] == '\n';
                taken = b.used;
                convert_here(b.used, b.got);
            }
        }
        done += end.at ? taken : b.got;
        if (b.got < SEGMENT_SIZE && !end.at) {
            end.read_error = b.error;
            break;
        }
    }
    out_.move_home();
    parallel_end();
    lseek(fd, start + static_cast<off_t>(done), SEEK_SET);
    return end;
}

// Whether a worker converted a segment from the state the conversion has
// reached at its start: the quoting, and what else the reading follows.
bool conversion::starts_here(const scan_bits &start) const
{
    scanner there;
    there.take_bits(start);
    const dialect &d = settings_.rules;
    return there.in_quotes == scan_.in_quotes && there.quote_pending == scan_.quote_pending &&
           (!d.lf_record_ends || there.cr_before == scan_.cr_before) &&
           (d.reading == quote_reading::lenient || there.field_start == scan_.field_start);
}

// Reads and converts the stream piece by piece, until it ends, fails, or the
// conversion stops; `piece` is left as the last one read.
byte_stop conversion::convert_pieces(std::FILE *stream, input_piece &piece)
{
    // Handing over before each wait needs each read to be ploxa's own, so
    // that it knows when one may wait.
    bool hand_over = settings_.hand_over_before_waits;
    input_begin(stream, !hand_over && reading_ahead_pays(stream));
    const unsigned char *rest = nullptr;
    std::size_t held = 0;
    bool may_wait = true;
    byte_stop at;
    while (piece.state == piece_state::more && !at && !output_reader_gone()) {
        if (may_wait)
            out_.before_wait(hand_over);
        piece = input_next(rest, held);
        // After a short read the next may wait; handing over, so may any
        // read for which no input is ready.
        may_wait = piece.came_short || (hand_over && piece.state == piece_state::more && !input_ready_now(stream));
        // Handing over before a wait, what came before it is converted, so
        // that it can be written before ploxa waits.
        bool all = piece.state == piece_state::ended || (hand_over && may_wait);
        std::size_t whole = all ? piece.size : piece.size - piece.size % BLOCK_SIZE;
        at = convert_bytes(piece.data, whole);
        rest = piece.data + whole;
        held = piece.size - whole;
    }
    return at;
}

stream_end conversion::convert_stream(std::FILE *stream, const char *name, bool last)
{
    // A quoted field that goes on into this input opened in an earlier one.
    if (scan_.in_quotes && scan_.opened_at != 0) {
        open_field_name_ = previous_name_;
        open_field_line_ = scan_.opened_at;
    }
    scan_.begin_input();
    // The mark matters where a field starts: to checking, to reading quotes
    // at field starts, to LF record ends, which drop it, and to -H, whose
    // header follows it. A mark that holds the delimiter is text, refused as
    // such unless escaped.
    const dialect &d = settings_.rules;
    bool mark_matters = d.reading != quote_reading::lenient || d.lf_record_ends || settings_.one_header;
    if (settings_.one_header)
        header_.begin_input(at_record_end_ && !scan_.in_quotes);
    mark_waits_ = false;
    mark_held_ = mark_matters && scan_.field_start && !scan_.in_quotes &&
                         (d.escapes || !std::memchr(BYTE_ORDER_MARK, d.out_delim, sizeof BYTE_ORDER_MARK))
                     ? 0
                     : -1;
    first_seen_ = 0;
    utf16_ = false;
    hint_looked_ = false;
    hint_ = {};
    lead_held_ = 0;
    compressed_ = nullptr;
    // A file can be read again to find a delimiter's line, from here; on
    // Windows, which cannot, the lines are counted as it is read.
    input_fd_ = fileno(stream);
    input_start_ = -1;
#ifndef _WIN32
    struct stat st;
    if (input_fd_ >= 0 && fstat(input_fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)))
        input_start_ = lseek(input_fd_, 0, SEEK_CUR);
#endif
    lines_passed_ = delimiter_line_ = 0;
    previous_name_ = name;
    stream_end end = convert_input(stream, name, last);
    end.utf16 = utf16_;
    end.hint = hint_;
    return end;
}

stream_end conversion::convert_input(std::FILE *stream, const char *name, bool last)
{
    byte_stop at;
    input_piece piece{nullptr, 0, piece_state::more, 0, false};
    if (stream != stdin || !stdin_ended_) {
        // The whole segments of a large file by workers, then the rest as ever.
        segments_end segments = convert_segments(stream);
        at = segments.at;
        if (segments.read_error)
            return {stream_end::READ_FAILED, segments.read_error};
        if (!at)
            at = convert_pieces(stream, piece);
        if (stream == stdin)
            stdin_ended_ = true;
    }
    if (at)
        return ended_at(at, name);
    if (output_reader_gone())
        return {stream_end::OUTPUT_CLOSED};
    if (piece.state == piece_state::failed)
        return {stream_end::READ_FAILED, piece.error};
    // The first input's end ends the window, where it is still read: with
    // -a, what it holds is converted now.
    if (!window_done_) {
        take_window(nullptr, 0, true);
        bool held = guessing_;
        if (byte_stop s = guess_now())
            return ended_at(s, name);
        if (held)
            if (byte_stop s = convert_bytes(window_bytes, window_size_))
                return ended_at(s, name);
    }
    // An input shorter than a magic it began like is no compressed one.
    if (lead_held_ > 0) {
        std::size_t held = static_cast<std::size_t>(lead_held_);
        lead_held_ = -1;
        if (byte_stop s = convert_after_lead(lead_, held))
            return ended_at(s, name);
    }
    // An input that ends within the first bytes of a mark ends with them as text.
    if (mark_held_ > 0)
        if (byte_stop s = give_up_mark())
            return ended_at(s, name);
    mark_held_ = -1;
    if (settings_.one_header) {
        header_take t = header_.finish();
        // An input that was all header leaves the stream where it found it:
        // at a record's start.
        if (t.dropped)
            at_record_end_ = true;
        if (byte_stop s = convert_taken(t, nullptr, 0))
            return ended_at(s, name);
    }
    // The stream's end decides a record with a stray quote still waiting.
    if (last && settings_.rules.recovers()) {
        conversion_parts c = parts();
        if (byte_stop s = recovery_.finish(c))
            return ended_at(s, name);
    }
    bool left_open = scan_.in_quotes && !scan_.quote_pending;
    if (last && settings_.rules.reading == quote_reading::strict && left_open) {
        stream_end end = ended_at({byte_stop::MALFORMED, QUOTED_FIELD_NOT_CLOSED}, name);
        if (scan_.opened_at == 0) {
            end.name = open_field_name_;
            end.line = open_field_line_;
        } else {
            end.line = scan_.opened_at;
        }
        return end;
    }
    out_.hand_over_held_output();
    if (output_reader_gone())
        return {stream_end::OUTPUT_CLOSED};
    stream_end end;
    end.in_quotes = left_open;
    end.header = header_.verdict();
    return end;
}
