// Output buffer: what reaches stdout in 4096-byte pieces, what a fatal error
// leaves unwritten, and how write failures are reported.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messages.hpp"
#include "run_ploxa.hpp"

namespace {

const std::string FLUSH_FULL = "flush_output:write error: No space left on device";
const std::string STRING_FULL = "write_string:fwrite error: No space left on device";

std::string repeat(const std::string &s, std::size_t times)
{
    std::string all;
    for (std::size_t i = 0; i < times; i++)
        all += s;
    return all;
}

std::string text(std::size_t n) { return std::string(n, 'a'); }

run_result run(const std::vector<std::string> &args, const std::string &input)
{
    run_setup setup;
    setup.input = input;
    return run_ploxa(args, setup);
}

// With K bytes of output before the delimiter, only the full 4096-byte pieces
// have been handed on when the run ends.
TEST(partial_output, only_full_pieces_survive_a_fatal_error)
{
    for (std::size_t k : {0u, 1u, 4095u, 4096u, 4097u, 8191u, 8192u, 10000u, 70000u}) {
        run_result r = run({}, text(k) + "|" + text(5000));
        EXPECT_EQ(r.out, text(k / 4096 * 4096)) << k;
        EXPECT_EQ(r.err, as_named(delimiter_refused("stdin", 1)));
        EXPECT_EQ(r.status, 100);
    }
}

// Output counts, not input: dropped quotes and comma rewrites shift the pieces.
TEST(partial_output, pieces_follow_output_bytes)
{
    std::string field = "\"a,\"\"b\"\"\",c\n";  // 13 bytes in, 8 out: a,"b"|c LF
    run_result r = run({}, repeat(field, 1000) + "|");
    EXPECT_EQ(r.out, repeat("a,\"b\"|c\n", 1000).substr(0, 4096));
}

TEST(partial_output, earlier_inputs_are_flushed_at_their_end)
{
    temp_dir dir;
    std::string a = dir.write("a.csv", text(5000));
    std::string b = dir.write("b.csv", text(5000) + "|");
    run_result r = run({a, b}, "");
    EXPECT_EQ(r.out, text(5000 + 4096));
}

TEST(partial_output, sizes_around_the_buffer_convert_whole)
{
    for (std::size_t n : {4095u, 4096u, 4097u, 8192u, 12289u}) {
        run_result r = run({}, text(n));
        EXPECT_EQ(r.out.size(), n);
        EXPECT_EQ(r.status, 0);
    }
}

// A doubled quote whose halves fall in different 4096-byte reads.
TEST(blocks, doubled_quote_split_across_reads)
{
    std::string in = "\"" + std::string(4094, 'x') + "\"\"\"";
    ASSERT_EQ(in[4095], '"');
    ASSERT_EQ(in[4096], '"');
    EXPECT_EQ(run({}, in).out, std::string(4094, 'x') + "\"");
}

TEST(blocks, quoted_line_break_at_block_edges)
{
    for (std::size_t pad : {4093u, 4094u, 4095u, 4096u}) {
        std::string in = text(pad) + ",\"\r\n\",b";
        EXPECT_EQ(run({"-r", "<CR>"}, in).out, text(pad) + "|<CR> |b") << pad;
    }
}

// Small cases moved across every offset of a vector and across the first
// read boundary. Each shift is its own input file, so that each starts a
// fresh block; every case ends outside quotes, so the files do not interact.
TEST(blocks, cases_shifted_across_vectors_and_reads)
{
    const std::pair<std::string, std::string> cases[] = {
        {"\"x\"\"y\",z\r\n", "x\"y|z\r\n"},
        {"\"a\r\nb\",", "a  b|"},
        {"\"\",\"\"\"\",", "|\"|"},
        {"a\"b,c\"d,\n", "ab,cd|\n"},
    };
    temp_dir dir;
    for (const auto &[in, out] : cases) {
        std::vector<std::string> files;
        std::string want;
        for (std::size_t shift = 0; shift < 4120; shift = shift == 70 ? 4020 : shift + 1) {
            files.push_back(dir.write("shift" + std::to_string(shift), text(shift) + in));
            want += text(shift) + out;
        }
        run_result r = run(files, "");
        EXPECT_EQ(r.out, want) << in;
        EXPECT_EQ(r.status, 0);
    }
}

struct string_case {
    const char *name;
    std::size_t held;     // bytes of output before the replacement
    std::size_t length;   // replacement length
    std::size_t written;  // bytes on stdout when the delimiter ends the run
};

void PrintTo(const string_case &c, std::ostream *os) { *os << c.name; }

class replacement_pieces : public testing::TestWithParam<string_case> {};

TEST_P(replacement_pieces, reach_stdout_in_order)
{
    const string_case &c = GetParam();
    std::string repl(c.length, 'R');
    // One quoted CR after `held` bytes, then the delimiter.
    run_result r = run({"-r", repl}, text(c.held) + "\"\r\"|");
    std::string all = text(c.held) + repl;
    EXPECT_EQ(r.out, all.substr(0, c.written));
    EXPECT_EQ(r.err, as_named(delimiter_refused("stdin", 1)));
}

const string_case string_cases[] = {
    // Does not fit: the held bytes go first, the string is then held alone.
    {"held_flushed_before_string", 2000, 3000, 2000},
    // Exactly fills the buffer, which is written at once.
    {"exactly_full_buffer", 1096, 3000, 4096},
    {"string_of_exactly_4096_alone", 0, 4096, 4096},
    // Longer than the buffer: written straight out after the held bytes.
    {"long_string_bypasses_buffer", 10, 5000, 5010},
    {"long_string_on_empty_buffer", 0, 4097, 4097},
    {"empty_string", 10, 0, 0},
};
INSTANTIATE_TEST_SUITE_P(output, replacement_pieces, testing::ValuesIn(string_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(replacement, long_strings_keep_order_in_a_whole_run)
{
    std::string repl(9000, 'R');
    std::string in = repeat("x,\"\r\"\n", 20);
    std::string one = "x|" + repl + "\n";
    run_result r = run({"-r", repl}, in);
    EXPECT_EQ(r.out, repeat(one, 20));
    EXPECT_EQ(r.status, 0);
}

// Write failures: one report for each write the standard output stream
// refuses, conversion goes on, the status is 100. The stream holds up to 4096
// bytes, so a piece may be refused together with the one after it.
struct full_case {
    const char *name;
    std::vector<std::string> args;
    std::size_t input;   // plain bytes, converted unchanged
    std::string err;
};

void PrintTo(const full_case &c, std::ostream *os) { *os << c.name; }

class disk_full : public testing::TestWithParam<full_case> {};

TEST_P(disk_full, reports_each_refused_write)
{
    const full_case &c = GetParam();
    run_setup setup;
    setup.input = c.input ? text(c.input) : "x\"\r\"";
    setup.stdout_path = "/dev/full";
    run_result r = run_ploxa(c.args, setup);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 100);
}

const full_case full_cases[] = {
    {"short_output_fails_at_final_flush", {}, 100, FLUSH_FULL},
    {"one_piece", {}, 4096, FLUSH_FULL},
    {"two_pieces", {}, 8192, repeat(FLUSH_FULL, 2)},
    {"three_pieces", {}, 12288, repeat(FLUSH_FULL, 2)},
    {"four_pieces", {}, 16384, repeat(FLUSH_FULL, 3)},
    {"pieces_and_a_tail", {}, 20000, repeat(FLUSH_FULL, 3)},
    // A replacement of exactly a buffer's length still goes through the
    // buffer, and a refusal of it reads as one of the buffer's.
    {"replacement_of_exactly_a_buffer", {"-r", std::string(4096, 'R')}, 0, FLUSH_FULL},
    {"long_replacement", {"-r", std::string(5000, 'R')}, 0, STRING_FULL},
    {"long_replacement_of_two_blocks", {"-r", std::string(8192, 'R')}, 0, STRING_FULL},
};
INSTANTIATE_TEST_SUITE_P(output, disk_full, testing::ValuesIn(full_cases),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(disk_full, fatal_error_after_buffered_output)
{
    temp_dir dir;
    std::string a = dir.write("a.csv", text(100));
    std::string b = dir.write("b.csv", "x|");
    run_setup setup;
    setup.stdout_path = "/dev/full";
    run_result r = run_ploxa({a, b}, setup);
    EXPECT_EQ(r.err, as_named(delimiter_refused(b, 1)));
    EXPECT_EQ(r.status, 100);
}

TEST(disk_full, several_inputs)
{
    temp_dir dir;
    std::string a = dir.write("a.csv", text(100));
    std::string b = dir.write("b.csv", text(4096));
    run_setup setup;
    setup.stdout_path = "/dev/full";
    EXPECT_EQ(run_ploxa({a, b, a}, setup).err, repeat(FLUSH_FULL, 2));
    EXPECT_EQ(run_ploxa({a, b, b}, setup).err, repeat(FLUSH_FULL, 2));
}

// Windows has no SIGPIPE: there the first write into a pipe nobody reads is
// reported, and then the run ends, as SIGPIPE ends it elsewhere, whatever
// the parent did with the signal. Wine's C runtime reports it as an invalid
// argument.
const std::string PIPE_CLOSED = testing_windows_build() ? "flush_output:write error: Invalid argument"
                                                        : "flush_output:write error: Broken pipe";

TEST(closed_pipe, ends_the_run_by_sigpipe)
{
    run_setup setup;
    setup.input = text(100000);
    setup.stdout_closed_pipe = true;
    run_result r = run_ploxa({}, setup);
    if (testing_windows_build()) {
        EXPECT_EQ(r.status, 100);
        EXPECT_EQ(r.err, PIPE_CLOSED);
    } else {
        EXPECT_EQ(r.status, 128 + 13);
        EXPECT_EQ(r.err, "");
    }
}

// A reader that takes the first bytes and goes, as head -c 100 does, with a
// large input still to convert.
TEST(closed_pipe, reader_that_leaves_early)
{
    temp_dir dir;
    std::string big = dir.write("big.csv", repeat("1,\"a, b\",c\n", 400000));
    for (bool ignore_sigpipe : {false, true}) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);   // ploxa must not hold the reading end itself
        std::thread head([fd = p[0]] {
            char first[100];
            for (std::size_t got = 0; got < sizeof first;) {
                ssize_t r = read(fd, first + got, sizeof first - got);
                if (r <= 0)
                    break;
                got += static_cast<std::size_t>(r);
            }
            close(fd);
        });
        run_setup setup;
        setup.stdout_fd = p[1];
        setup.ignore_sigpipe = ignore_sigpipe;
        run_result r = run_ploxa({big}, setup);
        close(p[1]);
        head.join();
        if (testing_windows_build()) {
            EXPECT_EQ(r.err, PIPE_CLOSED);
            EXPECT_EQ(r.status, 100);
        } else if (ignore_sigpipe) {
            // Without the signal, every refused write is reported, as the C
            // library would; the status says that output was lost.
            EXPECT_EQ(r.err.substr(0, PIPE_CLOSED.size()), PIPE_CLOSED);
            EXPECT_EQ(r.status, 100);
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 128 + 13);
        }
    }
}

TEST(closed_pipe, is_a_write_error_when_sigpipe_is_ignored)
{
    run_setup setup;
    setup.input = text(10);
    setup.stdout_closed_pipe = true;
    setup.ignore_sigpipe = true;
    run_result r = run_ploxa({}, setup);
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.err, PIPE_CLOSED);
}

// -u: what has been converted reaches the reader before ploxa waits for more
// input, even part of a record; by default it stays in the output buffer
// until a whole piece is ready or the input ends.
TEST(unbuffered, output_arrives_while_the_writer_pauses)
{
    ploxa_process p = start_ploxa({"-u"});
    const std::pair<std::string, std::string> steps[] = {
        {"1,\"two", "1|two"}, {"\nlines\",x\n", " lines|x\n"}, {"2,y\n", "2|y\n"}};
    for (const auto &[written, arrives] : steps) {
        ASSERT_EQ(write(p.in, written.data(), written.size()), static_cast<ssize_t>(written.size()));
        EXPECT_EQ(read_available(p.out, 5000), arrives);
    }
    run_result r = finish_ploxa(p);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(unbuffered, default_holds_output_until_the_input_ends)
{
    ploxa_process p = start_ploxa({});
    const std::string record = "1,a\n";
    ASSERT_EQ(write(p.in, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(read_available(p.out, 300), "");
    run_result r = finish_ploxa(p);
    EXPECT_EQ(r.out, "1|a\n");
    EXPECT_EQ(r.status, 0);
}

// With -u a failed run leaves written everything converted before the last
// wait for input, not only whole pieces.
TEST(unbuffered, failed_run_leaves_what_was_converted_before_a_wait)
{
    ploxa_process p = start_ploxa({"-u"});
    const std::string first = "a,b\n";
    ASSERT_EQ(write(p.in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    EXPECT_EQ(read_available(p.out, 5000), "a|b\n");
    const std::string bad = "c|d\n";
    ASSERT_EQ(write(p.in, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    run_result r = finish_ploxa(p);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, as_named(delimiter_refused("stdin", 2)));
    EXPECT_EQ(r.status, 100);
}

// Records of ten bytes, the last perhaps cut short, and their conversion.
std::pair<std::string, std::string> records_of(std::size_t size)
{
    std::string in;
    for (std::size_t i = 0; in.size() < size; i++)
        in += std::to_string(1000000 + i) + ",x\n";
    in.resize(size);
    std::string out = in;
    for (auto &c : out)
        if (c == ',')
            c = '|';
    return {in, out};
}

// Writes `bytes` at once from a thread of its own, so that ploxa's output can
// be read meanwhile.
std::thread write_at_once(int fd, std::string bytes)
{
    return std::thread([fd, bytes = std::move(bytes)] {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
            if (r <= 0)
                return;
            done += static_cast<std::size_t>(r);
        }
    });
}

// A read that fills ploxa's buffer may still be the last before a pause:
// what it brought is handed over before the next read waits, whether it
// came in one read (64 KiB, a pipe's capacity) or in several (3 x 64 KiB).
void expect_whole_before_the_pause(ploxa_process p)
{
    for (std::size_t size : {65536u, 3u * 65536u}) {
        auto [in, out] = records_of(size);
        std::thread writer = write_at_once(p.in, in);
        std::string got = read_available(p.out, 5000);
        writer.join();
        EXPECT_EQ(got.size(), out.size()) << size << " bytes at once";
        EXPECT_TRUE(got == out) << size << " bytes at once";
    }
    // The end of input; a terminal must stay open until ploxa has ended.
    close(p.in);
    int status = 0;
    waitpid(p.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(p.out);
    close(p.err);
}

TEST(unbuffered, full_reads_arrive_whole_before_a_pause)
{
    expect_whole_before_the_pause(start_ploxa({"-u"}));
}

// With standard output a terminal, ploxa hands over as with -u: each record
// shows as soon as its input has been read.
TEST(at_a_terminal, full_reads_arrive_whole_before_a_pause)
{
    if (testing_windows_build())
        GTEST_SKIP() << "a Unix terminal is no Windows console";
    expect_whole_before_the_pause(start_ploxa_at_terminal({}, false));
}

TEST(at_a_terminal, each_typed_record_shows_at_once)
{
    if (testing_windows_build())
        GTEST_SKIP() << "a Unix terminal is no Windows console";
    ploxa_process p = start_ploxa_at_terminal({}, true);
    const std::pair<std::string, std::string> lines[] = {{"1,\"a, b\"\n", "1|a, b\n"}, {"2,c\n", "2|c\n"}};
    for (const auto &[typed, shown] : lines) {
        ASSERT_EQ(write(p.in, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        EXPECT_EQ(read_available(p.out, 1000), shown);
    }
    ASSERT_EQ(write(p.in, "\x04", 1), 1);   // the end of input
    int status = 0;
    waitpid(p.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(p.in);
    close(p.err);
}

TEST(unbuffered, full_disk_is_reported_at_each_wait)
{
    run_setup setup;
    setup.input = "a,b\n";
    setup.stdout_path = "/dev/full";
    run_result r = run_ploxa({"-u"}, setup);
    EXPECT_EQ(r.err, FLUSH_FULL);
    EXPECT_EQ(r.status, 100);
}

}  // namespace
