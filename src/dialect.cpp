// dialect: what the byte path and the kernels read, derived from the options.

#include "dialect.hpp"

#include <cstdint>
#include <cstring>

namespace {

// A replacement the kernels can write: one byte, or nothing.
bool short_replacement(const char *repl, unsigned char &byte, std::uint64_t &keep)
{
    if (repl && repl[0] && repl[1])
        return false;
    byte = repl ? static_cast<unsigned char>(repl[0]) : ' ';
    keep = repl && !repl[0] ? 0 : ~std::uint64_t{0};
    return true;
}

}  // namespace

void dialect::settle()
{
    reading = strict                  ? quote_reading::strict
              : quotes_at_field_start ? quote_reading::at_field_start
                                      : quote_reading::lenient;
    cr_len = cr_repl ? std::strlen(cr_repl) : 0;
    lf_len = lf_repl ? std::strlen(lf_repl) : 0;
    kernel.sep = in_sep;
    kernel.delim = out_delim;
    // Reading quotes at field starts, the kernels stop before each chunk that
    // strict checking would refuse: in every other chunk the two readings
    // agree, and only those chunks take the byte path.
    kernel.check_quoting = reading != quote_reading::lenient;
    kernel.lf_record_ends = lf_record_ends;
    kernels_can = short_replacement(cr_repl, kernel.cr_byte, kernel.keep_cr) &&
                  short_replacement(lf_repl, kernel.lf_byte, kernel.keep_lf);
}
