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
    buf_ = stream_tail();
}

void output_buffer::keep_room()
{
    stream_make_room(len_, ROOM);
    buf_ = stream_tail();
}

void output_buffer::write_string(const unsigned char *s, std::size_t len)
{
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
    if (len_ == 0)
        return;
    hand_over(len_);
    keep_room();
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
    while (len_ >= BLOCK_SIZE)
        hand_over(BLOCK_SIZE);
    keep_room();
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
