// libFuzzer target: every kernel this CPU runs must agree with the
// byte-at-a-time scanner on any input and settings, on its own and as the
// conversion runs it (convert_span: the byte path takes each chunk the kernel
// stops before, and the kernel goes on). The first five bytes choose the
// delimiter, the replacements, the starting state, how quotes are read
// (leniently, strictly, or at field starts), the separator, and LF record
// ends and escaping.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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
    constexpr std::size_t CHOICES = 5;
    if (size < CHOICES)
        return 0;
    char cr_byte[2] = {static_cast<char>(data[2] | 1), 0};   // never NUL: that would be the empty string
    char lf_byte[2] = {static_cast<char>(data[2] >> 1 | 1), 0};
    const char *choices_cr[] = {nullptr, "", cr_byte};
    const char *choices_lf[] = {nullptr, "", lf_byte};
    dialect d;
    d.out_delim = data[0];
    d.cr_repl = choices_cr[data[1] % 3];
    d.lf_repl = choices_lf[data[1] / 3 % 3];
    unsigned reading = data[1] / 27 % 3;
    d.strict = reading == 1;
    d.quotes_at_field_start = reading == 2;
    // Any byte that can separate fields: not a quote, CR or LF.
    bool can_separate = data[3] != '"' && data[3] != '\r' && data[3] != '\n';
    d.in_sep = can_separate ? data[3] : ',';
    d.escapes = data[4] & 2;
    d.lf_record_ends = (data[4] & 1) || d.escapes;
    // Escaping takes no delimiter that is its own escape, a quote, a record end or NUL.
    if (d.escapes && (d.out_delim == '\\' || d.out_delim == '"' || d.out_delim == '\r' || d.out_delim == '\n' ||
                      d.out_delim == '\0'))
        d.out_delim = '|';
    d.settle();
    unsigned state = data[1] / 9 % 3;
    scanner start;
    start.in_quotes = state != 0;
    start.quote_pending = state == 2;
    // Inside quotes no field starts.
    start.field_start = state == 0 && data[1] / 81 % 2 == 0;

    const unsigned char *in = data + CHOICES;
    std::size_t n = size - CHOICES;
    static const std::vector<const engine *> kernels = kernels_here();
    std::string why = compare_with_reference(kernels, d, in, n / CHUNK * CHUNK, start);
    span_result want = convert_span_to_string(d, nullptr, in, n, start);
    for (const engine *k : kernels) {
        span_result got = convert_span_to_string(d, k->kernel, in, n, start);
        if (why.empty() && (got.out != want.out || got.end.stop.kind != want.end.stop.kind ||
                            got.after.in_quotes != want.after.in_quotes ||
                            got.after.quote_pending != want.after.quote_pending))
            why = std::string(k->name) + ": the conversion differs from the byte path alone";
    }
    if (!why.empty()) {
        std::fprintf(stderr, "differs from the byte-at-a-time scanner: %s\n", why.c_str());
        print_bytes(data, size);
        std::abort();
    }
    return 0;
}
