// Operands: files and standard input read in order as one CSV stream.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "generated_records.hpp"
#include "messages.hpp"
#include "run_ploxa.hpp"

namespace {

class operands : public testing::Test {
protected:
    temp_dir dir;
    run_result run(const std::vector<std::string> &args, const std::string &input = "")
    {
        run_setup setup;
        setup.cwd = dir.path();
        setup.input = input;
        return run_ploxa(args, setup);
    }
};

TEST_F(operands, quote_state_runs_through_files_and_stdin)
{
    dir.write("a.csv", "1,\"x");
    dir.write("b.csv", "3,4\n");
    run_result r = run({"a.csv", "-", "b.csv"}, ",y\",2\n");
    EXPECT_EQ(r.out, "1|x,y|2\n3|4\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Each warning is given once in a run: the first UTF-16 input by its name,
// and a quoted field left open only where the last input leaves it.
TEST_F(operands, warnings_come_once_in_a_run)
{
    dir.write("a.csv", "1,\"x\n");
    dir.write("u1.csv", "\xFF\xFEx\"\n");
    dir.write("u2.csv", "\xFE\xFF\"\n");
    run_result r = run({"a.csv", "u1.csv", "u2.csv"});
    EXPECT_EQ(r.out, "1|x \xFF\xFEx\n\xFE\xFF ");
    EXPECT_EQ(r.err, program_name("ploxa") +
                         ": warning: u1.csv is UTF-16 (it starts with a byte-order mark), which ploxa reads as "
                         "bytes: convert it to UTF-8 first, as with iconv -f UTF-16 -t UTF-8\n" +
                         program_name("ploxa") +
                         ": warning: the input ends inside a quoted field: a stray quote may have joined records "
                         "into one; -c names the first line that is not valid CSV, and -x reads quotes only where a field "
                         "starts\n");
    EXPECT_EQ(r.status, 0);
}

// Named files are read as bytes, as standard input is: no CR LF becomes LF
// and Ctrl-Z does not end the file.
TEST_F(operands, files_are_read_byte_for_byte)
{
    dir.write("a.csv", "a\x1a,\"b\r\nc\"\r\n\x1a" "d");
    EXPECT_EQ(run({"a.csv"}).out, "a\x1a|b  c\r\n\x1a" "d");
}

TEST_F(operands, doubled_quote_split_between_inputs)
{
    dir.write("a.csv", "\"x\"");
    dir.write("b.csv", "\"y\"");
    EXPECT_EQ(run({"a.csv", "b.csv"}).out, "x\"y");
}

TEST_F(operands, same_file_twice)
{
    dir.write("a.csv", "a,b\n");
    EXPECT_EQ(run({"a.csv", "a.csv"}).out, "a|b\na|b\n");
}

TEST_F(operands, stdin_at_its_end_gives_nothing_more)
{
    run_result r = run({"-", "-"}, "a,b\n");
    EXPECT_EQ(r.out, "a|b\n");
    EXPECT_EQ(r.status, 0);
}

// Earlier output stays written; the later operand is never opened.
TEST_F(operands, missing_file_ends_the_run)
{
    dir.write("a.csv", "a,b\n");
    dir.write("c.csv", "c,d\n");
    run_result r = run({"a.csv", "missing.csv", "c.csv"});
    EXPECT_EQ(r.out, "a|b\n");
    EXPECT_EQ(r.err, "error opening missing.csv: No such file or directory");
    EXPECT_EQ(r.status, 100);
}

TEST_F(operands, directory_fails_at_first_read)
{
    dir.write("a.csv", "a,b\n");
    std::filesystem::create_directory(dir.path() + "/sub");
    run_result r = run({"a.csv", "sub", "a.csv"});
    EXPECT_EQ(r.out, "a|b\n");
    // Windows cannot open a directory as a file at all: the C runtime
    // refuses it at open, as access denied.
    EXPECT_EQ(r.err, testing_windows_build() ? "error opening sub: Permission denied"
                                             : "error reading sub: Is a directory");
    EXPECT_EQ(r.status, 100);
}

TEST_F(operands, stdin_that_cannot_be_read)
{
    std::filesystem::create_directory(dir.path() + "/sub");
    for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        run_setup setup;
        setup.stdin_path = dir.path() + "/sub";
        run_result r = run_ploxa(args, setup);
        EXPECT_EQ(r.out, "");
        // No Windows shell makes a directory standard input; wine hands the
        // Linux one on, and its reads fail as an invalid argument.
        EXPECT_EQ(r.err, testing_windows_build() ? "error reading stdin: Invalid argument"
                                                 : "error reading stdin: Is a directory");
        EXPECT_EQ(r.status, 100);
    }
}

// The name reaches the file system unchanged: on Windows, from UTF-8 back to
// the UTF-16 it was given in.
TEST_F(operands, utf8_names_open)
{
    const std::string name = "d\u00e9j\u00e0 \u20ac\U0001f600.csv";
    dir.write(name, "a,b\n");
    EXPECT_EQ(run({name}).out, "a|b\n");
    run_result r = run({"n\u00e9ant.csv"});
    EXPECT_EQ(r.err, "error opening n\u00e9ant.csv: No such file or directory");
}

// The C runtime could expand wildcards in the arguments; ploxa leaves that to
// the shell. Windows then refuses the name: `*` cannot be in a file name there.
TEST_F(operands, wildcard_is_not_expanded)
{
    dir.write("a.csv", "a\n");
    run_result r = run({"*.csv"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, testing_windows_build() ? "error opening *.csv: Invalid argument"
                                             : "error opening *.csv: No such file or directory");
}

TEST_F(operands, name_is_used_as_given)
{
    dir.write("%s%n.csv", "a\n");
    EXPECT_EQ(run({"./%s%n.csv"}).out, "a\n");
    run_result r = run({"%d %s"});
    EXPECT_EQ(r.err, "error opening %d %s: No such file or directory");
}

// With -c a report names the operand and the line in it; a quoted field
// never closed is named where it opened, in whichever input that was.
TEST_F(operands, strict_checking_names_the_input_and_line)
{
    dir.write("good.csv", "a,\"b\nc\"\n");
    dir.write("stray.csv", "x\ny,6'2\"\n");
    dir.write("opens.csv", "1,2\n3,\"four\nfive");
    dir.write("inside.csv", "six\nseven");
    dir.write("closes.csv", "\",8\n");
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::string err;
    } cases[] = {
        {{"-c", "good.csv", "stray.csv"}, "", "stray.csv:2: quote inside an unquoted field"},
        {{"-c", "good.csv", "opens.csv"}, "", "opens.csv:2: quoted field never closed"},
        {{"-c", "opens.csv", "inside.csv", "inside.csv"}, "", "opens.csv:2: quoted field never closed"},
        {{"-c", "good.csv", "-", "inside.csv"}, "z\n\n\"q\n", "stdin:3: quoted field never closed"},
        {{"-c", "opens.csv", "-", "closes.csv"}, "more\n", ""},
        // The first quote of good.csv closes the field the inputs before
        // opened, and b follows it.
        {{"-c", "opens.csv", "inside.csv", "good.csv"}, "", "good.csv:1: text after the closing quote of a field"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args, c.input);
        EXPECT_EQ(r.err, c.err.empty() ? "" : program_name("ploxa") + ": " + c.err + "\n");
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 100) << c.err;
    }
}

// A UTF-8 byte-order mark where a later input starts leaves a field still to
// start only where one would start there anyway: after an input that ended
// at a record's end, the mark's quote opens a field; after one that ended
// within a field, the mark is text of that field, and its quote stray.
TEST_F(operands, byte_order_mark_of_a_later_input_counts_only_at_a_field_start)
{
    dir.write("record.csv", "a\n");
    dir.write("field.csv", "a");
    dir.write("marked.csv", "\xEF\xBB\xBF\"b\"\n");
    run_result r = run({"-c", "record.csv", "marked.csv"});
    EXPECT_EQ(r.out, "a\n\xEF\xBB\xBF" "b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    r = run({"-c", "field.csv", "marked.csv"});
    EXPECT_EQ(r.err, program_name("ploxa") + ": marked.csv:1: quote inside an unquoted field\n");
    EXPECT_EQ(r.status, 100);
    r = run({"-x", "field.csv", "marked.csv"});
    EXPECT_EQ(r.out, "a\xEF\xBB\xBF\"b\"\n");
    EXPECT_EQ(r.status, 0);
}

// The delimiter's refusal names its place: the input, and its line counted
// as -c counts lines (every line feed, quoted ones too), whether the input
// is a file, read again up to it, or a pipe, counted as it passed; deep in a
// large file too, which the workers convert.
TEST_F(operands, delimiter_refusal_names_the_input_and_line)
{
    dir.write("good.csv", "a,b\n");
    dir.write("bad.csv", "x,\"quoted\nline\"\ny,z\nsort | uniq\n");
    run_result r = run({"good.csv", "bad.csv"});
    EXPECT_EQ(r.out, "a|b\n");
    EXPECT_EQ(r.err, as_named(delimiter_refused("bad.csv", 4)));
    EXPECT_EQ(r.status, 100);

    run_setup setup;
    setup.stdin_pieces = {"1,2\n\"3\n", "4\"\n5|6\n"};
    r = run_ploxa({}, setup);
    EXPECT_EQ(r.err, as_named(delimiter_refused("stdin", 4)));

    std::string big;
    unsigned lines = 0;
    while (big.size() < 20u * 1024 * 1024) {
        big += "12345,\"text, and\nmore\",67\n";
        lines += 2;
    }
    std::string path = dir.write("big.csv", big + "8|9\n");
    r = run({path});
    EXPECT_EQ(r.err, as_named(delimiter_refused(path, lines + 1)));
    EXPECT_EQ(r.status, 100);
}

// A compressed input among others: what came before it stays written, and
// nothing of it is converted, also where its magic arrives in pieces.
TEST_F(operands, compressed_input_after_another)
{
    dir.write("a.csv", "1,2\n");
    dir.write("b.csv.gz", "\x1f\x8b\x08\x00junk|\n");
    run_result r = run({"a.csv", "b.csv.gz", "a.csv"});
    EXPECT_EQ(r.out, "1|2\n");
    EXPECT_EQ(r.err, program_name("ploxa") + ": b.csv.gz is compressed with gzip, which ploxa does not read: "
                                             "decompress it into ploxa, as with zcat b.csv.gz | ploxa\n");
    EXPECT_EQ(r.status, 100);

    // The command to copy quotes a name that a shell would split.
    dir.write("my data's.gz", "\x1f\x8b\x08\x00");
    r = run({"my data's.gz"});
    EXPECT_EQ(r.err, program_name("ploxa") + ": my data's.gz is compressed with gzip, which ploxa does not read: "
                                             "decompress it into ploxa, as with zcat 'my data'\\''s.gz' | ploxa\n");

    // A name too long for the command is cut there, and says so; the
    // message names it whole first.
    std::string deep = std::string(200, 'd') + "/" + std::string(200, 'e');
    std::filesystem::create_directories(dir.path() + "/" + deep);
    const std::string base = deep + "/" + std::string(150, 'f');
    for (const std::string &name : {base + ".gz", base + "'s.gz"}) {
        dir.write(name, "\x1f\x8b\x08\x00");
        r = run({name});
        const std::string whole = program_name("ploxa") + ": " + name + " is compressed with gzip";
        EXPECT_EQ(r.err.substr(0, whole.size()), whole);
        std::string command = r.err.substr(r.err.find("as with zcat ") + 13);
        EXPECT_LE(command.size(), 511u + std::string(" | ploxa\n").size());
        EXPECT_EQ(command.substr(command.size() - 12), "... | ploxa\n") << command;
        bool quoted = name.find('\'') != std::string::npos;
        EXPECT_EQ(command.substr(0, 10), quoted ? "'" + deep.substr(0, 9) : deep.substr(0, 10));
    }

    run_setup setup;
    setup.stdin_pieces = {"\x1f", "\x8b", "\x08rest,of|it"};
    r = run_ploxa({"-u"}, setup);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 100);
}

// One header over many inputs (-H): a later input's first record that is
// the first input's, byte for byte after a byte-order mark and before its
// record end, goes with its record end and its mark; one that differs stays,
// with a warning naming the input, and so does one that does not start a
// record.
TEST_F(operands, one_header_over_many_inputs)
{
    dir.write("a.csv", "id,name\n1,a\n");
    dir.write("crlf.csv", "id,name\r\n2,b\r\n");
    dir.write("marked.csv", "\xEF\xBB\xBFid,name\n3,c\n");
    dir.write("other.csv", "id,nom\n4,d\n");
    dir.write("longer.csv", "id,names\n5,e\n");
    dir.write("only.csv", "id,name");
    dir.write("short.csv", "id,na");
    dir.write("empty.csv", "");
    dir.write("quoted.csv", "\"id\nx\",name\n6,f\n");
    dir.write("quoted2.csv", "\"id\nx\",name\n7,g\n");
    dir.write("blank.csv", "\n1,a\n");
    dir.write("unended.csv", "id,name\n8,h");
    dir.write("bad.csv", "id,name\n9,\"i\"x\n");
    dir.write("huge.csv", std::string(70000, 'h') + ",x\n1\n");
    const std::string huge_out = std::string(70000, 'h') + "|x\n1\n";
    auto kept = [](const std::string &name) {
        return "-H keeps the first record of " + name + ", which differs from the first input's\n";
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
        std::string warnings;
        int status = 0;
    } cases[] = {
        {{"-H", "a.csv", "a.csv", "crlf.csv"}, "id|name\n1|a\n1|a\n2|b\r\n", ""},
        {{"-H", "-l", "a.csv", "crlf.csv", "marked.csv"}, "id|name\n1|a\n2|b\n3|c\n", ""},
        {{"-H", "a.csv", "marked.csv"}, "id|name\n1|a\n3|c\n", ""},
        {{"-H", "marked.csv", "a.csv"}, "\xEF\xBB\xBFid|name\n3|c\n1|a\n", ""},
        {{"-H", "a.csv", "other.csv", "longer.csv"}, "id|name\n1|a\nid|nom\n4|d\nid|names\n5|e\n",
         kept("other.csv") + kept("longer.csv")},
        {{"-H", "a.csv", "only.csv", "short.csv"}, "id|name\n1|a\nid|na", kept("short.csv")},
        {{"-H", "a.csv", "empty.csv", "a.csv"}, "id|name\n1|a\n1|a\n", ""},
        // An empty input has no first record: the next input's is the header.
        {{"-H", "empty.csv", "a.csv", "a.csv"}, "id|name\n1|a\n1|a\n", ""},
        // A quoted line break is no record end.
        {{"-H", "quoted.csv", "quoted2.csv"}, "id x|name\n6|f\n7|g\n", ""},
        {{"-H", "blank.csv", "blank.csv"}, "\n1|a\n1|a\n", ""},
        {{"-H", "unended.csv", "a.csv"}, "id|name\n8|hid|name\n1|a\n",
         "-H keeps the first record of a.csv, since the input before it ends inside a record\n"},
        // Checking counts the dropped header's line.
        {{"-H", "-c", "a.csv", "bad.csv"}, "id|name\n1|a\n", "bad.csv:2: text after the closing quote of a field\n", 100},
        {{"-H", "-x", "a.csv", "a.csv"}, "id|name\n1|a\n1|a\n", ""},
        // A first record too long to compare: later inputs keep theirs, with one warning.
        {{"-H", "huge.csv", "huge.csv", "huge.csv"}, huge_out + huge_out + huge_out,
         "-H compares first records of up to 64 KiB, and the first input's is longer: huge.csv keeps its own\n"},
    };
    for (const auto &c : cases) {
        run_result r = run(c.args);
        std::string what = c.args[1] + " " + c.args[2];
        EXPECT_EQ(r.out, c.out) << what;
        std::string err;
        for (std::size_t at = 0, end; at < c.warnings.size(); at = end + 1) {
            end = c.warnings.find('\n', at);
            bool warning = c.warnings.compare(at, 3, "-H ") == 0;   // else a report of -c
            err += program_name("ploxa") + (warning ? ": warning: " : ": ") + c.warnings.substr(at, end + 1 - at);
        }
        EXPECT_EQ(r.err, err) << what;
        EXPECT_EQ(r.status, c.status) << what;
    }
}

// The header compared as its bytes arrive: in pieces through a pipe, long
// enough to span blocks, and in a large file that the workers convert, by
// every engine.
TEST_F(operands, one_header_arriving_in_pieces)
{
    std::string header = "h" + std::string(9000, 'x') + ",\"q\nr\"";
    dir.write("first.csv", header + "\r\n1,2\r\n");
    run_setup setup;
    setup.cwd = dir.path();
    setup.stdin_pieces = {header.substr(0, 100), header.substr(100, 5000), header.substr(5100) + "\r", "\n3,4\n"};
    run_result r = run_ploxa({"-H", "first.csv", "-"}, setup);
    std::string converted_header = "h" + std::string(9000, 'x') + "|q r";
    EXPECT_EQ(r.out, converted_header + "\r\n1|2\r\n3|4\n");
    EXPECT_EQ(r.err, "");
    setup.stdin_pieces = {header.substr(0, 100), header.substr(100) + "!\n"};
    r = run_ploxa({"-H", "first.csv", "-"}, setup);
    EXPECT_EQ(r.out, converted_header + "\r\n1|2\r\n" + converted_header + "!\n");

    std::string big = simple_records(300000);
    std::string path = dir.write("big.csv", header + "\n" + big);
    run_setup plain;
    plain.input = big;
    std::string want = run_ploxa({}, plain).out;
    for (const auto &engine : engine_binaries()) {
        run_setup each;
        each.binary = engine;
        r = run_ploxa({"-H", dir.path() + "/first.csv", path}, each);
        ASSERT_TRUE(r.out == converted_header + "\r\n1|2\r\n" + want) << engine;
        EXPECT_EQ(r.err, "") << engine;
    }
}

// A report deep in a large input counts every line feed, through every
// path of the conversion and every read. What is written before it is what
// the delimiter at that place would leave.
TEST_F(operands, strict_checking_deep_in_a_large_file)
{
    const std::size_t records = 150000;   // two lines each
    std::string csv = simple_records(records);
    std::size_t at = csv.find("\n120000,");
    ASSERT_NE(at, std::string::npos);
    const struct {
        std::string insert;
        std::size_t offset;   // from the start of record 120000
        const char *what;
    } faults[] = {
        {"\"", 3, "quote inside an unquoted field"},
        {"x", 23, "text after the closing quote of a field"},
    };
    for (const auto &f : faults) {
        std::string bad = csv;
        bad.insert(at + 1 + f.offset, f.insert);
        dir.write("big.csv", bad);
        run_result r = run({"-c", "big.csv"});
        EXPECT_EQ(r.err, program_name("ploxa") + ": big.csv:240001: " + f.what + "\n");
        EXPECT_EQ(r.status, 100);
        std::string delimited = bad;
        delimited[at + 1 + f.offset] = '|';
        dir.write("delimited.csv", delimited);
        EXPECT_TRUE(r.out == run({"delimited.csv"}).out) << f.what;
    }
    // Without a quote after it, nothing closes the field.
    std::string rest;
    while (rest.size() < 1000000)
        rest += "plain,text\r\n";
    dir.write("open.csv", csv + "1,\"never closed\n" + rest);
    run_result r = run({"-c", "open.csv"});
    EXPECT_EQ(r.err, program_name("ploxa") + ": open.csv:300001: quoted field never closed\n");
    dir.write("delimited.csv", csv + "1,\"never closed\n" + rest + "|");
    EXPECT_TRUE(r.out == run({"delimited.csv"}).out);
}

}  // namespace
