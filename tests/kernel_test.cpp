// Every kernel this CPU runs, and those built against an emulation of their
// instructions, against classify_byte byte by byte: the same output, the
// same scanner state after each call, and the same stopping point before a
// chunk that holds the delimiter.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "emulated_kernels.hpp"
#include "reference.hpp"

// Engines print by name in test names.
void PrintTo(const engine *e, std::ostream *os) { *os << e->name; }

namespace {

struct run_settings {
    const char *name;
    unsigned char delim;
    const char *cr;
    const char *lf;
    bool strict = false;
    unsigned char sep = ',';
    bool lf_ends = false;
    bool escapes = false;
};

// The separators beyond the comma share their low four bits with LF (':'),
// CR ('-'), or nothing that matters, or have the top bit set.
const run_settings setting_cases[] = {
    {"defaults", '|', nullptr, nullptr},
    {"replaced_by_bytes", ';', "R", "N"},
    {"cr_deleted", '\t', "", nullptr},
    {"both_deleted", '\0', "", ""},
    {"comma_delimiter", ',', nullptr, "x"},
    {"quote_delimiter", '"', nullptr, nullptr},
    {"lf_delimiter", '\n', "", nullptr},
    {"high_delimiter", 0xFF, "\xFE", nullptr},
    {"strict", '|', nullptr, nullptr, true},
    {"strict_breaks_deleted", ';', "", "", true},
    {"strict_comma_delimiter", ',', nullptr, "x", true},
    {"strict_lf_delimiter", '\n', "R", nullptr, true},
    {"semicolon_separator", '|', nullptr, nullptr, false, ';'},
    {"colon_separator", '|', "", "N", false, ':'},
    {"hyphen_separator", ',', "R", "", false, '-'},
    {"high_separator", '|', nullptr, nullptr, false, 0xFE},
    {"strict_colon_separator", '|', nullptr, nullptr, true, ':'},
    {"strict_hyphen_separator", ';', "", "", true, '-'},
    {"lf_record_ends", '|', nullptr, nullptr, false, ',', true},
    {"lf_record_ends_breaks_replaced", ';', "R", "", false, ':', true},
    {"lf_record_ends_breaks_deleted", '\t', "", "", false, ',', true},
    {"strict_lf_record_ends", '|', nullptr, "N", true, ',', true},
    // Escaping: the delimiter, a separator that is the delimiter or a TAB,
    // and replacements that are escaped, plain or nothing.
    {"escaped", '|', nullptr, nullptr, false, ',', true, true},
    {"escaped_tab_delimiter", '\t', nullptr, nullptr, false, ',', true, true},
    {"escaped_separator_is_delimiter", '|', nullptr, nullptr, false, '|', true, true},
    {"escaped_tab_separator", ';', "\\", "\t", false, '\t', true, true},
    {"escaped_tab_separator_and_delimiter", '\t', "R", "", false, '\t', true, true},
    {"escaped_backslash_separator", '|', "", "|", false, '\\', true, true},
    {"escaped_high_delimiter", 0xFE, "\r", "N", false, ',', true, true},
    {"strict_escaped", '|', nullptr, nullptr, true, ',', true, true},
    {"strict_escaped_separator_is_delimiter", ';', "", nullptr, true, ';', true, true},
};

void PrintTo(const run_settings &s, std::ostream *os) { *os << s.name; }

dialect dialect_of(const run_settings &s)
{
    dialect d;
    d.out_delim = s.delim;
    d.cr_repl = s.cr;
    d.lf_repl = s.lf;
    d.strict = s.strict;
    d.in_sep = s.sep;
    d.lf_record_ends = s.lf_ends;
    d.escapes = s.escapes;
    d.settle();
    return d;
}

// The bytes escaping writes after a backslash, where it does.
std::string escaped_bytes(const run_settings &s)
{
    return s.escapes ? "\\\t" : "";
}

// Outside quotes where a field starts and within one, inside quotes (opened
// on an earlier line), right after a quote inside them, and right after a CR
// outside them (which matters to LF record ends).
scanner start_state(unsigned which)
{
    scanner s;
    s.in_quotes = which == 2 || which == 3;
    s.quote_pending = which == 3;
    s.field_start = which == 0 || which == 4;
    s.cr_before = which == 4;
    s.line_feeds = 7;
    s.opened_at = which == 2 || which == 3 ? 5 : 0;
    return s;
}
constexpr unsigned START_STATES = 5;

const std::vector<const engine *> &kernels()
{
    static const std::vector<const engine *> all = [] {
        std::vector<const engine *> k = kernels_here();
        for (const engine *e : emulated_kernels())
            k.push_back(e);
        return k;
    }();
    return all;
}

class kernels_agree : public testing::TestWithParam<run_settings> {
protected:
    void SetUp() override
    {
        if (kernels().empty())
            GTEST_SKIP() << "no vector kernel on this CPU";
    }
    void check(const std::string &in, unsigned start)
    {
        auto bytes = reinterpret_cast<const unsigned char *>(in.data());
        std::string why = compare_with_reference(kernels(), dialect_of(GetParam()), bytes, in.size(), start_state(start));
        ASSERT_EQ(why, "") << "from state " << start;
    }
};

// Every string of up to four bytes that matter (three, of the eight that
// escaping adds to, which would take eight times as long), at every offset
// of a two-chunk window.
TEST_P(kernels_agree, every_short_string_at_every_offset)
{
    std::string alphabet;
    for (char c : std::string("a\"\r\n") + static_cast<char>(GetParam().sep) + static_cast<char>(GetParam().delim) +
                      escaped_bytes(GetParam()))
        if (alphabet.find(c) == std::string::npos)
            alphabet += c;
    const std::size_t longest = alphabet.size() > 6 ? 3 : 4;
    std::vector<std::string> strings = {""};
    for (std::size_t len = 1, first = 0; len <= longest; len++) {
        std::size_t last = strings.size();
        for (std::size_t i = first; i < last; i++)
            for (char c : alphabet)
                strings.push_back(strings[i] + c);
        first = last;
    }
    for (const auto &s : strings)
        for (std::size_t offset = 0; offset + s.size() <= 2 * CHUNK; offset++) {
            std::string in(2 * CHUNK, 'a');
            in.replace(offset, s.size(), s);
            for (unsigned start = 0; start < START_STATES; start++)
                check(in, start);
        }
}

// Seeded random input, dense in the bytes that matter, a few blocks long.
TEST_P(kernels_agree, random_input)
{
    const std::string alphabet = std::string("aaaab,,\"\"\"\r\n\0\x80\xff ", 16) + escaped_bytes(GetParam()) +
                                 std::string(2, static_cast<char>(GetParam().sep)) +
                                 static_cast<char>(GetParam().delim);
    for (unsigned trial = 0; trial < 400; trial++) {
        std::mt19937 rng(1234 + trial);
        std::size_t chunks = 1 + rng() % 80;
        std::string in(chunks * CHUNK, 'a');
        // Mostly without the delimiter, so that whole runs are compared.
        std::size_t letters = trial % 4 == 0 ? alphabet.size() : alphabet.size() - 1;
        for (auto &c : in)
            c = alphabet[rng() % letters];
        check(in, trial % START_STATES);
    }
}

// Long quoted text with few quotes, so that chunks with and without quotes,
// inside and outside quotes, follow one another in every order. The sparser
// text has quoted fields many chunks long, whose runs of quote-free chunks
// take a path of their own.
TEST_P(kernels_agree, sparse_quotes)
{
    for (unsigned quote_one_in : {100u, 1000u}) {
        for (unsigned trial = 0; trial < 200; trial++) {
            std::mt19937 rng(99 + trial);
            std::string in(CHUNK * (1 + rng() % 60), 'a');
            for (auto &c : in) {
                auto r = rng() % 200;
                c = rng() % quote_one_in == 0 ? '"' : r < 4 ? '\n' : r < 6 ? '\r' : r < 12 ? static_cast<char>(GetParam().sep) : 'a';
                if (GetParam().escapes && r == 199)
                    c = rng() % 2 ? '\\' : '\t';
            }
            check(in, trial % START_STATES);
        }
    }
}

// Runs of chunks without a quote, long enough for the paths that take such
// chunks a batch at a time, full of separators and line breaks, and then a
// quote at either end of a chunk: outside quotes each separator in the run
// must become the delimiter, inside them each stays, whatever path took it.
TEST_P(kernels_agree, quote_free_runs_then_a_quote)
{
    const unsigned char delim = GetParam().delim;
    for (std::size_t run = 1; run <= 9; run++)
        for (std::size_t at : {std::size_t{0}, std::size_t{1}, CHUNK - 2, CHUNK - 1}) {
            std::string in((run + 2) * CHUNK, 'a');
            for (std::size_t i = 0; i < run * CHUNK; i++) {
                char c = i % 5 == 0 ? static_cast<char>(GetParam().sep) : i % 37 == 0 ? '\n' : i % 41 == 0 ? '\r' : 'a';
                if (GetParam().escapes && i % 301 == 0)
                    c = i % 2 ? '\\' : '\t';
                in[i] = static_cast<unsigned char>(c) == delim && !GetParam().escapes ? 'a' : c;
            }
            in[run * CHUNK + at] = '"';
            for (unsigned start = 0; start < START_STATES; start++)
                check(in, start);
        }
}

// The delimiter in each chunk of a long input in turn, at either end of the
// chunk: a kernel that tests several chunks at once must still convert the
// ones before it.
TEST_P(kernels_agree, delimiter_in_each_chunk)
{
    const unsigned char delim = GetParam().delim;
    std::mt19937 rng(7);
    std::string text(12 * CHUNK, 'a');
    for (auto &c : text) {
        auto r = rng() % 40;
        c = r == 0 ? '"' : r < 3 ? static_cast<char>(GetParam().sep) : r == 3 ? '\n' : r == 4 ? '\r' : 'a';
        if (static_cast<unsigned char>(c) == delim)
            c = 'a';
    }
    for (std::size_t at = 0; at < text.size(); at += CHUNK)
        for (std::size_t within : {std::size_t{0}, CHUNK - 1}) {
            std::string in = text;
            in[at + within] = static_cast<char>(delim);
            for (unsigned start = 0; start < START_STATES; start++)
                check(in, start);
        }
}

INSTANTIATE_TEST_SUITE_P(settings, kernels_agree, testing::ValuesIn(setting_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Reading quotes at field starts (-x), the kernels stop before each chunk
// that checking would refuse and the byte path reads it the -x way; the
// kernel then goes on. Stray quotes here and there, in a long input: the
// conversion with each kernel must give what the byte path alone gives, and
// the kernel must still have converted nearly all of it, so that a stop that
// is not followed by the kernel going on shows up as a failure, not as mere
// slowness.
TEST(spans, stray_quotes_read_at_field_starts_with_every_kernel)
{
    if (kernels().empty())
        GTEST_SKIP() << "no vector kernel on this CPU";
    const std::string fields[] = {"12", "5'11\"", "\"a,b\"", "x\"y", "\"q\"\"r\"", "\"ab\"c", "", "\"l1\nl2\""};
    for (unsigned char sep : {static_cast<unsigned char>(','), static_cast<unsigned char>(';')}) {
        for (unsigned trial = 0; trial < 20; trial++) {
            std::mt19937 rng(4321 + trial);
            std::string in;
            while (in.size() < 200000) {
                for (unsigned f = 0; f < 6; f++) {
                    // Mostly plain fields; now and then one the kernels leave.
                    std::string field = rng() % 50 == 0 ? fields[rng() % 8] : "val" + std::to_string(rng() % 1000);
                    for (auto &c : field)
                        if (c == ',')
                            c = static_cast<char>(sep);
                    in += field;
                    in += f < 5 ? static_cast<char>(sep) : '\n';
                }
            }
            dialect d;
            d.in_sep = sep;
            d.quotes_at_field_start = true;
            d.settle();
            auto bytes = reinterpret_cast<const unsigned char *>(in.data());
            span_result want = convert_span_to_string(d, nullptr, bytes, in.size(), scanner{});
            for (const engine *k : kernels()) {
                span_result got = convert_span_to_string(d, k->kernel, bytes, in.size(), scanner{});
                ASSERT_EQ(got.out, want.out) << k->name << " trial " << trial;
                ASSERT_FALSE(got.end.stop) << k->name;
                EXPECT_GT(got.kernel_bytes, in.size() * 9 / 10) << k->name << " trial " << trial;
            }
        }
    }
}

// Each engine's counter against std::count, over lengths either side of its
// vector widths and of its counters' overflow, from every offset in a chunk.
TEST(kernel_counters, count_as_std_count_does)
{
    if (kernels().empty())
        GTEST_SKIP() << "no vector kernel on this CPU";
    std::mt19937 rng(5);
    std::string text(70000, 'a');
    for (auto &c : text)
        c = "\n\"a,"[rng() % 4];
    auto bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (const engine *k : kernels())
        for (std::size_t n : {0u, 1u, 15u, 16u, 31u, 32u, 33u, 63u, 64u, 65u, 255u * 32u + 7u, 255u * 64u + 64u, 65536u})
            for (std::size_t from = 0; from < CHUNK; from += 7)
                for (unsigned char b : {static_cast<unsigned char>('\n'), static_cast<unsigned char>('"')})
                    ASSERT_EQ(k->count(bytes + from, bytes + from + n, b),
                              static_cast<std::uint64_t>(std::count(bytes + from, bytes + from + n, b)))
                        << k->name << " over " << n << " bytes from " << from;
}

// Every kernel of this build, each a test of its own: one this CPU cannot
// run is reported as skipped, naming what the CPU lacks, so that a run
// elsewhere says what it left untested.
std::vector<const engine *> every_kernel()
{
    std::vector<const engine *> all;
    for (const engine &e : all_engines())
        if (e.kernel)
            all.push_back(&e);
    return all;
}

class kernel_on_this_cpu : public testing::TestWithParam<const engine *> {};

TEST_P(kernel_on_this_cpu, is_compared)
{
    if (!runs_here(*GetParam()))
        GTEST_SKIP() << GetParam()->name << " kernel not tested: this CPU lacks " << GetParam()->needs->text;
}

INSTANTIATE_TEST_SUITE_P(kernels, kernel_on_this_cpu, testing::ValuesIn(every_kernel()),
                         [](const auto &i) { return std::string(i.param->name); });
// A build for a CPU family without kernels has none to name.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(kernel_on_this_cpu);

}  // namespace
