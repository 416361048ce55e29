// output: the buffer through which all converted text reaches standard output.
#pragma once

#include <cstddef>

#include "io_sizes.hpp"

// The output buffer: converted bytes, held until a whole BLOCK_SIZE piece is
// handed to the standard output stream. It lives at the stream's tail, so
// handing a piece over copies nothing. Owned by the run's conversion, one at a
// time; a new one starts empty, dropping whatever an earlier one still held.
class output_buffer {
public:
    output_buffer();

    void write_char(unsigned char c)
    {
        buf_[len_++] = c;
        if (len_ == BLOCK_SIZE)
            hand_over_held_output();
    }
    void write_string(const unsigned char *s, std::size_t len);
    // Hands the bytes the buffer holds to the standard output stream as one
    // piece, which writes them as the C library's stream would (a refused
    // write reads "flush_output:write error").
    void hand_over_held_output();

    // For bulk conversion: where the next n bytes of output may be written,
    // and then how many were. Full pieces are handed over as write_char would.
    unsigned char *reserve(std::size_t n);
    void commit(std::size_t n);

    // The n bytes converted at `data`, handed over where they lie, in the
    // same pieces and at the same points as if they had been converted here:
    // the buffer moves on to them. The memory must stay as it is until the
    // buffer moves on or home, with room for OUTPUT_ROOM bytes before `data`
    // and after all that is converted into it.
    void move_onto(unsigned char *data, std::size_t n);
    // Back from there into the buffer's own memory.
    void move_home();

    // Before a read that may wait for input: sync_output, or with
    // `hand_over_all`, hands everything held to standard output and writes
    // it, so that each record reaches the reader as soon as its input has
    // arrived.
    void before_wait(bool hand_over_all);

private:
    void hand_over(std::size_t n);
    void keep_room();

    unsigned char *buf_;
    std::size_t len_ = 0;
};

// The room a caller's memory keeps before and after what the buffer moves
// onto (output_buffer::move_onto).
constexpr std::size_t OUTPUT_ROOM = 4 * BLOCK_SIZE;

// The byte path's sink (convert_span.hpp) over the output buffer, which ends
// the run at a stop.
struct output_sink {
    static constexpr bool ENDS_RUN = true;
    output_buffer &out;

    void put(unsigned char c) { out.write_char(c); }
    void put(const unsigned char *s, std::size_t n) { out.write_string(s, n); }
    unsigned char *room(std::size_t n) { return out.reserve(n); }
    void commit(std::size_t n) { out.commit(n); }
    int mark() const { return 0; }
};

// Makes the writes standard output has taken so far, reporting refused ones;
// errno is kept.
void sync_output();

// Whether standard output is a device such as /dev/null, where converting is
// the work, rather than a pipe or a file, whose writes cost more than it.
bool output_is_a_device();

// True once any write to standard output has failed.
bool output_failed();

// True once standard output is a pipe whose reader has gone, where no
// SIGPIPE ends the run: the run ends then, as SIGPIPE would end it.
bool output_reader_gone();

// End of a run: writes what standard output still holds, and checks it;
// false (after a report) when that fails.
bool finish_output();

// End of a failed run: writes what standard output still holds, unchecked.
void abandon_output();
