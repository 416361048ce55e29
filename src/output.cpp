// output: the buffer through which all converted text reaches standard output.
//
// Text is handed to the standard output stream in pieces of at most
// BLOCK_SIZE bytes; a refused piece is reported and dropped, never retried,
// and the run goes on. The buffer lives at the stream's tail, so handing a
// piece over copies nothing.

#include "output.hpp"

#include <sys/stat.h>

#include <cstring>

#include "io_sizes.hpp"
#include "output_stream.hpp"

static const char FLUSH_FAILED[] = "flush_output:write error";
static const char STRING_FAILED[] = "write_string:fwrite error";

// Room kept after the held bytes: a whole buffer, and the converter's overshoot.
static constexpr std::size_t ROOM = 2 * BLOCK_SIZE;

// The tail is a constant address at start-up, so this needs no ordering.
static unsigned char *out_buf = stream_tail();
static std::size_t out_len;

// Hands the first n held bytes over as one piece.
static void hand_over(std::size_t n)
{
    stream_hand_over(n, FLUSH_FAILED);
    out_len -= n;
    out_buf = stream_tail();
}

static void keep_room()
{
    stream_make_room(out_len, ROOM);
    out_buf = stream_tail();
}

void write_char(unsigned char c)
{
    out_buf[out_len++] = c;
    if (out_len == BLOCK_SIZE)
        hand_over_held_output();
}

void write_string(const unsigned char *s, std::size_t len)
{
    if (len > BLOCK_SIZE - out_len) {
        hand_over_held_output();
        // Too long for the buffer: handed over from where it lies, after what was held.
        if (len > BLOCK_SIZE) {
            stream_hand_over_from(s, len, STRING_FAILED);
            keep_room();
            return;
        }
    }
    std::memcpy(out_buf + out_len, s, len);
    out_len += len;
    if (out_len == BLOCK_SIZE)
        hand_over_held_output();
}

void hand_over_held_output()
{
    if (out_len == 0)
        return;
    hand_over(out_len);
    keep_room();
}

unsigned char *output_reserve(std::size_t n)
{
    stream_make_room(out_len, n + BLOCK_SIZE);
    out_buf = stream_tail();
    return out_buf + out_len;
}

void output_commit(std::size_t n)
{
    out_len += n;
    while (out_len >= BLOCK_SIZE)
        hand_over(BLOCK_SIZE);
    keep_room();
}

void output_move_onto(unsigned char *data, std::size_t n)
{
    stream_move_before(data, out_len);
    out_buf = stream_tail();
    // A block at a time, as the converter commits them, so that the stream
    // makes its writes as it would: into a pipe, a pipe's worth at a time.
    for (std::size_t span; n > 0; n -= span) {
        span = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        output_commit(span);
    }
}

void output_move_home()
{
    stream_move_home(out_len);
    out_buf = stream_tail();
}

void sync_output()
{
    stream_sync();
}

void output_before_wait(bool hand_over_all)
{
    if (!hand_over_all) {
        sync_output();
        return;
    }
    hand_over_held_output();
    if (!stream_flush())
        stream_report_refused(FLUSH_FAILED);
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
