// convert: turns input streams of CSV into delimited text.
//
// classify_byte is the definition of the dialect, check_byte of what strict
// checking (-c) refuses, and classify_byte_at_field_start of reading quotes
// only where a field starts (-x). The fast path (the kernels in
// convert_kernels.hpp) converts whole 64-byte chunks at once and must give
// exactly what the two give byte by byte: it never handles a chunk that holds
// the output delimiter or, checking, a malformed byte, which is left to the
// byte path so that the conversion stops at that very byte, with the same
// output written before it, and the report can name its line.
//
// Input is read in large pieces (ahead of the conversion: input.cpp) but
// converted in BLOCK_SIZE blocks as they complete: a failed read loses the
// whole block it fell in, as a failed read of one block would (with -u, the
// bytes since the last wait for input).

#include "convert.hpp"

#include <cstdint>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "input.hpp"
#include "io_sizes.hpp"
#include "output.hpp"
#include "parallel.hpp"

byte_class scanner::classify_byte(unsigned char &b)
{
    if (b == out_delim)
        return FOUND_DELIM;
    if (quote_pending) {
        quote_pending = false;
        if (b == '"')
            return EMIT;   // doubled quote: one literal quote, still inside
        in_quotes = false;  // the earlier quote closed the section
    } else if (!in_quotes && b == '"') {
        in_quotes = true;
        return DROP;
    }
    if (!in_quotes) {
        if (b == in_sep)
            b = out_delim;
        return EMIT;
    }
    switch (b) {
    case '"':
        quote_pending = true;
        return DROP;
    case '\r':
        return QUOTED_CR;
    case '\n':
        return QUOTED_LF;
    default:
        return EMIT;
    }
}

byte_class scanner::classify_byte_at_field_start(unsigned char &b)
{
    if (b == '"' && b != out_delim && !in_quotes && !field_start)
        return EMIT;
    return classify_byte(b);
}

namespace {

// The UTF-8 byte-order mark, which spreadsheets write before the first field.
constexpr unsigned char BYTE_ORDER_MARK[] = {0xEF, 0xBB, 0xBF};

}  // namespace

csv_fault scanner::check_byte(unsigned char b) const
{
    if (quote_pending)
        return b == '"' || separates(b, in_sep) ? NO_FAULT : TEXT_AFTER_CLOSING_QUOTE;
    if (!in_quotes && b == '"' && !field_start)
        return QUOTE_IN_UNQUOTED_FIELD;
    return NO_FAULT;
}

void scanner::follow_byte(unsigned char b, bool was_outside)
{
    if (was_outside && in_quotes)
        opened_at = line_feeds + 1;
    // A byte-order mark leaves the field still to start, once it is whole.
    bool mark_ends = false;
    if (bom_matched >= 0) {
        if (b != BYTE_ORDER_MARK[bom_matched]) {
            bom_matched = -1;
        } else if (++bom_matched == 3) {
            mark_ends = true;
            bom_matched = -1;
        }
    }
    field_start = !in_quotes && (separates(b, in_sep) || mark_ends);
    if (b == '\n')
        line_feeds++;
}

void scanner::begin_input()
{
    line_feeds = 0;
    opened_at = 0;
    bom_matched = field_start && !in_quotes ? 0 : -1;
}

scan_bits scanner::bits() const
{
    scan_bits b = bits_from_flags(in_quotes, quote_pending);
    b.field_start = field_start;
    b.line_feeds = line_feeds;
    b.opened_at = opened_at;
    return b;
}

void scanner::take_bits(const scan_bits &b)
{
    flags_from_bits(b, in_quotes, quote_pending);
    field_start = b.field_start != 0;
    line_feeds = b.line_feeds;
    opened_at = b.opened_at;
}

namespace {

// A replacement the fast path can write: one byte, or nothing.
bool short_replacement(const char *repl, unsigned char &byte, std::uint64_t &keep)
{
    if (repl && repl[0] && repl[1])
        return false;
    byte = repl ? static_cast<unsigned char>(repl[0]) : ' ';
    keep = repl && !repl[0] ? 0 : ~std::uint64_t{0};
    return true;
}

// A quoted line break becomes its replacement, or one space when none is set.
inline void write_replacement(const char *repl, std::size_t len)
{
    if (repl)
        write_string(reinterpret_cast<const unsigned char *>(repl), len);
    else
        write_char(' ');
}

}  // namespace

bool kernel_settings_for(const conversion_settings &settings, kernel_settings *ks)
{
    ks->sep = settings.in_sep;
    ks->delim = settings.out_delim;
    // Reading quotes at field starts, the kernels stop before each chunk that
    // strict checking would refuse: in every other chunk the two readings
    // agree, and only those chunks take the byte path.
    ks->strict = settings.strict || settings.quotes_at_field_start;
    return short_replacement(settings.cr_repl, ks->cr_byte, ks->keep_cr) &&
           short_replacement(settings.lf_repl, ks->lf_byte, ks->keep_lf);
}

conversion::conversion(const conversion_settings &settings, const engine &e)
    : settings_(settings),
      reading_(settings.strict                  ? quote_reading::strict
               : settings.quotes_at_field_start ? quote_reading::at_field_start
                                                : quote_reading::lenient),
      cr_len_(settings.cr_repl ? std::strlen(settings.cr_repl) : 0),
      lf_len_(settings.lf_repl ? std::strlen(settings.lf_repl) : 0),
      kernel_settings_()
{
    scan_.out_delim = settings.out_delim;
    scan_.in_sep = settings.in_sep;
    kernel_ = kernel_settings_for(settings, &kernel_settings_) ? e.kernel : nullptr;
    count_ = e.count;
}

// Stops at the delimiter or, checking, at malformed CSV, leaving the rest
// unconverted. Kept out of line, so that classify_byte is inlined into its
// loop, and the state kept in a local, which the calls to the output buffer
// cannot change.
template <quote_reading reading>
__attribute__((noinline)) conversion::stop conversion::convert_bytewise(const unsigned char *p, std::size_t n)
{
    constexpr bool strict = reading == quote_reading::strict;
    scanner scan = scan_;
    const char *cr_repl = settings_.cr_repl, *lf_repl = settings_.lf_repl;
    std::size_t cr_len = cr_len_, lf_len = lf_len_;
    stop at{stream_end::INPUT_ENDED, NO_FAULT};
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = p[i];
        if (strict && b != scan.out_delim) {
            if (csv_fault fault = scan.check_byte(b)) {
                at = {stream_end::MALFORMED, fault};
                break;
            }
        }
        bool was_outside = !scan.in_quotes;
        byte_class step = reading == quote_reading::at_field_start ? scan.classify_byte_at_field_start(b)
                                                                   : scan.classify_byte(b);
        switch (step) {
        case EMIT:
            write_char(b);
            break;
        case DROP:
            break;
        case QUOTED_CR:
            write_replacement(cr_repl, cr_len);
            break;
        case QUOTED_LF:
            write_replacement(lf_repl, lf_len);
            break;
        case FOUND_DELIM:
            at.kind = stream_end::FOUND_DELIMITER;
            break;
        }
        if (at.kind != stream_end::INPUT_ENDED)
            break;
        if (reading != quote_reading::lenient)
            scan.follow_byte(p[i], was_outside);
    }
    scan_ = scan;
    return at;
}

conversion::stop conversion::convert_bytewise(const unsigned char *p, std::size_t n)
{
    switch (reading_) {
    case quote_reading::strict:
        return convert_bytewise<quote_reading::strict>(p, n);
    case quote_reading::at_field_start:
        return convert_bytewise<quote_reading::at_field_start>(p, n);
    case quote_reading::lenient:
        break;
    }
    return convert_bytewise<quote_reading::lenient>(p, n);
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

conversion::stop conversion::convert_bytes(const unsigned char *p, std::size_t n)
{
    if (first_seen_ < 2) {
        look_for_utf16(p, n);
        if (utf16_ && reading_ == quote_reading::strict)
            return {stream_end::MALFORMED, UTF16_TEXT};
    }
    // A byte-order mark is matched byte by byte, from wherever the input's
    // first bytes arrive.
    if (reading_ != quote_reading::lenient && scan_.bom_matched >= 0) {
        std::size_t mark = n < 3 ? n : 3;
        stop at = convert_bytewise(p, mark);
        if (at.kind != stream_end::INPUT_ENDED)
            return at;
        p += mark;
        n -= mark;
    }
    while (kernel_ && n >= CHUNK) {
        std::size_t span = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        scan_bits bits = scan_.bits();
        std::size_t written = 0;
        std::size_t used = kernel_(p, span, output_reserve(span + CHUNK), &written, &bits, &kernel_settings_);
        scan_.take_bits(bits);
        output_commit(written);
        p += used;
        n -= used;
        // The kernel stops before a chunk with the delimiter or malformed
        // CSV, and the byte path finds it there. Reading quotes at field
        // starts, that chunk is no fault: the byte path reads it as -x does,
        // and the kernel goes on after it.
        if (used < span - span % CHUNK) {
            if (reading_ != quote_reading::at_field_start)
                break;
            std::size_t chunk = n < CHUNK ? n : CHUNK;
            stop at = convert_bytewise<quote_reading::at_field_start>(p, chunk);
            if (at.kind != stream_end::INPUT_ENDED)
                return at;
            p += chunk;
            n -= chunk;
        }
    }
    return convert_bytewise(p, n);
}

stream_end conversion::ended_at(const stop &s, const char *name) const
{
    stream_end end;
    end.kind = s.kind;
    end.fault = s.fault;
    end.name = name;
    end.line = scan_.line_feeds + 1;
    return end;
}

namespace {

// The input's offset, and how many whole blocks lie after it: none where it
// is no regular file.
std::size_t whole_blocks(int fd, off_t &start)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    start = lseek(fd, 0, SEEK_CUR);
    if (start < 0 || st.st_size <= start)
        return 0;
    return static_cast<std::size_t>(st.st_size - start) / PARALLEL_BLOCK;
}

}  // namespace

// The whole blocks of a large regular file, converted by workers, and taken
// here in order: the first converted here, in the pieces a lone reader
// reads, and the rest of a block after a chunk the kernel leaves (the
// delimiter, or malformed CSV, which ends the run). Leaves the file's offset
// where reading alone would have left it: after the last piece taken.
conversion::blocks_end conversion::convert_blocks(std::FILE *stream)
{
    blocks_end end{{stream_end::INPUT_ENDED, NO_FAULT}, 0};
    // Handing over before waits, and reading quotes at field starts, whose
    // state at a block's start cannot be counted, convert alone.
    int fd = fileno(stream);
    if (fd < 0 || !kernel_ || settings_.hand_over_before_waits || reading_ == quote_reading::at_field_start)
        return end;
    off_t start = 0;
    std::size_t blocks = whole_blocks(fd, start);
    unsigned workers = blocks ? parallel_workers(blocks, output_is_a_device()) : 0;
    if (workers == 0 || !parallel_begin({fd, start, blocks, kernel_, count_, kernel_settings_, scan_.bits()}, workers))
        return end;
    std::size_t done = 0;   // bytes taken, in whole pieces
    for (std::size_t k = 0; k < blocks && end.at.kind == stream_end::INPUT_ENDED; k++) {
        converted_block b = parallel_next();
        if (b.read_only) {
            // Converted here, into the output's own memory, piece by piece.
            output_move_home();
            for (std::size_t piece = 0; piece < b.got && end.at.kind == stream_end::INPUT_ENDED; piece += READ_SIZE) {
                std::size_t n = b.got - piece < READ_SIZE ? b.got - piece : READ_SIZE;
                end.at = convert_bytes(b.in + piece, n);
                done += n;
            }
            parallel_counted(scan_.bits());
        } else {
            output_move_onto(b.out, b.written);
            std::uint64_t opened_at = scan_.opened_at;
            scan_.take_bits(b.end);
            if (b.end.opened_at == OPENED_BEFORE)
                scan_.opened_at = opened_at;
            if (b.used < b.got)
                end.at = convert_bytes(b.in + b.used, b.got - b.used);
            // A run that ends does so in the chunk at b.used, which lies in one piece.
            done += end.at.kind == stream_end::INPUT_ENDED ? b.got : b.used - b.used % READ_SIZE + READ_SIZE;
        }
        if (b.got < PARALLEL_BLOCK && end.at.kind == stream_end::INPUT_ENDED) {
            end.read_error = b.error;
            break;
        }
    }
    output_move_home();
    parallel_end();
    lseek(fd, start + static_cast<off_t>(done), SEEK_SET);
    return end;
}

// Reads and converts the stream piece by piece, until it ends, fails, or the
// conversion stops; `piece` is left as the last one read.
conversion::stop conversion::convert_pieces(std::FILE *stream, input_piece &piece)
{
    // Handing over before each wait needs each read to be ploxa's own, so
    // that it knows when one may wait.
    bool hand_over = settings_.hand_over_before_waits;
    input_begin(stream, !hand_over);
    const unsigned char *rest = nullptr;
    std::size_t held = 0;
    bool may_wait = true;
    stop at{stream_end::INPUT_ENDED, NO_FAULT};
    while (piece.state == piece_state::more && at.kind == stream_end::INPUT_ENDED && !output_reader_gone()) {
        if (may_wait)
            output_before_wait(hand_over);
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
    first_seen_ = 0;
    utf16_ = false;
    previous_name_ = name;
    stream_end end = convert_input(stream, name, last);
    end.utf16 = utf16_;
    return end;
}

stream_end conversion::convert_input(std::FILE *stream, const char *name, bool last)
{
    stop at{stream_end::INPUT_ENDED, NO_FAULT};
    input_piece piece{nullptr, 0, piece_state::more, 0, false};
    if (stream != stdin || !stdin_ended_) {
        // The whole blocks of a large file by workers, then the rest as ever.
        blocks_end blocks = convert_blocks(stream);
        at = blocks.at;
        if (blocks.read_error)
            return {stream_end::READ_FAILED, blocks.read_error};
        if (at.kind == stream_end::INPUT_ENDED)
            at = convert_pieces(stream, piece);
        if (stream == stdin)
            stdin_ended_ = true;
    }
    if (at.kind != stream_end::INPUT_ENDED)
        return ended_at(at, name);
    if (output_reader_gone())
        return {stream_end::OUTPUT_CLOSED};
    if (piece.state == piece_state::failed)
        return {stream_end::READ_FAILED, piece.error};
    bool left_open = scan_.in_quotes && !scan_.quote_pending;
    if (last && reading_ == quote_reading::strict && left_open) {
        stream_end end = ended_at({stream_end::MALFORMED, QUOTED_FIELD_NOT_CLOSED}, name);
        if (scan_.opened_at == 0) {
            end.name = open_field_name_;
            end.line = open_field_line_;
        } else {
            end.line = scan_.opened_at;
        }
        return end;
    }
    hand_over_held_output();
    if (output_reader_gone())
        return {stream_end::OUTPUT_CLOSED};
    stream_end end;
    end.in_quotes = left_open;
    return end;
}
