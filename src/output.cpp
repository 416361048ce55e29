// output: the buffer through which all converted text reaches standard output.
//
// Text leaves in pieces of at most BLOCK_SIZE bytes; a failed piece is
// reported and dropped, never retried, and the run goes on.

#include "output.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "run.hpp"

static unsigned char out_buf[BLOCK_SIZE];
static std::uint16_t out_len;
static bool write_failed;

void write_char(unsigned char c)
{
    out_buf[out_len++] = c;
    if (out_len == BLOCK_SIZE)
        flush_output();
}

void write_string(const unsigned char *s, std::size_t len)
{
    if (len > BLOCK_SIZE - out_len) {
        flush_output();
        // Too long for the buffer: written from where it lies, after what was held.
        if (len > BLOCK_SIZE) {
            if (std::fwrite(s, 1, len, stdout) < len) {
                write_failed = true;
                report_error("write_string:fwrite error");
            }
            return;
        }
    }
    std::memcpy(out_buf + out_len, s, len);
    out_len = static_cast<std::uint16_t>(out_len + len);
    if (out_len == BLOCK_SIZE)
        flush_output();
}

void flush_output()
{
    if (out_len == 0)
        return;
    if (std::fwrite(out_buf, 1, out_len, stdout) < out_len) {
        write_failed = true;
        report_error("flush_output:write error");
    }
    out_len = 0;
}

bool output_failed()
{
    return write_failed;
}

bool finish_output()
{
    if (std::fflush(stdout) == 0)
        return true;
    write_failed = true;
    report_error("flush_output:write error");
    return false;
}
