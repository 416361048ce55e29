// output: the buffer through which all converted text reaches standard output.
#pragma once

#include <cstddef>
#include <cstdint>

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
        if (len_ == check_at_)
            take_stock();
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

    // The bytes written into the buffer so far.
    std::uint64_t position() const { return handed_ + len_; }
    // Holds back what is written from `at` on (a position not yet handed
    // over): the whole pieces before it go on as ever, the rest waits, for a
    // record still being decided (recovery.cpp). A later call moves it on.
    void hold_from(std::uint64_t at);
    // Hands over whatever waited, in whole pieces as ever.
    void release();
    // Drops what was written after `at`, which is held back.
    void retract_to(std::uint64_t at) { len_ = static_cast<std::size_t>(at - handed_); }

private:
    void hand_over(std::size_t n);
    void keep_room();
    void take_stock();
    void hand_over_whole_pieces();
    // The bytes that may be handed over: all, or those before the hold.
    std::size_t unheld() const;

    unsigned char *buf_;
    std::size_t len_ = 0;
    std::uint64_t handed_ = 0;                 // bytes handed over, over the buffer's life
    std::uint64_t held_from_ = NOT_HELD;
    std::size_t check_at_ = BLOCK_SIZE;        // write_char looks again at this length
    static constexpr std::uint64_t NOT_HELD = ~std::uint64_t{0};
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

// Whether standard output is a regular file (or a disk itself).
bool output_is_a_file();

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
