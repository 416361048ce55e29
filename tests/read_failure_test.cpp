// Read failures part-way through a stream. The failing stream is made with
// glibc's fopencookie, so these run where ploxa is built for glibc.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert.hpp"
#include "output.hpp"

namespace {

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
    ssize_t got = pread(fd, out.data(), out.size(), 0);
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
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
