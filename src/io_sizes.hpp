// io_sizes: the sizes in which input is read and output handed on, shared by
// the conversion, the reader and the output buffer.
#pragma once

#include <cstddef>

// Output is handed to the standard output stream in pieces of BLOCK_SIZE
// bytes, and input is converted in blocks of that size as they complete: a
// run that fails leaves whole pieces written, and a failed read loses the
// whole block it fell in.
constexpr std::size_t BLOCK_SIZE = 4096;

// One read of input: large enough that the system call costs little against
// the copy, small enough that a ring of them stays in a core's cache.
constexpr std::size_t READ_SIZE = 16 * BLOCK_SIZE;
