// Input read ahead of the conversion: what a user sees stays what one
// thread reading and converting in turn would give.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "generated_records.hpp"
#include "messages.hpp"
#include "run_ploxa.hpp"

namespace {

// The run ends at the delimiter whatever the reading is doing: waiting for
// input that has not come, or for room to read ahead into.
TEST(read_ahead, run_ends_at_the_delimiter_while_input_waits)
{
    ploxa_process p = start_ploxa({"-u"});
    const std::string good = "1,a\n", bad = "2|b\n";
    ASSERT_EQ(write(p.in, good.data(), good.size()), static_cast<ssize_t>(good.size()));
    EXPECT_EQ(read_available(p.out, 5000), "1|a\n");
    ASSERT_EQ(write(p.in, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    // The input stays open: ploxa must not wait for its end.
    EXPECT_EQ(status_within(p.pid, 10000), 100);
    EXPECT_EQ(read_available(p.out, 100), "");
    EXPECT_EQ(read_available(p.err, 100), as_named(delimiter_refused("stdin", 2)));
    close(p.in);
    close(p.out);
    close(p.err);
}

TEST(read_ahead, run_ends_at_the_delimiter_with_much_left_to_read)
{
    temp_dir dir;
    const std::string csv = simple_records(240000), converted = simple_records_converted(240000);
    std::string head = csv.substr(0, 100000);
    std::string path = dir.write("big.csv", head + "|" + csv);
    run_result r = run_ploxa({path});
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.err, as_named(delimiter_refused(path, static_cast<unsigned long>(std::count(head.begin(), head.end(), '\n')) + 1)));
    // What came before the delimiter, in the whole pieces handed over.
    EXPECT_EQ(r.out.size() % 4096, 0u);
    EXPECT_GT(r.out.size(), 80000u);
    EXPECT_LT(r.out.size(), 100000u);
    EXPECT_EQ(r.out, converted.substr(0, r.out.size()));
}

// The offset at which a run that ends early leaves its standard input, the
// file `input`, opened by the test and shared with it.
off_t offset_left(const std::string &input, const run_setup &setup)
{
    int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    run_setup shared = setup;
    shared.stdin_fd = fd;
    run_result r = run_ploxa({}, shared);
    EXPECT_EQ(r.status, 100);
    off_t left_at = lseek(fd, 0, SEEK_CUR);
    close(fd);
    return left_at;
}

// The next command reading a file ploxa gave up on starts where it would had
// ploxa read for itself, in every run, however far the reading ahead had got:
// the delimiter in the first read, at either side of a read's end, a few reads
// in, and past a wrap of the 16 slots read ahead.
TEST(read_ahead, early_end_leaves_a_file_where_a_lone_reader_would)
{
    temp_dir dir;
    const std::string csv = numbered_records(3000000, 7);
    for (std::size_t depth : {1000u, 196607u, 196608u, 300000u, 1500000u}) {
        std::string input = dir.write("in.csv", csv.substr(0, depth) + "|" + csv.substr(depth));
        run_setup setup;
#ifdef NO_THREADS
        run_setup alone;
        alone.environment = {"LD_PRELOAD=" NO_THREADS};
        off_t expected = offset_left(input, alone);
#else
        off_t expected = offset_left(input, setup);
#endif
        EXPECT_GT(expected, static_cast<off_t>(depth));
        EXPECT_LT(expected, static_cast<off_t>(csv.size()));
        for (int run = 0; run < 6; run++)
            EXPECT_EQ(offset_left(input, setup), expected) << "delimiter at " << depth << ", run " << run;
    }
}

// Bytes read ahead from a pipe cannot be given back, so they are bounded: at
// most 15 reads of 64 KiB past the one that held the delimiter.
TEST(read_ahead, early_end_reads_a_pipe_only_so_far_ahead)
{
    const std::size_t depth = 1500000, read_size = 65536;
    const std::string csv = numbered_records(4500000, 7);
    const std::string input = csv.substr(0, depth) + "|" + csv.substr(depth);
    for (int run = 0; run < 3; run++) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // Room for the writer to stay ahead, so that ploxa's reads fill their
        // pieces and it reads ahead; without it, the bound holds all the more.
        fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
        std::thread writer([&] {
            for (std::size_t done = 0; done < input.size();) {
                ssize_t n = write(p[1], input.data() + done, input.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            close(p[1]);
        });
        run_setup setup;
        setup.stdin_fd = p[0];
        run_result r = run_ploxa({}, setup);
        EXPECT_EQ(r.status, 100);
        std::size_t left = 0;
        char buf[65536];
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
            left += static_cast<std::size_t>(n);
        writer.join();
        close(p[0]);
        std::size_t taken = input.size() - left;
        EXPECT_GT(taken, depth) << "run " << run;
        EXPECT_LE(taken, depth + read_size + 15 * read_size) << "run " << run;
    }
}

// An operand is opened only once everything before it has been converted and
// written: opening a FIFO, say, tells its writer that the reader has come.
TEST(read_ahead, next_operand_opens_after_earlier_output_is_written)
{
    if (testing_windows_build())
        GTEST_SKIP() << "needs a FIFO";
    temp_dir dir;
    const std::string converted = simple_records_converted(90000);
    std::string big = dir.write("big.csv", simple_records(90000));
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ploxa_process p = start_ploxa({big, fifo});
    std::string out;
    int writer = -1;
    for (int tries = 0; writer < 0 && tries < 2000; tries++) {
        out += read_available(p.out, 5);
        // Opening for writing without waiting fails until a reader has opened it.
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    }
    ASSERT_GE(writer, 0) << "ploxa never opened the FIFO";
    out += read_available(p.out, 200);
    // All of it, but for what the stream still buffers, as the C library's
    // stdout would: at most one buffer of 8192 bytes.
    EXPECT_LE(out.size(), converted.size());
    EXPECT_LT(converted.size() - out.size(), 8192u);
    EXPECT_TRUE(out == converted.substr(0, out.size()));
    const std::string last = "x,\"y\"\n";
    ASSERT_EQ(write(writer, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(writer);
    run_result r = finish_ploxa(p);
    EXPECT_TRUE(out + r.out == converted + "x|y\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Runs `ploxa ARGS; exec cat` with standard input a terminal on which
// `typed` is typed, and standard output a pipe; returns what came out of
// both, or fails.
std::string typed_at_a_terminal(const std::vector<std::string> &args, const std::string &typed)
{
    int terminal = -1, side = -1;
    EXPECT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    std::string script = "PLOXA_ENGINE='" + ploxa_binary().engine + "' \"$0\"";
    for (std::size_t i = 1; i <= args.size(); i++)
        script += " \"$" + std::to_string(i) + "\"";
    script += "; exec cat";
    std::vector<const char *> argv = {"sh", "-c", script.c_str(), ploxa_binary().path.c_str()};
    for (const auto &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(side, 0);
        dup2(out[1], 1);
        close(terminal);
        close(side);
        close(out[0]);
        close(out[1]);
        execv("/bin/sh", const_cast<char **>(argv.data()));
        _exit(127);
    }
    close(side);
    close(out[1]);
    EXPECT_EQ(write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(status_within(pid, 10000), 0);
    std::string got = read_available(out[0], 100);
    close(out[0]);
    close(terminal);
    return got;
}

// Nothing is read past the end of the input, even ahead: at a terminal, the
// program that reads after ploxa gets the lines typed after ploxa's end.
TEST(read_ahead, nothing_is_read_after_the_end_at_a_terminal)
{
    if (!ploxa_runs_natively())
        GTEST_SKIP() << "starts ploxa on a terminal itself";
    // Two lines and an end of file for ploxa, one line and an end for cat.
    EXPECT_EQ(typed_at_a_terminal({}, "a,\"b\"\n1,2\n\x04" "c,d\n\x04"), "a|b\n1|2\nc,d\n");
}

// Standard input is not read again once it has ended: at a terminal, where
// more could be typed, a second - converts nothing and leaves it to cat.
TEST(read_ahead, second_dash_reads_nothing_after_the_end_at_a_terminal)
{
    if (!ploxa_runs_natively())
        GTEST_SKIP() << "starts ploxa on a terminal itself";
    EXPECT_EQ(typed_at_a_terminal({"-", "-"}, "a,b\n\x04" "c,d\n\x04\x04"), "a|b\nc,d\n");
}

// Where no second thread can be started, ploxa reads for itself, with the
// same result.
TEST(read_ahead, same_result_without_a_second_thread)
{
#ifndef NO_THREADS
    GTEST_SKIP() << "no thread failures to inject in this build";
#else
    temp_dir dir;
    const std::string csv = simple_records(90000);
    std::string big = dir.write("big.csv", csv);
    std::string bad = dir.write("bad.csv", csv.substr(0, 300000) + "|" + csv);
    const std::vector<std::string> cases[] = {
        {big, "-", big}, {"-u", "-r", "", big, "-"}, {big, bad, big}, {dir.path(), big}};
    for (const auto &args : cases) {
        run_setup setup;
        setup.input = "1,\"a\r\nb\",c\n";
        run_result ahead = run_ploxa(args, setup);
        setup.environment = {"LD_PRELOAD=" NO_THREADS};
        run_result alone = run_ploxa(args, setup);
        EXPECT_TRUE(alone.out == ahead.out) << args.size() << " operands";
        EXPECT_EQ(alone.err, ahead.err);
        EXPECT_EQ(alone.status, ahead.status);
    }
#endif
}

}  // namespace
