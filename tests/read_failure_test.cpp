// Read failures part-way through a stream, through every engine this CPU
// runs. The failing stream is made with glibc's fopencookie, so these run
// where ploxa is built for glibc.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Converts a stream that fails after `good`, with a conversion of its own
// through engine e; returns what reached stdout.
std::string convert_failing(const engine &e, const std::string &good, stream_end &end)
{
    failing_source src{good};
    FILE *f = fopencookie(&src, "r", {failing_read, nullptr, nullptr, nullptr});
    // Each conversion has an output buffer of its own: what this one still
    // holds when it fails goes with it.
    conversion conv(conversion_settings{}, e);
    std::string out = captured_stdout([&] { end = conv.convert_stream(f, "failing", true); });
    std::fclose(f);
    return out;
}

std::vector<const engine *> engines_here()
{
    std::vector<const engine *> all;
    for (const engine &e : all_engines())
        if (runs_here(e))
            all.push_back(&e);
    return all;
}

TEST(convert_stream, failed_read_converts_nothing_of_that_read)
{
    for (const engine *e : engines_here()) {
        for (std::size_t good : {0u, 100u, 4095u, 4096u, 4097u, 9000u, 70000u}) {
            stream_end end;
            std::string out = convert_failing(*e, std::string(good, 'a'), end);
            EXPECT_EQ(end.kind, stream_end::READ_FAILED) << e->name << " " << good;
            // Blocks read whole before the failure were converted, and full
            // pieces written; nothing held in the buffer was flushed.
            EXPECT_EQ(out, std::string(good / 4096 * 4096, 'a')) << e->name << " " << good;
        }
    }
}

TEST(convert_stream, read_failure_hides_a_delimiter_in_that_read)
{
    for (const engine *e : engines_here()) {
        stream_end end;
        std::string out = convert_failing(*e, std::string(4096, 'a') + "b|", end);
        EXPECT_EQ(end.kind, stream_end::READ_FAILED) << e->name;
        EXPECT_EQ(out, std::string(4096, 'a')) << e->name;
    }
}

}  // namespace
