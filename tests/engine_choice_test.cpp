// Which engine a run uses, and how it converts: what PLOXA_ENGINE chooses,
// what the installed program chooses by itself, and the line PLOXA_DEBUG
// adds, which says so.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "cpus.hpp"
#include "engines.hpp"
#include "run_ploxa.hpp"

namespace {

struct how {
    std::string engine;
    std::string reading;
    unsigned workers = 0;
    unsigned long long taken_over = 0, converted_again = 0;
    unsigned long long bytes = 0, kernel_bytes = 0;
};

// The PLOXA_DEBUG line of a run, taken apart; fails the test where there is none.
how how_it_converted(const run_result &r)
{
    static const std::regex line(
        R"(: engine (\w+), reading (\w+), (\d+) workers \(segments taken over: (\d+), converted again: (\d+)\); )"
        R"((\d+) bytes converted, (\d+) of them by the kernel\n$)");
    std::smatch m;
    how h;
    if (!std::regex_search(r.err, m, line)) {
        ADD_FAILURE() << "no line of how it converted in: " << r.err;
        return h;
    }
    h.engine = m[1];
    h.reading = m[2];
    h.workers = static_cast<unsigned>(std::stoul(m[3]));
    h.taken_over = std::stoull(m[4]);
    h.converted_again = std::stoull(m[5]);
    h.bytes = std::stoull(m[6]);
    h.kernel_bytes = std::stoull(m[7]);
    return h;
}

run_setup debugging(const std::string &input = "a,b\n")
{
    run_setup setup;
    setup.input = input;
    setup.environment = {"PLOXA_DEBUG=1"};
    return setup;
}

// Installed, ploxa picks the first engine of its table that this CPU runs.
TEST(engine_choice, installed_program_picks_the_best_engine_that_runs_here)
{
    run_setup setup = debugging();
    setup.binary = installed_binary();
    run_result r = run_ploxa({}, setup);
    EXPECT_EQ(r.out, "a|b\n");
    EXPECT_EQ(how_it_converted(r).engine, engine_expected_here());
    EXPECT_EQ(r.status, 0);
}

// Each engine in turn: the engine named is the one that converts.
TEST(engine_choice, the_engine_named_converts)
{
    for (const ploxa_program &p : engine_binaries()) {
        run_setup setup = debugging(std::string(10000, 'a') + ",b\n");
        setup.binary = p;
        run_result r = run_ploxa({}, setup);
        how h = how_it_converted(r);
        EXPECT_EQ(h.engine, p.engine.empty() ? engine_expected_here() : p.engine) << p;
        EXPECT_EQ(h.bytes, 10003u) << p;
        EXPECT_EQ(h.kernel_bytes == 0, h.engine == "bytewise") << p << ": " << h.kernel_bytes << " bytes by the kernel";
        EXPECT_EQ(r.status, 0) << p;
    }
}

// Stray quotes now and then, read at field starts (-x): each kernel stops
// before each chunk that holds one, the byte path reads that chunk, and the
// kernel goes on after it, so that it converts nearly everything.
TEST(engine_choice, kernel_goes_on_after_the_chunks_it_leaves)
{
    std::string in;
    for (int i = 0; in.size() < 300000; i++)
        in += i % 97 == 0 ? "1,5'11\",\"ab\"c,x\n" : "12,345,\"a,b\",text\n";
    for (const ploxa_program &p : engine_binaries()) {
        run_setup setup = debugging(in);
        setup.binary = p;
        run_result r = run_ploxa({"-x"}, setup);
        how h = how_it_converted(r);
        EXPECT_EQ(r.status, 0) << p;
        if (h.engine != "bytewise") {
            EXPECT_GT(h.kernel_bytes, h.bytes * 9 / 10) << p;
        }
    }
}

TEST(engine_choice, unknown_engine_is_refused)
{
    run_setup setup;
    setup.input = "a,b\n";
    setup.binary = {installed_binary().path, "nosuch"};
    run_result r = run_ploxa({}, setup);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(program_name("ploxa") + ": PLOXA_ENGINE=nosuch names no engine of this build, which has "))
        << r.err;
    EXPECT_TRUE(r.err.ends_with("bytewise\n")) << r.err;
    EXPECT_EQ(r.status, 100);

    // The options come first: the version needs no engine.
    r = run_ploxa({"-V"}, setup);
    EXPECT_EQ(r.err, "ploxa-0.9.1\n");
    EXPECT_EQ(r.status, 100);
}

TEST(engine_choice, engine_this_cpu_cannot_run_is_refused)
{
    const engine *lacking = nullptr;
    for (const engine &e : all_engines())
        if (!runs_here(e) && !lacking)
            lacking = &e;
    if (!lacking || !ploxa_runs_natively())
        GTEST_SKIP() << "this CPU runs every engine this build has";
    run_setup setup;
    setup.input = "a,b\n";
    setup.binary = {installed_binary().path, lacking->name};
    run_result r = run_ploxa({}, setup);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, program_name("ploxa") + ": PLOXA_ENGINE=" + lacking->name +
                         " names an engine this CPU cannot run: it lacks " + lacking->needs->text + "\n");
    EXPECT_EQ(r.status, 100);
}

// The installed program's choice of workers: only for a large regular file
// whose output is a device such as /dev/null, where converting is the work,
// and only with three CPUs or more; never into a pipe or a file, whose writes
// are the work there.
TEST(engine_choice, installed_program_uses_workers_only_into_a_device)
{
    if (!ploxa_runs_natively())
        GTEST_SKIP() << "Windows has no workers, and an emulator's CPUs are no measure";
    temp_dir dir;
    std::string row = "12345,\"quoted, text\",67.89,plain text here\n";
    std::string big;
    while (big.size() < 9u * 1024 * 1024)
        big += row;
    std::string path = dir.write("big.csv", big);
    run_setup setup = debugging();
    setup.binary = installed_binary();
    setup.stdin_path = path;

    setup.stdout_path = "/dev/null";
    how to_null = how_it_converted(run_ploxa({}, setup));
    if (cpus_to_run_on() >= 3)
        EXPECT_GT(to_null.workers, 0u);
    else
        EXPECT_EQ(to_null.workers, 0u);

    setup.stdout_path = dir.path() + "/out.psv";
    EXPECT_EQ(how_it_converted(run_ploxa({}, setup)).workers, 0u) << "into a file";

    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::thread reader([&] { read_to_end(p[0]); });
    setup.stdout_path.clear();
    setup.stdout_fd = p[1];
    run_result into_pipe = run_ploxa({}, setup);
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(how_it_converted(into_pipe).workers, 0u) << "into a pipe";
}

}  // namespace
