// The byte-at-a-time scanner as an oracle for the fast path: classify_byte
// over every byte, the way the conversion writes what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "convert.hpp"

struct reference_result {
    std::string out;
    std::size_t stopped_at;   // index of the first delimiter (or, checking, malformed byte), or the length
};

// Converts in[0, n) with the settings from the state `scan` holds, which it
// advances; stops at the first delimiter byte, or with strict checking at
// the first malformed byte.
reference_result reference_convert(const conversion_settings &settings, scanner &scan, const unsigned char *in,
                                   std::size_t n);

// The engines with a kernel that this CPU runs.
std::vector<const engine *> kernels_here();

// Runs each kernel over in[0, n) (whole chunks) from the scanner state
// `start`, with the settings, and compares output, stopping point and final
// state with reference_convert, worked out once for them all. Empty when all
// agree, else which differs and how.
std::string compare_with_reference(const std::vector<const engine *> &kernels, const conversion_settings &settings,
                                   const unsigned char *in, std::size_t n, const scanner &start);
