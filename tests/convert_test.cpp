// The scanner against its transition table, and read failures part-way
// through a stream.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "convert.hpp"
#include "output.hpp"

namespace {

enum state { OUTSIDE, INSIDE, AFTER_QUOTE };

void set_state(state s)
{
    in_quotes = s != OUTSIDE;
    quote_pending = s == AFTER_QUOTE;
}

state get_state()
{
    return quote_pending ? AFTER_QUOTE : in_quotes ? INSIDE : OUTSIDE;
}

struct transition {
    state from;
    int byte;       // -1: any byte not listed for this state
    int result;     // byte class
    int written;    // byte after the step (-1: unchanged)
    state to;
};

// The dialect, written as data. The delimiter is tested elsewhere: it is fatal.
const transition table[] = {
    {OUTSIDE, '"', DROP, -1, INSIDE},
    {OUTSIDE, ',', EMIT, '|', OUTSIDE},
    {OUTSIDE, -1, EMIT, -1, OUTSIDE},
    {INSIDE, '"', DROP, -1, AFTER_QUOTE},
    {INSIDE, '\r', QUOTED_CR, -1, INSIDE},
    {INSIDE, '\n', QUOTED_LF, -1, INSIDE},
    {INSIDE, -1, EMIT, -1, INSIDE},
    {AFTER_QUOTE, '"', EMIT, -1, INSIDE},
    {AFTER_QUOTE, ',', EMIT, '|', OUTSIDE},
    {AFTER_QUOTE, -1, EMIT, -1, OUTSIDE},
};

const transition &lookup(state from, int byte)
{
    for (const auto &t : table)
        if (t.from == from && t.byte == byte)
            return t;
    for (const auto &t : table)
        if (t.from == from && t.byte == -1)
            return t;
    throw std::logic_error("incomplete table");
}

TEST(classify_byte, every_state_and_byte_follows_the_table)
{
    out_delim = '|';
    for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
        for (int byte = 0; byte < 256; byte++) {
            if (byte == '|')
                continue;
            const transition &want = lookup(from, byte);
            set_state(from);
            unsigned char b = static_cast<unsigned char>(byte);
            EXPECT_EQ(classify_byte(b), want.result) << from << " " << byte;
            EXPECT_EQ(b, want.written < 0 ? byte : want.written) << from << " " << byte;
            EXPECT_EQ(get_state(), want.to) << from << " " << byte;
        }
    }
    set_state(OUTSIDE);
}

TEST(classify_byte, delimiter_is_fatal_in_every_state)
{
    for (char c : std::string("|,\"\r\n", 5) + '\0') {
        unsigned char delim = static_cast<unsigned char>(c);
        out_delim = delim;
        for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
            set_state(from);
            unsigned char b = delim;
            EXPECT_THROW(classify_byte(b), std::runtime_error);
        }
    }
    out_delim = '|';
    set_state(OUTSIDE);
}

// A stream that delivers `good` bytes of input, then fails every read.
struct failing_source {
    std::string data;
    std::size_t pos = 0;
};

ssize_t failing_read(void *cookie, char *buf, size_t size)
{
    auto *src = static_cast<failing_source *>(cookie);
    if (src->pos == src->data.size())
        return -1;
    std::size_t n = std::min(size, src->data.size() - src->pos);
    std::memcpy(buf, src->data.data() + src->pos, n);
    src->pos += n;
    return static_cast<ssize_t>(n);
}

// Runs fn with stdout sent to a file and returns what reached the file.
template <class Fn> std::string captured_stdout(Fn fn)
{
    std::fflush(stdout);
    char path[] = "/tmp/ploxa-stdout-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    abandon_output();
    dup2(saved, 1);
    close(saved);
    std::string out(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    pread(fd, out.data(), out.size(), 0);
    close(fd);
    unlink(path);
    return out;
}

// Discards whatever an unfinished conversion left in the output buffer.
void drop_held_output()
{
    captured_stdout([] { flush_output(); });
}

TEST(convert_stream, failed_read_converts_nothing_of_that_read)
{
    for (std::size_t good : {0u, 100u, 4095u, 4096u, 4097u, 9000u}) {
        failing_source src{std::string(good, 'a')};
        FILE *f = fopencookie(&src, "r", {failing_read, nullptr, nullptr, nullptr});
        int result = 0;
        std::string out = captured_stdout([&] { result = convert_stream(f); });
        std::fclose(f);
        EXPECT_EQ(result, -1) << good;
        // Blocks read whole before the failure were converted, and full
        // pieces written; nothing held in the buffer was flushed.
        EXPECT_EQ(out, std::string(good / 4096 * 4096, 'a')) << good;
        drop_held_output();
    }
}

TEST(convert_stream, read_failure_hides_a_delimiter_in_that_read)
{
    failing_source src{std::string(4096, 'a') + "b|"};
    FILE *f = fopencookie(&src, "r", {failing_read, nullptr, nullptr, nullptr});
    int result = 0;
    std::string out = captured_stdout([&] { result = convert_stream(f); });
    std::fclose(f);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, std::string(4096, 'a'));
    drop_held_output();
}

}  // namespace
