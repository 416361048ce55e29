// output: the buffer through which all converted text reaches standard output.
#pragma once

#include <cstddef>

// Size of one input block and of the output buffer.
constexpr std::size_t BLOCK_SIZE = 4096;

void write_char(unsigned char c);
void write_string(const unsigned char *s, std::size_t len);
void flush_output();

// True once any write to standard output has failed.
bool output_failed();

// Hands whatever standard output still holds to the system and checks it;
// false (after a report) when that fails.
bool finish_output();
