// input: reads each input stream ahead of its conversion, in a thread of its
// own where one can be had, so that copying the input in and converting it
// overlap. Read through by convert.cpp; a run that ends early stops it.
#pragma once

#include <cstddef>
#include <cstdio>

// What a read says of the stream after it.
enum class piece_state { more, ended, failed };

// The bytes one read gave, after the bytes carried in front of them.
struct input_piece {
    const unsigned char *data;
    std::size_t size;
    piece_state state;   // ended and failed: nothing more is read from the stream
    int error;           // failed: the read's errno
    bool came_short;     // fewer bytes than asked for: the next read may wait
};

// Starts reading `stream`, ahead of the conversion where `ahead` allows.
// Nothing is read from it before this, and nothing after the piece that ends
// it (ended or failed).
void input_begin(std::FILE *stream, bool ahead);

// The next piece of the stream begun, with the `carry` bytes at `from` (the
// unconverted end of the piece before, or nothing) in front of it. Gives the
// piece before back, so `from` must lie in it. Waits for the read.
input_piece input_next(const unsigned char *from, std::size_t carry);

// Whether the stream has input ready to be read at once, asked without
// waiting: false when the next read would wait for it.
bool input_ready_now(std::FILE *stream);

// Whether a thread has read ahead in this run.
bool input_read_ahead();

// At the end of a run whose inputs all ended: the reader, idle then, ends
// too, so that the process ends with one thread, as a system's process
// teardown likes best (wine's reports a lost client otherwise, now and then).
void input_finish();

// For a run that ends early: stops reading ahead and, on a file, puts its
// offset back to the end of the last piece taken, where reading for itself
// would have left it, so that a command reading the same input after ploxa
// starts at the same byte however far the reading ahead had got. Bytes read
// ahead from a pipe cannot be given back: at most 15 reads of 64 KiB after
// the last piece taken. Keeps errno. No piece may be asked for after it.
void input_stop();

// Reads up to n bytes of the file `fd` at offset `at`, leaving its offset
// where it is; the bytes read, or -1. Always -1 on Windows, which has no
// such read: there a file is read once, in order.
long long read_at(int fd, void *to, std::size_t n, long long at);
