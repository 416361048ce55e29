#include "reference.hpp"

#include "convert.hpp"

#include <vector>

static void append_replacement(std::string &out, const char *repl)
{
    out += repl ? repl : " ";
}

reference_result reference_convert(const unsigned char *in, std::size_t n)
{
    reference_result r;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = in[i];
        if (b == out_delim) {
            r.delimiter_at = i;
            return r;
        }
        switch (classify_byte(b)) {
        case EMIT: r.out += static_cast<char>(b); break;
        case DROP: break;
        case QUOTED_CR: append_replacement(r.out, cr_repl); break;
        case QUOTED_LF: append_replacement(r.out, lf_repl); break;
        }
    }
    r.delimiter_at = n;
    return r;
}

std::size_t available_kernels(named_kernel *out)
{
    std::size_t n = 0;
#if defined(__x86_64__)
    out[n++] = {"sse2", convert_sse2};
    if (cpu_runs_avx2())
        out[n++] = {"avx2", convert_avx2};
    if (cpu_runs_avx512())
        out[n++] = {"avx512", convert_avx512};
#elif defined(PLOXA_NEON_KERNEL)
    out[n++] = {"neon", convert_neon};
#else
    (void)out;
#endif
    return n;
}


std::string compare_with_reference(kernel_fn kernel, const unsigned char *in, std::size_t n,
                                   bool start_in_quotes, bool start_quote_pending)
{
    in_quotes = start_in_quotes;
    quote_pending = start_quote_pending;
    std::size_t stop = reference_convert(in, n).delimiter_at;
    std::size_t expect_used = stop - stop % CHUNK;
    in_quotes = start_in_quotes;
    quote_pending = start_quote_pending;
    reference_result want = reference_convert(in, expect_used);

    kernel_settings ks;
    if (!kernel_settings_for_run(&ks))
        return "replacement too long for the kernels";
    scan_bits bits = bits_from_flags(start_in_quotes, start_quote_pending);
    std::vector<unsigned char> out(n + CHUNK);
    std::size_t written = 0;
    std::size_t used = kernel(in, n, out.data(), &written, &bits, &ks);
    bool got_in_quotes, got_quote_pending;
    flags_from_bits(bits, got_in_quotes, got_quote_pending);

    if (used != expect_used)
        return "consumed " + std::to_string(used) + ", expected " + std::to_string(expect_used);
    if (std::string(out.begin(), out.begin() + static_cast<long>(written)) != want.out)
        return "output differs";
    if (got_in_quotes != in_quotes || got_quote_pending != quote_pending)
        return "scanner state differs";
    return "";
}
