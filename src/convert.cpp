// convert: turns one input stream of CSV into delimited text.
//
// classify_byte is the whole definition of the dialect; convert_stream only
// moves blocks through it and hands what it decides to the output buffer.

#include "convert.hpp"

#include <cerrno>
#include <cstring>

#include "output.hpp"
#include "run.hpp"

unsigned char out_delim = '|';
const char *cr_repl;
const char *lf_repl;

bool in_quotes;
bool quote_pending;

static unsigned char in_block[BLOCK_SIZE];

int classify_byte(unsigned char &b)
{
    if (b == out_delim) {
        // Our own complaint: no system error goes with it.
        errno = 0;
        fatal_error("error: found output delimiter in input data");
    }
    if (quote_pending) {
        quote_pending = false;
        if (b == '"')
            return EMIT;   // doubled quote: one literal quote, still inside
        in_quotes = false;  // the earlier quote closed the section
    } else if (!in_quotes && b == '"') {
        in_quotes = true;
        return DROP;
    }
    if (!in_quotes) {
        if (b == ',')
            b = out_delim;
        return EMIT;
    }
    switch (b) {
    case '"':
        quote_pending = true;
        return DROP;
    case '\r':
        return QUOTED_CR;
    case '\n':
        return QUOTED_LF;
    default:
        return EMIT;
    }
}

// A quoted line break becomes its replacement, or one space when none is set.
static void write_replacement(const char *repl)
{
    if (repl)
        write_string(reinterpret_cast<const unsigned char *>(repl), std::strlen(repl));
    else
        write_char(' ');
}

int convert_stream(FILE *stream)
{
    for (;;) {
        std::size_t n = std::fread(in_block, 1, BLOCK_SIZE, stream);
        // A failed read converts nothing of what it returned.
        if (std::ferror(stream))
            return -1;
        for (std::size_t i = 0; i < n; i++) {
            unsigned char b = in_block[i];
            switch (classify_byte(b)) {
            case EMIT:
                write_char(b);
                break;
            case DROP:
                break;
            case QUOTED_CR:
                write_replacement(cr_repl);
                break;
            case QUOTED_LF:
                write_replacement(lf_repl);
                break;
            }
        }
        if (std::feof(stream))
            break;
    }
    flush_output();
    return 0;
}
