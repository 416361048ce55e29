// libFuzzer target: every kernel this CPU runs must agree with the
// byte-at-a-time scanner on any input and settings. The first three bytes
// choose the delimiter, the replacements and the starting state.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "convert.hpp"
#include "reference.hpp"

static void print_bytes(const std::uint8_t *data, std::size_t size)
{
    std::fprintf(stderr, "input (%zu bytes):", size);
    for (std::size_t i = 0; i < size; i++)
        std::fprintf(stderr, "%s0x%02x", i % 16 ? ", " : "\n  ", data[i]);
    std::fprintf(stderr, "\n");
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    static char cr_byte[2], lf_byte[2];
    out_delim = data[0];
    cr_byte[0] = static_cast<char>(data[2] | 1);   // never NUL: that would be the empty string
    lf_byte[0] = static_cast<char>(data[2] >> 1 | 1);
    const char *choices_cr[] = {nullptr, "", cr_byte};
    const char *choices_lf[] = {nullptr, "", lf_byte};
    cr_repl = choices_cr[data[1] % 3];
    lf_repl = choices_lf[data[1] / 3 % 3];
    unsigned state = data[1] / 9 % 3;

    const unsigned char *in = data + 3;
    std::size_t n = (size - 3) / CHUNK * CHUNK;
    named_kernel kernels[4];
    std::size_t count = available_kernels(kernels);
    for (std::size_t k = 0; k < count; k++) {
        std::string why = compare_with_reference(kernels[k].fn, in, n, state != 0, state == 2);
        if (!why.empty()) {
            std::fprintf(stderr, "%s differs from the byte-at-a-time scanner: %s\n", kernels[k].name,
                         why.c_str());
            print_bytes(data, size);
            std::abort();
        }
    }
    return 0;
}
