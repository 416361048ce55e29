// output: the buffer through which all converted text reaches standard output.
//
// Text is handed to the standard output stream in pieces of at most
// BLOCK_SIZE bytes; a refused piece is reported and dropped, never retried,
// and the run goes on.

#include "output.hpp"

#include <sys/stat.h>

#include <cstring>

#include "io_sizes.hpp"
#include "output_stream.hpp"

static const char FLUSH_FAILED[] = "flush_output:write error";
static const char STRING_FAILED[] = "write_string:fwrite error";

// Room kept after the held bytes: a whole buffer, and the converter's overshoot.
static constexpr std::size_t ROOM = 2 * BLOCK_SIZE;

output_buffer::output_buffer() : buf_(stream_tail())
{
}

// Hands the first n held bytes over as one piece.
void output_buffer::hand_over(std::size_t n)
{
    stream_hand_over(n, FLUSH_FAILED);
    len_ -= n;
    handed_ += n;
    buf_ = stream_tail();
}

std::size_t output_buffer::unheld() const
{
    if (held_from_ == NOT_HELD)
        return len_;
    std::uint64_t free = held_from_ - handed_;
    return free < len_ ? static_cast<std::size_t>(free) : len_;
}

void output_buffer::hand_over_whole_pieces()
{
    while (unheld() >= BLOCK_SIZE)
        hand_over(BLOCK_SIZE);
}

// write_char has filled a piece, or, while output is held back, another
// block's worth: whole pieces go, and room is kept for more.
void output_buffer::take_stock()
{
    hand_over_whole_pieces();
    keep_room();
    check_at_ = held_from_ == NOT_HELD ? BLOCK_SIZE : len_ + BLOCK_SIZE;
}

void output_buffer::hold_from(std::uint64_t at)
{
    held_from_ = at;
    hand_over_whole_pieces();
    keep_room();
    check_at_ = len_ + BLOCK_SIZE;
}

void output_buffer::release()
{
    if (held_from_ == NOT_HELD)
        return;
    held_from_ = NOT_HELD;
    hand_over_whole_pieces();
    keep_room();
    check_at_ = BLOCK_SIZE;
}

void output_buffer::keep_room()
{
    stream_make_room(len_, ROOM);
    buf_ = stream_tail();
}

void output_buffer::write_string(const unsigned char *s, std::size_t len)
{
    if (held_from_ != NOT_HELD) {
        // Held back, it waits in the buffer like any other output.
        stream_make_room(len_, len + BLOCK_SIZE);
        buf_ = stream_tail();
        std::memcpy(buf_ + len_, s, len);
        len_ += len;
        take_stock();
        return;
    }
    if (len > BLOCK_SIZE - len_) {
        hand_over_held_output();
        // Too long for the buffer: handed over from where it lies, after what was held.
        if (len > BLOCK_SIZE) {
            stream_hand_over_from(s, len, STRING_FAILED);
            keep_room();
            return;
        }
    }
    std::memcpy(buf_ + len_, s, len);
    len_ += len;
    if (len_ == BLOCK_SIZE)
        hand_over_held_output();
}

void output_buffer::hand_over_held_output()
{
    std::size_t n = unheld();
    if (n == 0)
        return;
    hand_over(n);
    keep_room();
    if (held_from_ != NOT_HELD)
        check_at_ = len_ + BLOCK_SIZE;
}

unsigned char *output_buffer::reserve(std::size_t n)
{
    stream_make_room(len_, n + BLOCK_SIZE);
    buf_ = stream_tail();
    return buf_ + len_;
}

void output_buffer::commit(std::size_t n)
{
    len_ += n;
    hand_over_whole_pieces();
    keep_room();
    if (held_from_ != NOT_HELD)
        check_at_ = len_ + BLOCK_SIZE;
}

void output_buffer::move_onto(unsigned char *data, std::size_t n)
{
    stream_move_before(data, len_);
    buf_ = stream_tail();
    // A block at a time, as the converter commits them, so that the stream
    // makes its writes as it would: into a pipe, a pipe's worth at a time.
    for (std::size_t span; n > 0; n -= span) {
        span = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        commit(span);
    }
}

void output_buffer::move_home()
{
    stream_move_home(len_);
    buf_ = stream_tail();
}

void output_buffer::before_wait(bool hand_over_all)
{
    if (!hand_over_all) {
        sync_output();
        return;
    }
    hand_over_held_output();
    if (!stream_flush())
        stream_report_refused(FLUSH_FAILED);
}

void sync_output()
{
    stream_sync();
}

bool output_is_a_device()
{
    struct stat st;
    return fstat(1, &st) == 0 && S_ISCHR(st.st_mode);
}

bool output_is_a_file()
{
    struct stat st;
    return fstat(1, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

bool output_failed()
{
    return stream_failed();
}

bool output_reader_gone()
{
    return stream_reader_gone();
}

bool finish_output()
{
    if (stream_flush())
        return !stream_reader_gone();
    stream_report_refused(FLUSH_FAILED);
    return false;
}

void abandon_output()
{
    stream_flush();
}
