// Every engine's build against the byte-at-a-time build on generated CSV:
// stdout, stderr and status must be identical.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "csv_shapes.hpp"
#include "reading_model.hpp"
#include "run_ploxa.hpp"

using namespace std::string_literals;

namespace {

// Every engine but the first, the byte path.
std::vector<ploxa_program> fast_engines()
{
    return {engine_binaries().begin() + 1, engine_binaries().end()};
}

// Where every run is emulated, fewer generated inputs keep the time sane.
constexpr unsigned generated_trials = PLOXA_DIFFERENTIAL_TRIALS;
constexpr unsigned multi_input_trials = generated_trials / 6;

// Fields of the shapes real CSV has, with quoting, doubled quotes and line
// breaks, plus NUL and high bytes.
std::string generate(std::mt19937 &rng, std::size_t size)
{
    static const std::string pieces[] = {
        "12345", "a", "word", ",", ",", ",", "\n", "\r\n", "\"", "\"\"", "\"q,\"\"x\"\"\"",
        "\"multi\nline\r\n\"", "\r", "\0"s, "\xff\x80", " ", "\"\"\"", "\\", "\t",
    };
    std::string out;
    while (out.size() < size) {
        std::size_t pick = rng() % (sizeof pieces / sizeof pieces[0]);
        if (rng() % 50 == 0)
            out += std::string(rng() % 6000, 'L');   // long field
        else
            out += pieces[pick];
    }
    out.resize(size);
    return out;
}

// The same, with every `avoid` byte made an 'x'.
std::string generate_without(std::mt19937 &rng, std::size_t size, char avoid)
{
    std::string out = generate(rng, size);
    for (auto &c : out)
        if (c == avoid)
            c = 'x';
    return out;
}

// Where two outputs part, with some bytes of each from there.
std::string first_difference(const std::string &got, const std::string &want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    auto show = [&](const std::string &s) {
        std::string part = s.substr(at > 40 ? at - 40 : 0, 100);
        for (auto &c : part)
            c = c == '\n' ? '~' : c == '\r' ? '^' : c;
        return part;
    };
    return "at " + std::to_string(at) + " of " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
           ": got [" + show(got) + "] want [" + show(want) + "]";
}

// Its messages, with the name the build was started as (on Windows the
// path of its own file) as "ploxa".
std::string messages_of(const run_result &r, const ploxa_program &binary)
{
    std::string err = r.err;
    const std::string name = program_name("ploxa", binary) + ":", as = "ploxa:";
    for (std::size_t at = err.find(name); at != std::string::npos; at = err.find(name, at + as.size()))
        err.replace(at, name.size(), as);
    return err;
}

// Runs the byte-at-a-time build, then each fast one, and compares all they did.
void expect_engines_agree(const std::vector<std::string> &args, run_setup setup, unsigned trial)
{
    setup.binary = ploxa_scalar_binary();
    run_result want = run_ploxa(args, setup);
    for (const auto &engine : fast_engines()) {
        setup.binary = engine;
        run_result got = run_ploxa(args, setup);
        ASSERT_EQ(got.out, want.out) << engine << " trial " << trial;
        ASSERT_EQ(messages_of(got, engine), messages_of(want, ploxa_scalar_binary())) << engine << " trial " << trial;
        ASSERT_EQ(got.status, want.status) << engine << " trial " << trial;
    }
}

// Runs every engine on `input` and holds each to the model's output.
void expect_every_engine_gives(const std::vector<std::string> &args, const std::string &input,
                               const std::string &want, const std::string &what)
{
    std::string named;
    for (const std::string &a : args)
        named += a + " ";
    for (const auto &engine : engine_binaries()) {
        run_setup setup;
        setup.input = input;
        setup.binary = engine;
        run_result got = run_ploxa(args, setup);
        ASSERT_EQ(got.status, 0) << engine << " " << named << what << ": " << got.err;
        ASSERT_TRUE(got.out == want) << engine << " " << named << what << ": " << first_difference(got.out, want);
    }
}

struct option_set {
    std::vector<std::string> args;
    char delim;
    char sep = ',';   // the generated input's commas and these swap places
};

const option_set option_sets[] = {
    {{}, '|'},
    {{"-d", ";"}, ';'},
    {{"-d", "\\t", "-r", "", "-n", "<LF>"}, '\t'},
    {{"-d", "\\0", "-r", "R"}, '\0'},
    {{"-d", "\\n"}, '\n'},
    {{"-d", ",", "-n", ""}, ','},
    {{"-r", std::string(5000, 'C')}, '|'},
    {{"-x"}, '|'},
    {{"-F", ";"}, '|', ';'},
    {{"-x", "-F", ":", "-n", ""}, '|', ':'},
    {{"-l"}, '|'},
    {{"-l", "-x", "-r", ""}, '|'},
    {{"-e"}, '|'},
    {{"-e", "-d", "\\t", "-n", "\\", "-x"}, '\t'},
    {{"-e", "-F", ";", "-d", ";", "-c"}, ';', ';'},
};

// The input with `sep` in place of each comma and the other way round.
std::string with_separator(std::string csv, char sep)
{
    for (auto &c : csv)
        c = c == ',' ? sep : c == sep ? ',' : c;
    return csv;
}

// Sizes either side of vector and block multiples, and of the reads that
// hand the input to the reading thread.
std::size_t pick_size(std::mt19937 &rng)
{
    static const std::size_t edges[] = {0,     1,     63,    64,    65,    4095,   4096,  4097,
                                        8191,  8192,  12289, 65535, 65536, 65537, 135167};
    if (rng() % 3 == 0)
        return edges[rng() % (sizeof edges / sizeof edges[0])];
    return rng() % 300000;
}

// The builds this CPU cannot run are named, so that a run here says what it
// did not compare.
TEST(engines, every_engine_build_runs_on_this_cpu)
{
    std::string missing = engines_not_run_here();
    if (!missing.empty())
        GTEST_SKIP() << "not compared here:\n" << missing;
}

class differential : public testing::Test {
protected:
    void SetUp() override
    {
        if (fast_engines().empty())
            GTEST_SKIP() << "the byte path is the only engine on this CPU";
    }
};

TEST_F(differential, engines_agree_on_generated_csv)
{
    for (unsigned trial = 0; trial < generated_trials; trial++) {
        std::mt19937 rng(1234 + trial);
        const option_set &opts = option_sets[trial % (sizeof option_sets / sizeof option_sets[0])];
        // Without the delimiter, except in some runs at one place.
        std::string in = with_separator(generate_without(rng, pick_size(rng), opts.delim), opts.sep);
        if (trial % 3 == 0 && !in.empty())
            in[rng() % in.size()] = opts.delim;

        run_setup setup;
        setup.input = in;
        if (trial % 5 == 0)
            setup.stdout_path = "/dev/full";
        ASSERT_NO_FATAL_FAILURE(expect_engines_agree(opts.args, setup, trial));
    }
}

// Well-formed CSV of records with plain and quoted fields (commas, doubled
// quotes and line breaks inside), ended by LF or CR LF.
std::string generate_well_formed(std::mt19937 &rng, std::size_t size)
{
    static const std::string quoted[] = {"a,b", "say \"\"hi\"\"", "two\nlines", "cr\r\nlf", "", "\"\"", "x"};
    std::string out;
    while (out.size() < size) {
        for (std::size_t field = 0, fields = 1 + rng() % 6; field < fields; field++) {
            if (field)
                out += ',';
            if (rng() % 3 == 0)
                out += "\"" + quoted[rng() % 7] + "\"";
            else if (rng() % 40 == 0)
                out += std::string(rng() % 3000, 'L');
            else
                out += std::to_string(rng() % 100000);
        }
        out += rng() % 2 ? "\n" : "\r\n";
    }
    return out;
}

// The place of a byte that makes CSV malformed: a quote inside an unquoted
// field, or text after a closing quote; npos where there is none to use.
std::size_t fault_place(const std::string &csv, std::mt19937 &rng, char &byte)
{
    bool in_number = rng() % 2;
    byte = in_number ? '"' : 'x';
    for (std::size_t i = rng() % (csv.size() + 1); i + 1 < csv.size(); i++) {
        if (in_number && csv[i] >= '0' && csv[i] <= '9' && csv[i + 1] >= '0' && csv[i + 1] <= '9')
            return i + 1;
        bool ends_field = csv[i + 1] == ',' || csv[i + 1] == '\n' || csv[i + 1] == '\r';
        if (!in_number && csv[i] == '"' && ends_field && i > 0 && csv[i - 1] != '"')
            return i + 1;
    }
    return std::string::npos;
}

// Strict checking through every engine: well-formed CSV converts as without
// it, and a fault planted anywhere, or a field left open at the end, is
// reported at the same place by all.
TEST_F(differential, engines_agree_when_checking_strictly)
{
    for (unsigned trial = 0; trial < generated_trials / 3; trial++) {
        std::mt19937 rng(777 + trial);
        std::string in = generate_well_formed(rng, pick_size(rng));
        std::vector<std::string> args = {"-c"};
        if (trial % 4 == 3)
            args.insert(args.end(), {"-r", "", "-n", ""});
        run_setup setup;
        setup.input = in;
        if (trial % 3 == 0) {
            // Quotes read only at field starts, the same.
            std::vector<std::string> lenient_args(args.begin() + 1, args.end()), at_starts = lenient_args;
            at_starts.push_back("-x");
            run_result lenient = run_ploxa(lenient_args, setup);
            run_result strict = run_ploxa(args, setup);
            run_result field_starts = run_ploxa(at_starts, setup);
            ASSERT_TRUE(strict.out == lenient.out) << "trial " << trial;
            ASSERT_TRUE(field_starts.out == lenient.out) << "trial " << trial;
            ASSERT_EQ(strict.status, 0) << "trial " << trial << ": " << strict.err;
            ASSERT_EQ(field_starts.err, "") << "trial " << trial;
        } else if (trial % 3 == 1) {
            char byte;
            std::size_t at = fault_place(in, rng, byte);
            if (at != std::string::npos)
                setup.input.insert(at, 1, byte);
        } else {
            setup.input += "1,\"left open\n";
        }
        ASSERT_NO_FATAL_FAILURE(expect_engines_agree(args, setup, trial));
    }
}

// The benchmark's shapes are CSV as spreadsheets and databases write it:
// strict checking finds nothing wrong and changes nothing, reading quotes
// only at field starts changes nothing, and with semicolons for commas, -F
// ';' reads them as the comma is read.
TEST_F(differential, readings_agree_on_the_benchmark_shapes)
{
    const std::vector<std::vector<std::string>> readings = {{"-c"}, {"-x"}, {"-F", ";"}, {"-x", "-c", "-F", ";"}};
    for (csv_shape shape : {csv_shape::numeric, csv_shape::mixed, csv_shape::quoted, csv_shape::text}) {
        std::string csv;
        csv_generator(shape, 3).append_records(csv, 3000000);
        run_setup setup;
        setup.input = csv;
        setup.binary = ploxa_scalar_binary();
        run_result want = run_ploxa({}, setup);
        ASSERT_EQ(want.status, 0);
        for (const auto &args : readings) {
            bool semicolons = args.back() == ";";
            setup.input = semicolons ? with_separator(csv, ';') : csv;
            for (const auto &engine : engine_binaries()) {
                setup.binary = engine;
                run_result got = run_ploxa(args, setup);
                std::string expected = semicolons ? with_separator(want.out, ';') : want.out;
                EXPECT_TRUE(got.out == expected) << engine << " " << args[0] << " shape " << static_cast<int>(shape);
                EXPECT_EQ(got.err, "") << engine;
                EXPECT_EQ(got.status, 0) << engine;
            }
        }
    }
}

// Stray quotes where -x meets them: inside an unquoted field, which it reads
// as text, and after a closing quote, where the record is read again, at the
// edges of the kernels' chunks, of the blocks converted and of the reads,
// and with the input split there into files, so that the reading runs on
// from one input into the next. The independent model of the readings is
// the reference; it reads one stream, and the program takes the window of
// fields per record from its first input, so the files are cut past it.
TEST_F(differential, stray_quotes_read_at_field_starts_by_every_engine)
{
    static const std::size_t edges[] = {63, 64, 65, 4095, 4096, 4097, 65535, 65536, 65537, 131071, 131072};
    temp_dir dir;
    model_settings x;
    x.recovery = true;
    for (unsigned trial = 0; trial < 8; trial++) {
        std::mt19937 rng(4242 + trial);
        std::string csv = generate_well_formed(rng, 200000);
        // At or just after each edge, a quote inside a number (no quoted
        // field holds digits), or text and a quote after a closing quote.
        for (std::size_t i = 0; i < std::size(edges); i++) {
            std::size_t at = edges[i] + rng() % 3;
            if (i % 2 == 0) {
                while (at < csv.size() && !(std::isdigit(csv[at - 1]) && std::isdigit(csv[at])))
                    at++;
                csv.insert(at, "\"");
            } else {
                while (at + 1 < csv.size() && !(csv[at] == '"' && std::strchr(",\r\n", csv[at + 1])))
                    at++;
                csv.insert(at + 1, "x\"");
            }
        }
        std::string want = model_convert(csv, x);
        std::size_t cut = edges[6 + trial % 5] + trial % 2;
        std::vector<std::string> args = {"-x", dir.write("a.csv", csv.substr(0, cut)),
                                         dir.write("b.csv", csv.substr(cut))};
        run_setup setup;
        setup.binary = ploxa_scalar_binary();
        run_result scalar = run_ploxa(args, setup);
        ASSERT_TRUE(scalar.out == want) << "trial " << trial << ": " << first_difference(scalar.out, want);
        ASSERT_NO_FATAL_FAILURE(expect_engines_agree(args, setup, trial));
        run_setup on_stdin;
        on_stdin.input = csv;
        ASSERT_NO_FATAL_FAILURE(expect_engines_agree({"-x"}, on_stdin, trial));
    }
}

// Records with stray quotes of every kind, generated: a quote that opens a
// field and never closes, quoted fields with lone quotes inside, text after
// a closing quote, two in one record, and fields that run on past the look
// back; read by -x, -x -l, -a and -x with another separator, through every
// engine, against the independent model.
TEST_F(differential, stray_quotes_read_again_as_the_model_reads_them)
{
    const char *const faults[] = {"\"x", "\"He said \"hi\" there\"", "\"ab\"cd", "\"a \"b\" c\"", "5'11\"",
                                  "\"\"\"doubled\"\" \"then\" lone\"", "\"two\nlines \"q\" end\""};
    for (unsigned trial = 0; trial < generated_trials / 4; trial++) {
        std::mt19937 rng(777 + trial);
        unsigned fields = 2 + static_cast<unsigned>(rng() % 5);
        char sep = trial % 4 == 3 ? ';' : ',';
        std::size_t size = trial % 7 == 0 ? 150000 + rng() % 100000 : 200 + rng() % 20000;
        std::string csv;
        while (csv.size() < size) {
            for (unsigned f = 0; f < fields; f++) {
                unsigned pick = static_cast<unsigned>(rng() % 100);
                std::string field = pick < 3   ? faults[rng() % std::size(faults)]
                                    : pick < 20 ? "\"q" + std::to_string(rng() % 100) + sep + "r\""
                                    : pick < 22 && trial % 11 == 5 ? "\"" + std::string(70000, 'y')
                                                                  : std::to_string(rng() % 10000);
                csv += field;
                csv += f + 1 < fields ? sep : trial % 5 == 0 ? '\r' : '\n';
                if (f + 1 == fields && trial % 5 == 0 && rng() % 2)
                    csv += '\n';
            }
        }
        struct reading {
            std::vector<std::string> args;
            model_settings settings;
        };
        model_settings x, lf, guess, other;
        x.recovery = lf.recovery = other.recovery = true;
        lf.lf_ends = true;
        guess.guess = true;
        other.sep = static_cast<unsigned char>(sep);
        const reading readings[] = {{{"-x"}, x}, {{"-x", "-l"}, lf}, {{"-a"}, guess}, {{"-x", "-F", ";"}, other}};
        for (const reading &r : readings) {
            if ((r.args.size() == 3) != (sep == ';'))
                continue;
            std::string want = model_convert(csv, r.settings);
            ASSERT_NO_FATAL_FAILURE(expect_every_engine_gives(r.args, csv, want, "trial " + std::to_string(trial)));
        }
    }
}

// Escaped output (-e) through every engine against the model: records with
// the bytes loaders would misread (backslashes, TABs, the delimiter, line
// breaks inside quotes) in plain and quoted fields, with the delimiter a TAB
// or the separator too, replacements given, and stray quotes read again.
TEST_F(differential, escaped_as_the_model_escapes)
{
    const char *const fields[] = {"C:\\dir\\325", "a\tb", "p|q", "\"l1\r\nl2\\\"", "\"t\tu|v\"", "\\N", "",
                                  "\"\"", "\"x\"\"y\"", "5'11\"", "\"ab\"c"};
    struct reading {
        std::vector<std::string> args;
        model_settings settings;
    };
    model_settings plain, tabs, same, replaced, stray;
    plain.escape = tabs.escape = same.escape = replaced.escape = stray.escape = true;
    tabs.delim = '\t';
    same.sep = same.delim = ';';
    replaced.cr_repl = "";
    replaced.lf_repl = "\\";
    stray.recovery = true;
    const reading readings[] = {{{"-e"}, plain},
                                {{"-e", "-d", "\\t"}, tabs},
                                {{"-e", "-F", ";", "-d", ";"}, same},
                                {{"-e", "-r", "", "-n", "\\"}, replaced},
                                {{"-e", "-x"}, stray}};
    for (unsigned trial = 0; trial < generated_trials / 4; trial++) {
        std::mt19937 rng(5150 + trial);
        std::string csv;
        std::size_t size = trial % 5 == 0 ? 100000 + rng() % 200000 : rng() % 20000;
        while (csv.size() < size) {
            for (unsigned f = 0, n = 1 + static_cast<unsigned>(rng() % 6); f < n; f++) {
                csv += f ? "," : "";
                csv += rng() % 3 ? std::to_string(rng() % 100000) : fields[rng() % std::size(fields)];
            }
            csv += rng() % 2 ? "\n" : "\r\n";
        }
        const reading &r = readings[trial % std::size(readings)];
        std::string in = r.settings.sep == ';' ? with_separator(csv, ';') : csv;
        ASSERT_NO_FATAL_FAILURE(
            expect_every_engine_gives(r.args, in, model_convert(in, r.settings), "trial " + std::to_string(trial)));
    }
}

TEST_F(differential, engines_agree_across_inputs)
{
    temp_dir dir;
    for (unsigned trial = 0; trial < multi_input_trials; trial++) {
        std::mt19937 rng(99 + trial);
        std::vector<std::string> args;
        for (int i = 0; i < 3; i++)
            args.push_back(dir.write("in" + std::to_string(i), generate_without(rng, pick_size(rng) / 4, '|')));
        args.insert(args.begin() + 1, "-");
        run_setup setup;
        setup.input = generate_without(rng, 5000, '|');
        ASSERT_NO_FATAL_FAILURE(expect_engines_agree(args, setup, trial));
    }
}

// Large files, which the builds fixed to a kernel convert with workers, block
// by block, against the byte path's build, which converts alone: the same
// output, messages and status, and the same offset left on standard input
// for the next reader, with the delimiter, malformed CSV, a field left open
// and a failed read placed at and around the edges of the blocks.
class large_files : public differential {
protected:
    static constexpr std::size_t MIB = 1024 * 1024, BLOCK = 256 * 1024;
    // Edges of the workers' blocks of 256 KiB, and of the pieces of 64 KiB
    // within them.
    static constexpr std::size_t places[] = {BLOCK - 1, BLOCK, MIB + 1, 2 * MIB - 64, 3 * BLOCK + 65535,
                                             3 * MIB + 65536, 5 * MIB + 7};
    temp_dir dir;

    static const std::string &csv()
    {
        static const std::string all = [] {
            std::string out;
            csv_generator(csv_shape::quoted, 11).append_records(out, 6 * MIB + 12345);
            return out;
        }();
        return all;
    }

    // Runs every build on `input` as standard input from `offset` on, and
    // compares all they did with the byte path's run.
    void expect_same_runs(const std::vector<std::string> &args, const std::string &input, const std::string &what,
                          std::vector<std::string> environment = {}, off_t offset = 0)
    {
        std::string path = dir.write("in.csv", input);
        struct outcome {
            run_result r;
            off_t left;
        };
        auto run = [&](const ploxa_program &binary, bool one_cpu) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            lseek(fd, offset, SEEK_SET);
            run_setup setup;
            setup.stdin_fd = fd;
            setup.binary = binary;
            setup.environment = environment;
            setup.one_cpu = one_cpu;
            outcome o{run_ploxa(args, setup), lseek(fd, 0, SEEK_CUR)};
            close(fd);
            return o;
        };
        outcome want = run(ploxa_scalar_binary(), false);
        // On one CPU the workers and the conversion take turns, and the
        // conversion takes over the blocks they have not reached.
        for (bool one_cpu : {false, true})
            for (const auto &engine : fast_engines()) {
                outcome got = run(engine, one_cpu);
                std::string where = engine.label() + (one_cpu ? " on one CPU: " : ": ") + what;
                ASSERT_TRUE(got.r.out == want.r.out) << where << ", " << got.r.out.size() << " bytes for "
                                                     << want.r.out.size();
                ASSERT_EQ(messages_of(got.r, engine), messages_of(want.r, ploxa_scalar_binary())) << where;
                ASSERT_EQ(got.r.status, want.r.status) << where;
                ASSERT_EQ(got.left, want.left) << where;
            }
    }

    // The first place from `at` on where a quote lands inside a number.
    static std::size_t inside_a_number(const std::string &text, std::size_t at)
    {
        while (at < text.size() && !(std::isdigit(text[at - 1]) && std::isdigit(text[at])))
            at++;
        return at;
    }
};

TEST_F(large_files, delimiter_and_malformed_csv_at_block_edges)
{
    for (std::size_t at : places) {
        std::string with_delimiter = csv();
        with_delimiter[at] = '|';
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, with_delimiter, "delimiter at " + std::to_string(at)));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-c"}, with_delimiter, "checking, delimiter at " + std::to_string(at)));
        std::string malformed = csv();
        malformed.insert(inside_a_number(malformed, at), "\"");
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-c"}, malformed, "quote in a number after " + std::to_string(at)));
        // Read leniently, the quote turns the quoting of all after it.
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-r", "", "-n", "<LF>"}, malformed, "stray quote after " + std::to_string(at)));
    }
}

// A block's first byte after a quote or a separator at the end of the block
// before: a doubled quote, a closing quote and what follows it, a quote that
// opens a field or stands inside one. The record is placed so that its byte
// `at` is the first of a block, among plain records.
TEST_F(large_files, quotes_either_side_of_a_block_edge)
{
    struct edge_case {
        std::string record;
        std::size_t at;
    };
    const edge_case cases[] = {
        {"\"aa\"\"bb\",1\n", 4},   // the second quote of a doubled one
        {"\"aa\",1\n", 4},           // a separator after a closing quote
        {"\"aa\"x,1\n", 4},          // text after a closing quote
        {"ab\"c,1\n", 2},            // a quote inside an unquoted field
        {"a,\"b\",1\n", 2},          // a quote where a field starts
        {"\"a\n\nb\",1\n", 3},       // a line feed inside quotes
        {"ab,1\r\n", 5},            // the LF of a CR LF, which LF record ends drop
        {"ab,1\r\n", 4},            // its CR
        {"ab,1\rcd,2\n", 5},        // a lone CR
    };
    for (const auto &c : cases) {
        for (std::size_t edge : {MIB, 3 * MIB}) {
            std::string input;
            while (input.size() + 20 < edge - c.at)
                input += "12,345\n";
            input += std::string(edge - c.at - input.size() - 1, 'p') + "\n" + c.record;
            while (input.size() < 6 * MIB)
                input += "12,345\n";
            std::string what = "record " + std::to_string(&c - cases) + " at " + std::to_string(edge);
            ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, input, what));
            ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-c"}, input, "checking, " + what));
            ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-l"}, input, "LF record ends, " + what));
        }
    }
}

// Escaped output (-e), which the workers write longer than its input: the
// bytes to escape at and around the edges of the blocks, and in runs long
// enough that a block's output is twice its input.
TEST_F(large_files, escaped_at_block_edges)
{
    std::string input = csv();
    for (std::size_t at : places)
        input.replace(at, 3, "\\\t|");
    std::size_t run = input.find('\n', 4 * MIB) + 1;
    input.insert(run, std::string(BLOCK + 100, '\\') + "\n");
    ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-e"}, input, "escaped"));
    ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-e", "-d", "\\t", "-c"}, input, "escaped, checking"));
}

// Workers that do not wait for the parity before their block guess it from
// the block's own bytes, and the conversion converts again each block whose
// guess was wrong; a worker that is late has its block taken over. Made so
// on purpose (test builds: every worker guesses; the worker of one block
// sleeps), the output stays that of converting alone: on valid CSV, after a
// stray quote that turns the quoting of all after it, with a quoted field
// that spans whole blocks, and with blocks that start inside quotes right
// after a doubled quote.
TEST_F(large_files, guessed_and_late_blocks)
{
    std::string stray = csv();
    stray.insert(inside_a_number(stray, MIB + 100), "\"");
    std::string spanning = csv().substr(0, csv().find('\n', MIB) + 1) + "1,\"" + std::string(BLOCK * 2 + 77, 'y') +
                           "\"\n" + csv().substr(0, 2 * MIB);
    std::string doubled;
    while (doubled.size() < 6 * MIB) {
        std::size_t edge = doubled.size() + BLOCK - doubled.size() % BLOCK;
        std::string record = "7,\"say \"\"" + std::string(300, 'q') + "\"\"\"\n";
        if (doubled.size() + record.size() > edge && doubled.size() + 4 <= edge)
            doubled += std::string(edge - doubled.size() - 4, 'p') + "\n1,\"\"\"" + std::string(100, 'z') + "\"\n";
        else
            doubled += record;
    }
    const std::pair<const char *, const std::string *> inputs[] = {
        {"valid", &csv()}, {"a stray quote", &stray}, {"a field over blocks", &spanning}, {"doubled quotes at edges", &doubled}};
    const std::vector<std::string> hooks[] = {{"PLOXA_TEST_ALWAYS_GUESS=1"}, {"PLOXA_TEST_LATE_SEGMENT=3"}};
    for (const auto &[what, input] : inputs)
        for (const auto &environment : hooks) {
            std::string where = std::string(what) + ", " + environment[0];
            ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, *input, where, environment));
            ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-c", "-l"}, *input, "checking, " + where, environment));
        }
}

// Reading quotes at field starts (-x, and -a, which guesses the separator
// first), the workers convert whole records, and the conversion the records
// that cross a block's edge and any record with a stray quote, which it reads
// again: the same output as one thread, with stray quotes and text quotes
// at and around the edges, a field over whole blocks, and the test hooks.
TEST_F(large_files, field_start_quotes_through_the_workers)
{
    std::string strays = csv();
    for (std::size_t at : places) {
        std::size_t in_number = inside_a_number(strays, at);
        strays.insert(in_number, at % 2 ? "\"" : "\"x\"y");
    }
    std::string spanning = csv().substr(0, csv().find('\n', MIB) + 1) + "1,\"" + std::string(BLOCK * 2 + 77, 'y') +
                           "\"\n" + csv().substr(0, 2 * MIB);
    std::string semicolons = with_separator(strays, ';');
    // A record with a stray quote that ends just past a block's edge, whose
    // other readings run on through many records: its decision waits for
    // bytes of the block after its end, which the conversion reads itself.
    std::string waits;
    while (waits.size() < 3 * BLOCK - 8)
        waits += "12,345\n";
    waits += "7,\"ab\"c,9\n";
    while (waits.size() < 3 * BLOCK + 20000)
        waits += "12,345\n";
    waits += "\"q\",1\n";
    while (waits.size() < 6 * MIB)
        waits += "12,345\n";
    for (const auto &environment : {std::vector<std::string>{}, std::vector<std::string>{"PLOXA_TEST_LATE_SEGMENT=5"}}) {
        std::string hook = environment.empty() ? "" : ", a late worker";
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-x"}, csv(), "valid" + hook, environment));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-x"}, strays, "stray quotes" + hook, environment));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-x"}, waits, "a decision that waits" + hook, environment));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-x", "-l"}, spanning, "a field over blocks" + hook, environment));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-a"}, semicolons, "guessed semicolons" + hook, environment));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-a", "-e"}, strays, "guessed, escaped" + hook, environment));
    }
}

// A quoted field that opens at one place and runs on through the blocks after
// it to the end, where checking reports the line it opened on.
TEST_F(large_files, field_left_open_across_blocks)
{
    for (std::size_t at : {std::size_t{1000}, MIB - 1, 3 * MIB + 65535}) {
        std::string open = csv().substr(0, csv().find('\n', at) + 1) + "\"" + std::string(2 * MIB, 'y');
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({"-c"}, open, "open from " + std::to_string(at)));
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, open, "read leniently, open from " + std::to_string(at)));
    }
}

// Standard input that starts part-way into the file, as it does after a
// command that read some of it; another separator and delimiter.
TEST_F(large_files, offsets_and_other_separators)
{
    std::string semicolons = with_separator(csv(), ';');
    for (off_t offset : {off_t{0}, off_t{100}, off_t{65536}}) {
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, csv(), "offset " + std::to_string(offset), {}, offset));
        ASSERT_NO_FATAL_FAILURE(
            expect_same_runs({"-c", "-F", ";", "-d", "\\t"}, semicolons, "semicolons from " + std::to_string(offset), {}, offset));
    }
}

// Two large files with a quoted field open from the one into the other.
TEST_F(large_files, field_open_from_one_file_into_the_next)
{
    std::size_t cut = csv().find("\"", 2 * MIB) + 5;
    std::vector<std::string> args = {"-c", dir.write("a.csv", csv().substr(0, cut)), dir.write("b.csv", csv().substr(cut))};
    run_setup setup;
    ASSERT_NO_FATAL_FAILURE(expect_engines_agree(args, setup, 0));
}

// A read that fails at a place: converted are the pieces read before it.
TEST_F(large_files, failed_read_at_block_edges)
{
#ifndef READ_FAULT
    GTEST_SKIP() << "no read faults to inject in this build";
#else
    for (std::size_t at : places)
        ASSERT_NO_FATAL_FAILURE(expect_same_runs({}, csv(), "read fails at " + std::to_string(at),
                                                 {"LD_PRELOAD=" READ_FAULT, "PLOXA_READ_FAULT_AT=" + std::to_string(at)}));
#endif
}

}  // namespace
