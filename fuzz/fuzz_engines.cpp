// libFuzzer target: every kernel this CPU runs must agree with the
// byte-at-a-time scanner on any input and settings. The first four bytes
// choose the delimiter, the replacements, the starting state, whether the
// CSV is checked strictly, and the separator.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    if (size < 4)
        return 0;
    char cr_byte[2] = {static_cast<char>(data[2] | 1), 0};   // never NUL: that would be the empty string
    char lf_byte[2] = {static_cast<char>(data[2] >> 1 | 1), 0};
    const char *choices_cr[] = {nullptr, "", cr_byte};
    const char *choices_lf[] = {nullptr, "", lf_byte};
    conversion_settings settings;
    settings.out_delim = data[0];
    settings.cr_repl = choices_cr[data[1] % 3];
    settings.lf_repl = choices_lf[data[1] / 3 % 3];
    settings.strict = data[1] / 27 % 2 != 0;
    // Any byte that can separate fields: not a quote, CR or LF.
    bool can_separate = data[3] != '"' && data[3] != '\r' && data[3] != '\n';
    settings.in_sep = can_separate ? data[3] : ',';
    unsigned state = data[1] / 9 % 3;
    scanner start{settings.out_delim, state != 0, state == 2, settings.in_sep};
    // Inside quotes no field starts.
    start.field_start = state == 0 && data[1] / 54 % 2 == 0;

    const unsigned char *in = data + 4;
    std::size_t n = (size - 4) / CHUNK * CHUNK;
    static const std::vector<const engine *> kernels = kernels_here();
    std::string why = compare_with_reference(kernels, settings, in, n, start);
    if (!why.empty()) {
        std::fprintf(stderr, "differs from the byte-at-a-time scanner: %s\n", why.c_str());
        print_bytes(data, size);
        std::abort();
    }
    return 0;
}
