// output: the buffer through which all converted text reaches standard output.
#pragma once

#include <cstddef>

#include "io_sizes.hpp"

void write_char(unsigned char c);
void write_string(const unsigned char *s, std::size_t len);
// Hands the bytes the buffer holds to the standard output stream as one
// piece, which writes them as the C library's stream would (a refused write
// reads "flush_output:write error").
void hand_over_held_output();

// For bulk conversion: where the next n bytes of output may be written, and
// then how many were. Full pieces are handed over as write_char would.
unsigned char *output_reserve(std::size_t n);
void output_commit(std::size_t n);

// The n bytes converted at `data`, handed over where they lie, in the same
// pieces and at the same points as if they had been converted here: the
// buffer moves on to them. The memory must stay as it is until the buffer
// moves on or home, with room for OUTPUT_ROOM bytes before `data` and after
// all that is converted into it.
constexpr std::size_t OUTPUT_ROOM = 4 * BLOCK_SIZE;
void output_move_onto(unsigned char *data, std::size_t n);

// Back from there into the buffer's own memory.
void output_move_home();

// Makes the writes standard output has taken so far, reporting refused ones;
// errno is kept.
void sync_output();

// Before a read that may wait for input: sync_output, or with `hand_over_all`,
// hands everything held to standard output and writes it, so that each
// record reaches the reader as soon as its input has arrived.
void output_before_wait(bool hand_over_all);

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
