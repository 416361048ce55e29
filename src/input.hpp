// input: reads each input stream ahead of its conversion, in a thread of its
// own where one can be had, so that copying the input in and converting it
// overlap. Private to convert.cpp.
#pragma once

#include <cstddef>
#include <cstdio>

// The bytes one read gave, after the bytes carried in front of them.
struct input_piece {
    const unsigned char *data;
    std::size_t size;
    int state;         // 0 more may follow, 1 end of input, -1 a read error
    int error;         // with state -1: the read's errno
    bool came_short;   // fewer bytes than asked for: the next read may wait
};

// Starts reading `stream`, ahead of the conversion where `ahead` allows.
// Nothing is read from it before this, and nothing after the piece that ends
// it (state 1 or -1).
void input_begin(std::FILE *stream, bool ahead);

// The next piece of the stream begun, with the `carry` bytes at `from` (the
// unconverted end of the piece before, or nothing) in front of it. Gives the
// piece before back, so `from` must lie in it. Waits for the read.
input_piece input_next(const unsigned char *from, std::size_t carry);

// Whether the stream has input ready to be read at once, asked without
// waiting: false when the next read would wait for it.
bool input_ready_now(std::FILE *stream);
