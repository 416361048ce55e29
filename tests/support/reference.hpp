// The byte-at-a-time scanner as an oracle for the fast path: classify_byte
// over every byte, the way the conversion writes what it returns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "convert_span.hpp"
#include "engines.hpp"

struct reference_result {
    std::string out;
    std::size_t stopped_at;   // index of the first delimiter (or, checking, malformed byte), or the length
    std::size_t record_from = 0;   // just past the last CR or LF outside quotes before stopped_at; 0: none
};

// Converts in[0, n) with the settled dialect from the state `scan` holds,
// which it advances; stops at the first delimiter byte, or with strict
// checking at the first malformed byte.
reference_result reference_convert(const dialect &d, scanner &scan, const unsigned char *in, std::size_t n);

// The engines with a kernel that this CPU runs.
std::vector<const engine *> kernels_here();

// Runs each kernel over in[0, n) (whole chunks) from the scanner state
// `start`, with the settled dialect, and compares output, stopping point,
// the reason given for it and final state with reference_convert, worked
// out once for them all. Empty when all agree, else which differs and how.
std::string compare_with_reference(const std::vector<const engine *> &kernels, const dialect &d,
                                   const unsigned char *in, std::size_t n, const scanner &start);

// A sink that keeps what is written in a string (convert_span.hpp).
struct string_sink {
    static constexpr bool ENDS_RUN = true;
    std::string out;
    std::vector<unsigned char> lent;

    void put(unsigned char c) { out += static_cast<char>(c); }
    void put(const unsigned char *s, std::size_t n) { out.append(reinterpret_cast<const char *>(s), n); }
    unsigned char *room(std::size_t n)
    {
        lent.assign(n, 0);
        return lent.data();
    }
    void commit(std::size_t n) { out.append(reinterpret_cast<const char *>(lent.data()), n); }
    int mark() const { return 0; }
};

// convert_span over in[0, n) from `start` with the kernel (null: the byte
// path alone) into a string; what the kernel converted goes to kernel_bytes.
struct span_result {
    std::string out;
    span_end end;
    scanner after;
    std::uint64_t kernel_bytes = 0;
};
span_result convert_span_to_string(const dialect &d, kernel_fn kernel, const unsigned char *in, std::size_t n,
                                   const scanner &start);
