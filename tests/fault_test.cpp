// Every build against the plain C library build on a device that refuses
// writes by a seeded schedule: the bytes on the device, stderr and status must
// be identical, whatever the device does and wherever it does it. The plain
// build shares the conversion with the others, so this holds the output
// stream to the C library's alone; the conversion has tests of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "device_run.hpp"
#include "generated_records.hpp"
#include "run_ploxa.hpp"

namespace {

// Inputs, written once: from empty to several MiB of output, so that many
// gathered writes and replays happen before and after a fault.
class fault_inputs {
public:
    const std::string &file(std::size_t size)
    {
        auto found = paths_.find(size);
        if (found != paths_.end())
            return found->second;
        std::string name = "in" + std::to_string(size) + ".csv";
        return paths_[size] = dir_.write(name, numbered_records(size, static_cast<unsigned>(size)));
    }
    // Records with every delimiter the option sets use after the first `size` bytes.
    std::string file_with_delimiters(std::size_t size) const
    {
        return dir_.write("delimited.csv", numbered_records(size, 1) + "|;" + numbered_records(size, 2));
    }
    const std::string &dir() const { return dir_.path(); }

private:
    temp_dir dir_;
    std::map<std::size_t, std::string> paths_;
};

fault_inputs &inputs()
{
    static fault_inputs all;
    return all;
}

struct fault_case {
    std::vector<std::string> args;
    std::string schedule;
    bool ignore_sigpipe = false;
    std::vector<std::string> stdin_pieces = {};
    long block_size = 0;
    bool one_cpu = false;
};

std::string describe(const fault_case &c)
{
    std::string d = "schedule '" + c.schedule + "' args";
    for (const auto &a : c.args)
        d += " " + (a.find('/') != std::string::npos ? a.substr(a.rfind('/') + 1)
                    : a.size() > 20                ? std::to_string(a.size()) + " x " + a[0]
                                                   : a);
    if (!c.stdin_pieces.empty())
        d += " stdin in " + std::to_string(c.stdin_pieces.size()) + " pieces";
    if (c.block_size)
        d += " blocks of " + std::to_string(c.block_size);
    if (c.one_cpu)
        d += " on one CPU";
    return d + (c.ignore_sigpipe ? " SIGPIPE ignored" : "");
}

run_result run_build(const ploxa_program &binary, const fault_case &c)
{
    device_run run;
    run.binary = binary;
    run.args = c.args;
    run.faults = c.schedule;
    run.ignore_sigpipe = c.ignore_sigpipe;
    run.stdin_pieces = c.stdin_pieces;
    run.block_size = c.block_size;
    run.one_cpu = c.one_cpu;
    return run_on_device(run);
}

// Runs the plain build, then each real one, on the same device.
void expect_builds_agree(const fault_case &c)
{
    run_result want = run_build(ploxa_stdio_binary(), c);
    for (const auto &engine : engine_binaries()) {
        run_result got = run_build(engine, c);
        EXPECT_EQ(difference(got.out, want.out), "") << engine << " stdout: " << describe(c);
        EXPECT_EQ(difference(got.err, want.err), "") << engine << " stderr: " << describe(c);
        EXPECT_EQ(got.status, want.status) << engine << ": " << describe(c);
        if (testing::Test::HasFailure())
            return;
    }
}

// How much the plain build writes for this case when nothing fails.
std::size_t output_size(fault_case c)
{
    c.schedule = "";
    return run_build(ploxa_stdio_binary(), c).out.size();
}

// Offsets where faults matter: anywhere, and at or next to the boundaries of
// pieces, stream buffers and gathered writes.
std::uint64_t pick_offset(std::mt19937 &rng, std::size_t total)
{
    static const std::uint64_t units[] = {4096, 8192, 256 * 1024, 1024 * 1024};
    std::uint64_t limit = total + 1;
    switch (rng() % 4) {
    case 0:
        return rng() % limit;
    case 1:
        return rng() % 3 == 0 ? 0 : total;
    default: {
        std::uint64_t unit = units[rng() % 4];
        std::uint64_t at = unit * (rng() % (limit / unit + 1));
        std::uint64_t nudged = at + rng() % 3;
        return nudged > 0 ? nudged - 1 : 0;
    }
    }
}

const char *pick_error(std::mt19937 &rng)
{
    static const char *const errors[] = {"ENOSPC", "EIO", "EAGAIN"};
    return errors[rng() % 3];
}

// One to four events, each a short write or a stall, and perhaps a final
// failure; in order of offset.
std::string pick_schedule(std::mt19937 &rng, std::size_t total, bool may_fail_for_good)
{
    std::vector<std::uint64_t> offsets(1 + rng() % 4);
    for (auto &o : offsets)
        o = pick_offset(rng, total);
    std::sort(offsets.begin(), offsets.end());
    std::string s;
    for (std::size_t i = 0; i < offsets.size(); i++) {
        std::string at = std::to_string(offsets[i]);
        bool last = i + 1 == offsets.size();
        if (last && may_fail_for_good && rng() % 2)
            s += "fail@" + at + ":" + pick_error(rng);
        else if (rng() % 3 == 0)
            s += "short@" + at + " ";
        else
            s += "stall@" + at + "*" + std::to_string(1 + rng() % 3) + ":" + pick_error(rng) + " ";
    }
    return s;
}

const std::string LONG_CR = std::string(5000, 'R');

// Option sets that shape the writes: the default, a replacement handed over
// whole for being longer than a piece, and empty replacements.
const std::vector<std::string> option_sets[] = {
    {},
    {"-r", LONG_CR},
    {"-r", "", "-n", ""},
    {"-d", ";", "-n", "<LF>"},
};

class write_faults : public testing::Test {
protected:
    void SetUp() override
    {
        if (!fault_device_unavailable().empty())
            GTEST_SKIP() << "the device with faults cannot run here: " << fault_device_unavailable();
    }
};

TEST_F(write_faults, nothing_fails)
{
    for (std::size_t size : {0u, 1u, 5000u, 3000000u})
        for (const auto &opts : option_sets) {
            std::vector<std::string> args = opts;
            args.push_back(inputs().file(size));
            ASSERT_NO_FATAL_FAILURE(expect_builds_agree({args, ""}));
        }
}

// A disk that fills, or a device that fails for good, at any offset.
TEST_F(write_faults, device_fails_for_good)
{
    std::mt19937 rng(7);
    for (unsigned trial = 0; trial < 24; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        args.push_back(inputs().file(trial % 3 == 0 ? 20000 : 2500000));
        std::size_t total = output_size({args, ""});
        std::string schedule = "fail@" + std::to_string(pick_offset(rng, total)) + ":" + pick_error(rng);
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree({args, schedule})) << "trial " << trial;
    }
}

// A pipe whose reader has gone: the run ends at the first refused write, or
// with SIGPIPE ignored goes on with every later write refused.
TEST_F(write_faults, reader_goes_away)
{
    std::mt19937 rng(11);
    for (unsigned trial = 0; trial < 8; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        args.push_back(inputs().file(1500000));
        std::size_t total = output_size({args, ""});
        std::string schedule = "fail@" + std::to_string(pick_offset(rng, total)) + ":EPIPE";
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree({args, schedule, trial % 2 == 0})) << "trial " << trial;
    }
}

// Devices that cut writes short, refuse some for a while and then take the
// rest: what was refused is lost and reported, nothing is written twice.
TEST_F(write_faults, device_fails_for_a_while)
{
    std::mt19937 rng(13);
    for (unsigned trial = 0; trial < 40; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        args.push_back(inputs().file(trial % 4 == 0 ? 9000 : 4000000));
        std::size_t total = output_size({args, ""});
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree({args, pick_schedule(rng, total, true)}))
            << "trial " << trial;
    }
}

// A file large enough for the workers, whose blocks the output hands over
// where they were converted: the same writes and reports, on devices of
// every block size, whatever the device does at the edges of the blocks.
// On one CPU the conversion takes over blocks, and the output moves between
// its own memory and the blocks'.
TEST_F(write_faults, large_file_converted_by_workers)
{
    // A refusal in the write made as the output moves on, where the stream
    // buffered half its 8192 bytes: it empties the buffer, and what is
    // moved must be counted after it.
    const std::string &file = inputs().file(6 << 20);
    for (bool one_cpu : {false, true})
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree({{file}, "stall@2793473*1:EIO", false, {}, 8192, one_cpu}));

    std::mt19937 rng(19);
    for (unsigned trial = 0; trial < 16; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        args.push_back(file);
        fault_case c{args, ""};
        c.block_size = std::vector<long>{0, 64, 128, 512, 8192}[trial % 5];
        c.one_cpu = trial % 2 == 1;
        std::size_t total = output_size(c);
        c.schedule = pick_schedule(rng, total, trial % 2 == 0);
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree(c)) << "trial " << trial;
    }
}

// Runs that end in an error of their own while the device fails: a delimiter
// in the data, a missing file, a directory that cannot be read. Several
// operands, standard input among them.
TEST_F(write_faults, run_ends_early_on_a_failing_device)
{
    std::string delimited = inputs().file_with_delimiters(700000);
    const std::vector<std::string> operand_sets[] = {
        {inputs().file(1200000), "-", delimited},
        {inputs().file(900000), inputs().dir() + "/missing.csv"},
        {inputs().file(1200000), inputs().dir()},
    };
    std::mt19937 rng(17);
    for (unsigned trial = 0; trial < 18; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        const auto &operands = operand_sets[trial % 3];
        args.insert(args.end(), operands.begin(), operands.end());
        std::size_t total = output_size({args, ""});
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree({args, pick_schedule(rng, total, trial % 2 == 0)}))
            << "trial " << trial;
    }
}

// A device of small blocks: below 128 bytes the C library's stream writes
// the whole of a call that does not fit straight through, from 128 on whole
// blocks and keeps the rest.
TEST_F(write_faults, device_of_small_blocks)
{
    // Either side of 128, fixed, since a random offset seldom lands on the
    // one write that tells them apart: the bytes before a long replacement,
    // which blocks of 127 write at once and blocks of 128 keep, meet a
    // refusal at offset 0.
    const std::vector<std::string> quoted_cr = {"x,\"\r\"\n"};
    for (long block_size : {127, 128})
        ASSERT_NO_FATAL_FAILURE(
            expect_builds_agree({{"-r", LONG_CR}, "stall@0*1:EAGAIN", false, quoted_cr, block_size}));

    std::mt19937 rng(23);
    for (long block_size : {64, 100, 127, 128, 512}) {
        for (unsigned trial = 0; trial < 12; trial++) {
            std::vector<std::string> args = option_sets[trial % 4];
            args.push_back(inputs().file(trial % 3 ? 51300 : 400000));
            fault_case c{args, ""};
            c.block_size = block_size;
            std::size_t total = output_size(c);
            // One refused write anywhere, then the device takes the rest:
            // what a refusal loses depends on what the stream kept back.
            c.schedule = "stall@" + std::to_string(rng() % (total + 1)) + "*1:" + pick_error(rng);
            if (trial % 3 == 2)
                c.schedule = pick_schedule(rng, total, true);
            ASSERT_NO_FATAL_FAILURE(expect_builds_agree(c)) << "blocks of " << block_size << ", trial " << trial;
        }
    }
}

// A device that takes nothing and tells no error: the write is refused and
// reported like any other, the run goes on and ends. (The C library would
// ask such a device for ever, so there is nothing to compare with.)
TEST_F(write_faults, device_that_takes_nothing)
{
    for (const char *schedule : {"zero@0*1", "zero@70000*3", "zero@5000*1000000"}) {
        for (const auto &engine : engine_binaries()) {
            run_result r = run_build(engine, {{inputs().file(300000)}, schedule});
            EXPECT_EQ(r.status, 100) << engine << " " << schedule;
            EXPECT_TRUE(r.err.starts_with("flush_output:write error: Input/output error"))
                << engine << " " << schedule << ": " << r.err.substr(0, 100);
        }
    }
}

// A write interrupted by a signal before it wrote anything is made again:
// no byte is lost and nothing is reported. (The C library would report
// "Interrupted system call" and lose the piece, so there is nothing to
// compare with.)
TEST_F(write_faults, interrupted_writes_are_made_again)
{
    fault_case plain{{inputs().file(300000)}, ""};
    const std::string want = run_build(ploxa_stdio_binary(), plain).out;
    for (const auto &engine : engine_binaries()) {
        run_result r = run_build(engine, {plain.args, "stall@0*2:EINTR stall@70000*3:EINTR stall@200001*1:EINTR"});
        EXPECT_EQ(difference(r.out, want), "") << engine;
        EXPECT_EQ(r.err, "") << engine;
        EXPECT_EQ(r.status, 0) << engine;
    }
}

// Cuts the input where a writer that pauses might: mostly a few KiB at a
// time, sometimes a single byte, never more than a read takes at once.
std::vector<std::string> pieces_of(const std::string &input, std::mt19937 &rng)
{
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t n = rng() % 8 == 0 ? 1 + rng() % 3 : 1 + rng() % (32 * 1024);
        pieces.push_back(input.substr(at, n));
        at += n;
    }
    return pieces;
}

// With -u everything converted is written before each read that may wait,
// and a failed write there is reported at once.
TEST_F(write_faults, unbuffered_input_that_pauses)
{
    std::mt19937 rng(19);
    for (unsigned trial = 0; trial < 12; trial++) {
        std::vector<std::string> args = option_sets[trial % 4];
        args.insert(args.begin(), "-u");
        if (trial % 3 == 2)
            args.insert(args.end(), {inputs().file(300000), "-"});
        fault_case c{args, "", false, pieces_of(numbered_records(400000, trial), rng)};
        std::size_t total = output_size(c);
        if (trial > 0)
            c.schedule = pick_schedule(rng, total, trial % 2 == 0);
        ASSERT_NO_FATAL_FAILURE(expect_builds_agree(c)) << "trial " << trial;
    }
}

}  // namespace
