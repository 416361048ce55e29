// Deterministic CSV of four shapes, for the benchmarks. For a given shape,
// size and seed the bytes are always the same; none of them is '|'.
#pragma once

#include <cstdint>
#include <string>

enum class csv_shape { numeric, mixed, quoted, text };

// False for an unknown name.
bool parse_shape(const std::string &name, csv_shape *shape);

// A stream of whole records of one shape.
class csv_generator {
public:
    csv_generator(csv_shape shape, std::uint64_t seed);
    // Appends records until out holds at least `size` bytes.
    void append_records(std::string &out, std::size_t size);
    // Appends one record.
    void append_record(std::string &out);

private:
    csv_shape shape_;
    std::uint64_t state_;
};
