// The byte-at-a-time scanner as an oracle for the fast path: classify_byte
// over every byte, the way convert_stream writes what it returns.
#pragma once

#include <cstddef>
#include <string>

#include "convert_kernels.hpp"

struct reference_result {
    std::string out;
    std::size_t delimiter_at;   // index of the first delimiter, or the length
};

// Converts in[0, n) from the current scanner state and settings; stops at the
// first delimiter byte.
reference_result reference_convert(const unsigned char *in, std::size_t n);

// The kernels this CPU can run, with their names.
struct named_kernel {
    const char *name;
    kernel_fn fn;
};
std::size_t available_kernels(named_kernel *out);


// Runs kernel over in[0, n) (whole chunks) from the given scanner state, with
// the current settings, and compares output, stopping point and final state
// with reference_convert. Empty when they agree, else what differs.
std::string compare_with_reference(kernel_fn kernel, const unsigned char *in, std::size_t n,
                                   bool start_in_quotes, bool start_quote_pending);
