// gen_csv SHAPE BYTES [SEED]: writes BYTES of CSV of the shape to stdout.
// Shapes: numeric, mixed, quoted, text.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "csv_shapes.hpp"

int main(int argc, char **argv)
{
    csv_shape shape;
    if (argc < 3 || argc > 4 || !parse_shape(argv[1], &shape)) {
        std::fputs("usage: gen_csv numeric|mixed|quoted|text BYTES [SEED]\n", stderr);
        return 2;
    }
    std::size_t size = std::strtoull(argv[2], nullptr, 10);
    std::uint64_t seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
    // In slices of whole records, so that memory stays small for any size.
    csv_generator gen(shape, seed);
    std::string part;
    for (std::size_t left = size; left > 0;) {
        part.clear();
        gen.append_records(part, 1 << 22);
        std::size_t n = part.size() < left ? part.size() : left;
        if (std::fwrite(part.data(), 1, n, stdout) != n)
            return 1;
        left -= n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
