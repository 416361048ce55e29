// dialect: what the byte path and the kernels read, derived from the options.

#include "dialect.hpp"

#include <cstdint>
#include <cstring>

namespace {

// A replacement the kernels can write: one byte, or nothing.
bool short_replacement(const char *text, std::size_t len, unsigned char &byte, std::uint64_t &keep)
{
    if (len > 1)
        return false;
    byte = len ? static_cast<unsigned char>(text[0]) : ' ';
    keep = len ? ~std::uint64_t{0} : 0;
    return true;
}

constexpr std::uint64_t ALL = ~std::uint64_t{0};

}  // namespace

void dialect::settle()
{
    reading = strict                  ? quote_reading::strict
              : quotes_at_field_start ? quote_reading::at_field_start
                                      : quote_reading::lenient;
    // Escaping keeps a line break inside quotes as the data it is.
    const char *by_default = escapes ? nullptr : " ";
    cr_text = cr_repl ? cr_repl : by_default ? by_default : "\r";
    lf_text = lf_repl ? lf_repl : by_default ? by_default : "\n";
    cr_len = std::strlen(cr_text);
    lf_len = std::strlen(lf_text);
    kernel.sep = in_sep;
    kernel.delim = out_delim;
    // Reading quotes at field starts, the kernels stop before each chunk that
    // strict checking would refuse: in every other chunk the two readings
    // agree, and only those chunks take the byte path.
    kernel.check_quoting = reading != quote_reading::lenient;
    kernel.lf_record_ends = lf_record_ends;
    kernels_can = short_replacement(cr_text, cr_len, kernel.cr_byte, kernel.keep_cr) &&
                  short_replacement(lf_text, lf_len, kernel.lf_byte, kernel.keep_lf);
    kernel.escapes = escapes;
    // The bytes escaped wherever they stand: all but the separator, which is
    // data only inside quotes. One of them is always left to fill its place.
    const unsigned char everywhere[] = {'\\', '\t', out_delim};
    unsigned char fill = everywhere[0] != in_sep ? everywhere[0] : everywhere[1];
    for (int i = 0; i < 3; i++)
        kernel.escaped[i] = everywhere[i] != in_sep ? everywhere[i] : fill;
    kernel.escape_sep = escapes && escape_of(in_sep) ? ALL : 0;
    kernel.escape_cr = escapes && kernel.keep_cr && escape_of(kernel.cr_byte) ? ALL : 0;
    kernel.escape_lf = escapes && kernel.keep_lf && escape_of(kernel.lf_byte) ? ALL : 0;
}
