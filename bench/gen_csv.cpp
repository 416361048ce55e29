// gen_csv SHAPE BYTES [SEED]: writes whole records of CSV of the shape to
// stdout, as many as fit in BYTES. Shapes: numeric, mixed, quoted, text.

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
    for (std::size_t left = size; left > 0; left -= part.size()) {
        part.clear();
        std::size_t want = left < (1 << 22) ? left : (1 << 22);
        for (std::size_t before = 0; part.size() <= want; before = part.size()) {
            gen.append_record(part);
            if (part.size() > left) {
                part.resize(before);   // the record that does not fit
                left = part.size();
                break;
            }
        }
        if (std::fwrite(part.data(), 1, part.size(), stdout) != part.size())
            return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
