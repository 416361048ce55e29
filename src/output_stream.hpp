// output_stream: the standard output stream beneath the output buffer.
// Private to output.cpp.
#pragma once

#include <cstddef>

// Where the next byte of output goes. The bytes from here on belong to the
// output buffer until they are handed over.
unsigned char *stream_tail();

// Makes room for `need` bytes after the `held` bytes at the tail.
void stream_make_room(std::size_t held, std::size_t need);

// Moves the stream onto memory of the caller's, where bytes to hand over lie
// from `data` on: what the stream buffers and the `held` bytes at the tail
// are copied to just before `data`, which is the tail after them. The memory
// must stay as it is until the stream moves on, and hold room for what the
// stream copies before `data` (two blocks) and the `need` of each
// stream_make_room after what is handed over.
void stream_move_before(unsigned char *data, std::size_t held);

// Moves the stream back into its own storage, with the `held` bytes at the tail.
void stream_move_home(std::size_t held);

// Hands the n bytes at the tail to the stream as one write; should the
// stream refuse it, `failure` is reported.
void stream_hand_over(std::size_t n, const char *failure);

// Hands over n bytes that lie elsewhere; the tail must hold nothing.
void stream_hand_over_from(const unsigned char *s, std::size_t n, const char *failure);

// Makes the system calls the stream has decided on so far, reporting any
// refused write; errno is kept.
void stream_sync();

// Writes what the stream still buffers, as fflush does: false if that fails.
bool stream_flush();

// Reports a refused write of the caller's (a flush), as the stream reports
// its own: once the reader of its pipe has gone, only the first.
void stream_report_refused(const char *failure);

// True once the stream has refused a write.
bool stream_failed();

// True once standard output is a pipe whose reader has gone, where no
// SIGPIPE ends the run (Windows): the stream then writes nothing more.
bool stream_reader_gone();
