#include "reference.hpp"

#include "convert.hpp"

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
#else
    (void)out;
#endif
    return n;
}

