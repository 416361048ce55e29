// Whole-binary behaviour: stdout bytes, stderr bytes and exit status.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "messages.hpp"
#include "run_ploxa.hpp"

using namespace std::string_literals;

namespace {

const std::string USAGE = "usage: ploxa [-Vh] [-d delimiter] [-r repl] [-n repl] [file ...]\n";
const std::string BAD_DELIM = "error: delimiter should be one-byte only or one of: \\t, \\n, \\0: No error";
const std::string BAD_SEP = "ploxa: -F takes one byte, \\t or \\0, other than a quote, CR or LF\n";
const std::string SEP_IS_DELIM = "ploxa: the input separator (-F) is also the output delimiter, so every separator "
                                 "would be refused: choose another delimiter with -d\n";
const std::string SEP_IN_MARK = "ploxa: -F cannot be a byte of the UTF-8 byte-order mark (EF, BB or BF), which would "
                                "split the mark where an input starts\n";
const std::string LEFT_OPEN = "ploxa: warning: the input ends inside a quoted field: a stray quote may have joined "
                              "records into one; -c names the first line that is not valid CSV, and -x reads "
                              "quotes only where a field starts\n";
const std::string LEFT_OPEN_X = "ploxa: warning: the input ends inside a quoted field: a field that opens with a "
                                "quote and never closes has joined the records after it into one; -c names the "
                                "first line that is not valid CSV\n";
const std::string UTF16 = "ploxa: warning: stdin is UTF-16 (it starts with a byte-order mark), which ploxa reads "
                          "as bytes: convert it to UTF-8 first, as with iconv -f UTF-16 -t UTF-8\n";
const std::string UTF16_FAULT = "ploxa: stdin:1: UTF-16 text (it starts with a byte-order mark): convert it to "
                                "UTF-8 first, as with iconv -f UTF-16 -t UTF-8\n";

struct cli_case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    std::string out;
    std::string err;
    int status;
};

void PrintTo(const cli_case &c, std::ostream *os) { *os << c.name; }

// The cases start ploxa as "ploxa"; its messages name it as the system gave
// it, at the start of each line.
std::string with_program_name(const std::string &err)
{
    return as_named(err);
}

// Windows arguments are UTF-16, which a lone byte above 0x7F is not: such a
// case cannot be given there (arguments.high_byte_delimiter shows what
// comes instead).
bool passes_on_this_command_line(const cli_case &c)
{
    if (!testing_windows_build())
        return true;
    for (const std::string &a : c.args)
        for (char b : a)
            if (static_cast<unsigned char>(b) > 0x7F)
                return false;
    return true;
}
const char *const CANNOT_PASS = "Windows arguments are UTF-16: a lone byte above 0x7F cannot be given";

class cli : public testing::TestWithParam<cli_case> {};

TEST_P(cli, matches)
{
    const cli_case &c = GetParam();
    if (!passes_on_this_command_line(c))
        GTEST_SKIP() << CANNOT_PASS;
    run_setup setup;
    setup.input = c.input;
    run_result r = run_ploxa(c.args, setup);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, with_program_name(c.err));
    EXPECT_EQ(r.status, c.status);
}

const cli_case conversion_cases[] = {
    {"comma_becomes_delimiter", {}, "a,b,c\n", "a|b|c\n", "", 0},
    {"quoted_comma_is_kept", {}, "\"x,y\",z", "x,y|z", "", 0},
    {"doubled_quote_is_one_quote", {}, "\"say \"\"hi\"\"\"", "say \"hi\"", "", 0},
    {"empty_quoted_field", {}, "a,\"\",b", "a||b", "", 0},
    {"lone_empty_quotes_give_nothing", {}, "\"\"", "", "", 0},
    {"quoted_cr_and_lf_become_spaces", {}, "\"l1\r\nl2\",x\n", "l1  l2|x\n", "", 0},
    {"replacements_for_cr_and_lf", {"-r", "", "-n", " / "}, "\"l1\r\nl2\",x\n", "l1 / l2|x\n", "", 0},
    {"line_breaks_outside_quotes_pass", {}, "a,b\r\nc\rd\n", "a|b\r\nc\rd\n", "", 0},
    {"quote_closes_then_plain_text", {}, "\"ab\"cd", "abcd", "", 0},
    {"quote_opens_mid_field", {}, "ab\"c,d\"e", "abc,de", "", 0},
    {"nul_high_bytes_and_ctrl_z_pass", {}, "\0\xff,\x80\x1a\r\n\x1a"s, "\0\xff|\x80\x1a\r\n\x1a"s, "", 0},
    {"empty_input", {}, "", "", "", 0},
    {"unclosed_quote_is_abandoned", {}, "a,\"b,c\n", "a|b,c ", LEFT_OPEN, 0},
    {"quote_pending_at_end", {}, "\"a\"", "a", "", 0},
    {"replacement_may_hold_delimiter", {"-r", "|"}, "\"a\rb\"", "a|b", "", 0},
    // The 'a' is still in the output buffer when the run ends, so nothing reaches stdout.
    {"delimiter_in_input_is_fatal", {}, "a|b\n", "", delimiter_refused("stdin", 1), 100},
    {"delimiter_inside_quotes_is_fatal", {}, "\"a|b\"", "", delimiter_refused("stdin", 1), 100},
    {"tab_delimiter", {"-d", "\\t"}, "a,b", "a\tb", "", 0},
    {"tab_in_input_with_tab_delimiter", {"-d", "\\t"}, "a\tb", "", delimiter_refused("stdin", 1, "'\\t'"), 100},
    {"lf_delimiter_refuses_quoted_lf", {"-d", "\\n"}, "a,\"b\nc\"", "", delimiter_refused("stdin", 1, "'\\n'", false), 100},
    {"nul_delimiter", {"-d", "\\0"}, "a,b\n", "a\0b\n"s, "", 0},
    {"nul_in_input_with_nul_delimiter", {"-d", "\\0"}, "a\0b"s, "", delimiter_refused("stdin", 1, "'\\0'", false), 100},
    {"comma_delimiter_refuses_first_comma", {"-d", ","}, "ab,c", "", delimiter_refused("stdin", 1, "','"), 100},
    {"quote_delimiter_refuses_first_quote", {"-d", "\""}, "a,\"b\"", "", delimiter_refused("stdin", 1, "'\"'", false), 100},
};
INSTANTIATE_TEST_SUITE_P(conversion, cli, testing::ValuesIn(conversion_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// With -c, malformed CSV is refused with its place, in the form compilers
// use: program, input, line.
const cli_case strict_cases[] = {
    {"strict_valid_csv_converts_as_without", {"-c"}, "a,\"b,c\",\"d\"\"e\"\r\n\"\",f\n\"g\"\r\"h\"",
     "a|b,c|d\"e\r\n|f\ng\rh", "", 0},
    {"strict_quote_inside_unquoted_field", {"-c"}, "id,h\n1,6'2\",x\n", "",
     "ploxa: stdin:2: quote inside an unquoted field\n", 100},
    {"strict_doubled_quote_inside_unquoted_field", {"-c"}, "a\"\"b\n", "",
     "ploxa: stdin:1: quote inside an unquoted field\n", 100},
    {"strict_text_after_closing_quote", {"-c"}, "x\n\n\"ab\"cd\n", "",
     "ploxa: stdin:3: text after the closing quote of a field\n", 100},
    {"strict_space_after_closing_quote", {"-c"}, "a,\"b\" ,c\n", "",
     "ploxa: stdin:1: text after the closing quote of a field\n", 100},
    // Reported where the field opened; the line breaks inside it count.
    {"strict_field_never_closed", {"-c"}, "a,b\nc,\"d\ne\nf", "", "ploxa: stdin:2: quoted field never closed\n", 100},
    {"strict_doubled_quote_leaves_field_open", {"-c"}, "\"a\"\"", "", "ploxa: stdin:1: quoted field never closed\n", 100},
    {"strict_delimiter_gives_its_place", {"-c"}, "a\nb\nc|d\n", "",
     "ploxa: stdin:3: found output delimiter in input data\n", 100},
    {"strict_delimiter_inside_quotes", {"-c", "-d", ";"}, "\"a\nb;c\"", "",
     "ploxa: stdin:2: found output delimiter in input data\n", 100},
    {"strict_with_bytes_dropped", {"-c", "-r", "", "-n", ""}, "\"a\r\nb\",c\n", "ab|c\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(strict, cli, testing::ValuesIn(strict_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Other separators (-F): the separator becomes the delimiter outside quotes,
// and the comma is an ordinary byte. The colon and the hyphen share their low
// four bits with LF and CR, which some kernels look up by those bits.
const cli_case separator_cases[] = {
    {"semicolon_separates", {"-F", ";"}, "a;\"b;c\";1,5\n", "a|b;c|1,5\n", "", 0},
    {"tab_separates", {"-F", "\\t"}, "a\t\"b\tc\",d\n", "a|b\tc,d\n", "", 0},
    {"nul_separates", {"-F", "\\0", "-d", ";"}, "a\0\"b\0c\"\n"s, "a;b\0c\n"s, "", 0},
    {"colon_separates", {"-F", ":"}, "a:\"b\nc:d\"\n", "a|b c:d\n", "", 0},
    {"hyphen_separates", {"-F", "-"}, "a-\"b\rc-d\"\r\n", "a|b c-d\r\n", "", 0},
    {"separator_may_be_given_with_the_delimiter", {"-F|", "-d", ";"}, "a|\"b|c\"\n", "a;b|c\n", "", 0},
    {"comma_is_the_delimiter_of_another_separator", {"-F", ";", "-d", ","}, "a;b\n", "a,b\n", "", 0},
    {"separator_with_strict_checking", {"-c", "-F", ";"}, "a;\"b\";c\r\n", "a|b|c\r\n", "", 0},
    // Checking, only the separator, CR or LF may follow a closing quote.
    {"comma_after_closing_quote_is_text", {"-c", "-F", ";"}, "a;\"b\",c\n", "",
     "ploxa: stdin:1: text after the closing quote of a field\n", 100},
    {"quote_after_a_comma_is_inside_a_field", {"-c", "-F", ";"}, "a,\"b\"\n", "",
     "ploxa: stdin:1: quote inside an unquoted field\n", 100},
    {"separator_delimiter_found", {"-F", ";"}, "a;b|c\n", "", delimiter_refused("stdin", 1), 100},
};
INSTANTIATE_TEST_SUITE_P(separator, cli, testing::ValuesIn(separator_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Quotes read as spreadsheets read them (-x): a quote opens a quoted field
// only as its first byte, and is an ordinary byte elsewhere outside quotes.
const cli_case field_start_quote_cases[] = {
    {"valid_csv_as_without", {"-x"}, "a,\"b,c\",\"d\"\"e\"\r\n\"\",f\n\"g\"\r\"h\"", "a|b,c|d\"e\r\n|f\ng\rh", "", 0},
    {"quote_inside_unquoted_field", {"-x"}, "h,w\n1,6'2\",x\n", "h|w\n1|6'2\"|x\n", "", 0},
    {"quote_ends_unquoted_field", {"-x"}, "ab\",c\n", "ab\"|c\n", "", 0},
    {"doubled_quote_inside_unquoted_field", {"-x"}, "a\"\"b,c\n", "a\"\"b|c\n", "", 0},
    {"quote_after_line_breaks_opens", {"-x"}, "a\r\"b,c\"\n\"d\ne\"\n", "a\rb,c\nd e\n", "", 0},
    {"quote_with_other_separator", {"-x", "-F", ";"}, "a;b\"c;\"d;e\"\n", "a|b\"c|d;e\n", "", 0},
    {"delimiter_found", {"-x"}, "a\"b|c\n", "", delimiter_refused("stdin", 1), 100},
    // A quote as the delimiter is refused wherever it stands, also where -x
    // would read it as an ordinary byte.
    {"quote_delimiter_refused_inside_a_field", {"-x", "-d", "\""}, "ab\"c,d\n", "", delimiter_refused("stdin", 1, "'\"'", false), 100},
    // Checking decides: its faults are fatal.
    {"strict_checking_decides", {"-x", "-c"}, "h,w\n1,6'2\",x\n", "",
     "ploxa: stdin:2: quote inside an unquoted field\n", 100},
};
INSTANTIATE_TEST_SUITE_P(field_start_quotes, cli, testing::ValuesIn(field_start_quote_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Every record ends with LF (-l): outside quotes CR LF and a lone CR each
// become one LF; inside quotes -r and -n apply as always.
const cli_case lf_record_end_cases[] = {
    {"cr_lf_becomes_lf", {"-l"}, "a,b\r\nc,d\r\n", "a|b\nc|d\n", "", 0},
    {"lone_cr_becomes_lf", {"-l"}, "a,b\rc,d\r", "a|b\nc|d\n", "", 0},
    {"lf_stays", {"-l"}, "a\nb\n", "a\nb\n", "", 0},
    {"cr_cr_lf_is_two_ends", {"-l"}, "a\r\r\nb", "a\n\nb", "", 0},
    {"lf_cr_is_two_ends", {"-l"}, "a\n\rb", "a\n\nb", "", 0},
    {"after_a_closing_quote", {"-l"}, "\"a\"\r\n\"b\"\r", "a\nb\n", "", 0},
    {"quoted_breaks_are_replaced", {"-l"}, "\"a\r\nb\",c\r\n", "a  b|c\n", "", 0},
    {"quoted_breaks_by_own_replacements", {"-l", "-r", "", "-n", "/"}, "\"a\r\nb\rc\",d\r\n", "a/bc|d\n", "", 0},
    // The CR outside quotes ended the record; a quote opens the next.
    {"quote_after_cr_opens", {"-l"}, "a\r\"b\nc\"\n", "a\nb c\n", "", 0},
    {"with_checking", {"-l", "-c"}, "a,\"b\"\r\nc\r\"d\"\r\n", "a|b\nc\nd\n", "", 0},
    {"with_quotes_at_field_starts", {"-l", "-x"}, "a,5'11\"\r\"b\"\r\n", "a|5'11\"\nb\n", "", 0},
    {"with_another_separator", {"-l", "-F", "\\t"}, "a\tb\r\n", "a|b\n", "", 0},
    {"delimiter_found", {"-l"}, "a\r\nb|c\r\n", "", delimiter_refused("stdin", 2), 100},
};
INSTANTIATE_TEST_SUITE_P(lf_record_ends, cli, testing::ValuesIn(lf_record_end_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Escaped output (-e), as database loaders read it: inside a field a
// backslash, TAB, CR, LF and the delimiter follow a backslash (TAB, CR and
// LF as t, r and n), so that nothing is refused; separators and record ends
// are not escaped, and every record ends with LF.
const cli_case escape_cases[] = {
    {"backslash", {"-e"}, "a\\b,\"c\\d\"\n", "a\\\\b|c\\\\d\n", "", 0},
    {"tab", {"-e"}, "a\tb,\"c\td\"\n", "a\\tb|c\\td\n", "", 0},
    {"delimiter", {"-e"}, "a|b,\"c|d\"\n", "a\\|b|c\\|d\n", "", 0},
    {"quoted_line_breaks", {"-e"}, "\"a\r\nb\rc\nd\",e\n", "a\\r\\nb\\rc\\nd|e\n", "", 0},
    {"record_ends_become_lf", {"-e"}, "a,b\r\nc\rd\n", "a|b\nc\nd\n", "", 0},
    {"field_of_backslash_n_stays_text", {"-e"}, "\\N,\"\\N\"\n", "\\\\N|\\\\N\n", "", 0},
    {"empty_fields_stay_empty", {"-e"}, "a,,\"\",b\n,\n", "a|||b\n|\n", "", 0},
    {"doubled_quote_is_plain", {"-e"}, "\"say \"\"hi\"\"\"\n", "say \"hi\"\n", "", 0},
    {"tab_delimiter", {"-e", "-d", "\\t"}, "a\tb,c|d\n", "a\\tb\tc|d\n", "", 0},
    {"high_delimiter", {"-e", "-d", "\xfe"}, "a\xfe,b\n", "a\\\xfe\xfe" "b\n", "", 0},
    {"replacement_is_data", {"-e", "-n", "\\", "-r", ""}, "\"a\r\nb\"\n", "a\\\\b\n", "", 0},
    {"long_replacement_is_data", {"-e", "-n", "<br>\t"}, "\"a\nb\"\n", "a<br>\\tb\n", "", 0},
    {"plain_replacement", {"-e", "-n", " "}, "\"a\nb\"\n", "a b\n", "", 0},
    {"separator_is_the_delimiter", {"-e", "-F", "|"}, "a|\"b|c\"\n", "a|b\\|c\n", "", 0},
    {"tab_separator", {"-e", "-F", "\\t"}, "a\t\"b\tc\"\n", "a|b\\tc\n", "", 0},
    {"with_checking", {"-e", "-c"}, "a|b,\"c\\\"\n", "a\\|b|c\\\\\n", "", 0},
    {"checking_still_refuses", {"-e", "-c"}, "a\"b|\n", "", "ploxa: stdin:1: quote inside an unquoted field\n", 100},
    {"with_quotes_at_field_starts", {"-e", "-x"}, "5'11\"\t|,\"a\\b\"\n", "5'11\"\\t\\||a\\\\b\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(escapes, cli, testing::ValuesIn(escape_cases),
                         [](const auto &i) { return std::string(i.param.name); });

const std::string CANNOT_ESCAPE = "-e cannot escape the delimiter %: a letter, a digit or '.' after a backslash is "
                                  "a loader's own escape, and a backslash, quote, CR, LF or NUL is no delimiter "
                                  "loaders read; choose another with -d, such as '|' or '\\t'\n";
std::string cannot_escape(const std::string &byte)
{
    std::string m = CANNOT_ESCAPE;
    return "ploxa: " + m.replace(m.find('%'), 1, byte);
}

// Delimiters escaping cannot take, whichever option comes first; what -e
// lets through that would be refused without it; a mark at the input's start.
const cli_case escape_option_cases[] = {
    {"letter_delimiter", {"-e", "-d", "n"}, "a", "", cannot_escape("'n'"), 100},
    {"capital_delimiter_before", {"-d", "N", "-e"}, "a", "", cannot_escape("'N'"), 100},
    {"digit_delimiter", {"-ed5"}, "a", "", cannot_escape("'5'"), 100},
    {"dot_delimiter", {"-e", "-d."}, "a", "", cannot_escape("'.'"), 100},
    {"backslash_delimiter", {"-e", "-d", "\\"}, "a", "", cannot_escape("'\\'"), 100},
    {"quote_delimiter", {"-e", "-d", "\""}, "a", "", cannot_escape("'\"'"), 100},
    {"lf_delimiter", {"-e", "-d", "\\n"}, "a", "", cannot_escape("'\\n'"), 100},
    {"cr_delimiter", {"-e", "-d", "\r"}, "a", "", cannot_escape("0x0D"), 100},
    {"nul_delimiter", {"-e", "-d", "\\0"}, "a", "", cannot_escape("'\\0'"), 100},
    {"byte_order_mark_dropped", {"-e"}, "\xEF\xBB\xBF\"a\",b\n", "a|b\n", "", 0},
    {"guessed_separator_is_the_delimiter", {"-e", "-a"}, "a|b|c\n1|\"2|3\"|4\n", "a|b|c\n1|2\\|3|4\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(escape_options, cli, testing::ValuesIn(escape_option_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// A record that holds a stray quote (-x), read again: with the faulty field's
// lone quotes as text (the literal reading), or with its opening quote as
// text and the field unquoted, where that gives the fields most records have
// and ends no later than reading it as it stands; else as it stands. Each
// case's records have `fields` fields, as the padding around it has too.
struct stray_case {
    cli_case c;
    unsigned fields;
};

void PrintTo(const stray_case &s, std::ostream *os) { *os << s.c.name; }

const stray_case stray_quote_cases[] = {
    {{"inner_quotes_are_text", {"-x"}, "\"He said \"hi\" there\",2\n", "He said \"hi\" there|2\n", "", 0}, 2},
    {{"unclosed_opening_quote_is_text", {"-x"}, "1,\"x,3\n4,5,6\n", "1|\"x|3\n4|5|6\n", "", 0}, 3},
    {{"text_after_closing_quote_unquoted", {"-x"}, "\"ab\"c\"d,e\"\n", "\"ab\"c\"d|e\"\n", "", 0}, 2},
    // Both readings fit and end together: the literal one.
    {{"lone_quote_inside_quoted_field", {"-x"}, "\"a\"b\",c\n", "a\"b|c\n", "", 0}, 2},
    // Two faulty fields in one record, both read the literal way.
    {{"two_in_one_record", {"-x"}, "\"a \"b\" c\",\"d \"e\" f\"\n", "a \"b\" c|d \"e\" f\n", "", 0}, 2},
    // Neither gives three fields: the record stands as -x reads it.
    {{"neither_fits", {"-x"}, "\"a\"b,c\n", "ab|c\n", "", 0}, 3},
    // The input ends inside the field: the opening quote is text.
    {{"unclosed_at_the_end", {"-x"}, "1,\"CC-9259,2\n", "1|\"CC-9259|2\n", "", 0}, 3},
    {{"with_lf_record_ends", {"-x", "-l"}, "\"He said \"hi\" there\",2\r\n", "He said \"hi\" there|2\n", "", 0}, 2},
    {{"with_another_separator", {"-x", "-F", ";"}, "1;\"x;3\n", "1|\"x|3\n", "", 0}, 3},
};

// Padded around with records of the case's own field count, at offsets
// across a chunk, so that the kernels meet it anywhere and the fields most
// records have stay the case's.
class stray_quotes : public testing::TestWithParam<stray_case> {};

TEST_P(stray_quotes, are_read_again_at_every_offset)
{
    const stray_case &s = GetParam();
    const cli_case &c = s.c;
    bool lf_ends = std::find(c.args.begin(), c.args.end(), "-l") != c.args.end();
    std::string more_fields;
    for (unsigned f = 1; f < s.fields; f++)
        more_fields += ",p";
    auto record = [&](std::size_t width) {
        std::string r = std::string(width, 'p') + more_fields + "\n";
        if (std::find(c.args.begin(), c.args.end(), "-F") != c.args.end())
            std::replace(r.begin(), r.end(), ',', ';');
        return r;
    };
    auto converted = [&](std::string r) {
        std::replace(r.begin(), r.end(), ',', '|');
        std::replace(r.begin(), r.end(), ';', '|');
        return r;
    };
    for (std::size_t shift : {0u, 1u, 31u, 62u, 63u, 64u, 65u, 127u}) {
        run_setup setup;
        setup.input = record(shift + 1) + c.input + record(150);
        run_result r = run_ploxa(c.args, setup);
        std::string want = converted(record(shift + 1)) + c.out + converted(record(150));
        (void)lf_ends;
        EXPECT_EQ(r.out, want) << "shifted by " << shift;
        EXPECT_EQ(r.err, with_program_name(c.err)) << "shifted by " << shift;
        EXPECT_EQ(r.status, c.status) << "shifted by " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(recovery, stray_quotes, testing::ValuesIn(stray_quote_cases),
                         [](const auto &i) { return std::string(i.param.c.name); });

// A field that opens where one starts and never closes runs on to the end,
// where no padding can follow it. Its record is read again; where no other
// reading fits, it stands, and the warning says what happened.
const cli_case open_at_the_end_cases[] = {
    // The record as it stands has the usual two fields: the literal reading,
    // which is the same here, fits.
    {"quote_at_field_start_never_closed", {"-x"}, "1,\"CC-9259,2\n3,4\n", "1|CC-9259,2 3,4 ", LEFT_OPEN_X, 0},
    // Three fields are usual, and the unquoted reading gives them.
    {"opening_quote_is_text_at_the_end", {"-x"}, "a,b,c\n1,\"CC-9259,2\n3,4,5\n", "a|b|c\n1|\"CC-9259|2\n3|4|5\n", "",
     0},
};
INSTANTIATE_TEST_SUITE_P(open_at_the_end, cli, testing::ValuesIn(open_at_the_end_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// The separator guessed (-a) from the input's first 64 KiB: the candidate
// whose most common field count covers the largest share of the records,
// ties going to TAB, then the comma, the semicolon and '|'; quotes read as -x
// reads them, a stray quote's record read again.
const std::string GUESS_IS_DELIM = "ploxa: the separator guessed (-a) is '|', which is also the output delimiter: "
                                   "choose another delimiter with -d, or the separator with -F\n";
const cli_case guess_cases[] = {
    {"comma", {"-a"}, "id,name\n1,\"Smith, Ann\"\n2,Bob\n", "id|name\n1|Smith, Ann\n2|Bob\n", "", 0},
    {"semicolon", {"-a"}, "id;name\n1;\"Smith; Ann\"\n2;Bob\n", "id|name\n1|Smith; Ann\n2|Bob\n", "", 0},
    {"tab", {"-a"}, "id\tname\n1\tSmith, Ann\n2\tBob\n", "id|name\n1|Smith, Ann\n2|Bob\n", "", 0},
    {"pipe", {"-a", "-d", "\\t"}, "id|name\n1|Ann\n", "id\tname\n1\tAnn\n", "", 0},
    // As many records split by a TAB as by a comma: the TAB.
    {"tie_goes_to_the_tab", {"-a"}, "a,b\tc\nd,e\tf\n", "a,b|c\nd,e|f\n", "", 0},
    // Most records count, not the most fields.
    {"largest_share_wins", {"-a"}, "a;b,c,d\ne;f\ng;h\n", "a|b,c,d\ne|f\ng|h\n", "", 0},
    // As many records of one count each way, but the comma starts each
    // quoted field in the middle of a field.
    {"quoted_commas_under_semicolons", {"-a"}, "0;\"text, more\";0\n1;\"a, b\";7\n", "0|text, more|0\n1|a, b|7\n", "", 0},
    {"one_column_reads_with_the_comma", {"-a"}, "name\nAnn\nBob\n", "name\nAnn\nBob\n", "", 0},
    {"preamble_before_the_table", {"-a"}, "Report of sales\nMade today\n\nid;name;sum\n1;Ann;3\n2;Bob;4\n",
     "Report of sales\nMade today\n\nid|name|sum\n1|Ann|3\n2|Bob|4\n", "", 0},
    {"decimal_commas_with_a_header", {"-a"}, "Datum;Betrag\n03.01.;853,19\n04.01.;1,50\n",
     "Datum|Betrag\n03.01.|853,19\n04.01.|1,50\n", "", 0},
    {"decimal_commas_without_a_header", {"-a"}, "1;853,19\n2;1,50\n", "1|853,19\n2|1,50\n", "", 0},
    {"comment_lines_left_out", {"-a"}, "# made by hand\n# two columns\na,b\nc,d\n", "# made by hand\n# two columns\na|b\nc|d\n",
     "", 0},
    // The guess reads quotes at field starts, and reads a stray one's record again.
    {"stray_quote_read_again", {"-a"}, "a;b;c\n1;\"x;3\n4;5;6\n", "a|b|c\n1|\"x|3\n4|5|6\n", "", 0},
    {"quote_inside_a_field_is_text", {"-a"}, "h;w\n1;6'2\"\n", "h|w\n1|6'2\"\n", "", 0},
    // -F gives the separator: nothing to guess.
    {"separator_given", {"-a", "-F", ";"}, "a,b;c\nd,e;f\n", "a,b|c\nd,e|f\n", "", 0},
    {"guess_is_the_delimiter", {"-a"}, "a|b\nc|d\n", "", GUESS_IS_DELIM, 100},
    {"with_lf_record_ends", {"-al"}, "\xEF\xBB\xBFid;x\r\n1;2\r\n", "id|x\n1|2\n", "", 0},
    {"empty_input", {"-a"}, "", "", "", 0},
};
INSTANTIATE_TEST_SUITE_P(guess, cli, testing::ValuesIn(guess_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Read with the comma by default, an input whose first records have none
// outside quotes (but between digits) and the same count of a semicolon, TAB
// or '|' each gets a hint, once in a run; output and status as ever.
const std::string SEMICOLON_HINT = "ploxa: warning: stdin looks separated by semicolons: each of its first 3 records "
                                   "holds 2 outside quotes, and no comma but between digits; -F ';' reads it so, and "
                                   "-a guesses the separator\n";
const cli_case hint_cases[] = {
    {"semicolons", {}, "a;b;c\n1;2;3\n4;\"5,6\";7\n", "a;b;c\n1;2;3\n4;5,6;7\n", SEMICOLON_HINT, 0},
    {"semicolons_and_decimal_commas", {}, "a;b;c\n1,5;2;3\n4;5;6,25\n", "a;b;c\n1|5;2;3\n4;5;6|25\n", SEMICOLON_HINT, 0},
    {"tabs", {}, "a\tb\nc\td\n", "a\tb\nc\td\n",
     "ploxa: warning: stdin looks separated by TABs: each of its first 2 records holds 1 outside quotes, and no "
     "comma but between digits; -F '\\t' reads it so, and -a guesses the separator\n",
     0},
    // Refused for the delimiter in it, after the hint, which names the way out.
    {"pipes", {}, "a|b\nc|d\n", "",
     "ploxa: warning: stdin looks separated by '|': each of its first 2 records holds 1 outside quotes, and no "
     "comma but between digits; -F '|' -d '\\t' reads it so, and -a guesses the separator\n" +
         delimiter_refused("stdin", 1),
     100},
    {"not_where_commas_separate", {}, "a,b;c\nd,e;f\n", "a|b;c\nd|e;f\n", "", 0},
    {"not_for_counts_that_differ", {}, "a;b\nc;d;e\n", "a;b\nc;d;e\n", "", 0},
    {"not_for_one_record", {}, "a;b;c\n", "a;b;c\n", "", 0},
    {"not_with_another_separator_given", {"-F", "\\t"}, "a;b\tc\nd;e\tf\n", "a;b|c\nd;e|f\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(hints, cli, testing::ValuesIn(hint_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// Compressed input is refused before any of it is converted, with the
// command that decompresses it; the magic alone tells, wherever its bytes
// arrive. Text that only starts like one is converted.
const cli_case compressed_cases[] = {
    {"gzip", {}, "\x1f\x8b\x08\x00\x00\x00\x00\x00|,\"", "",
     "ploxa: stdin is compressed with gzip, which ploxa does not read: decompress it into ploxa, as with zcat FILE | "
     "ploxa\n",
     100},
    {"bzip2", {}, "BZh91AY&SY\x01|,", "",
     "ploxa: stdin is compressed with bzip2, which ploxa does not read: decompress it into ploxa, as with bzcat FILE "
     "| ploxa\n",
     100},
    {"xz", {}, "\xfd" "7zXZ\x00\x00|,"s, "",
     "ploxa: stdin is compressed with xz, which ploxa does not read: decompress it into ploxa, as with xzcat FILE | "
     "ploxa\n",
     100},
    {"zstd", {}, "\x28\xb5\x2f\xfd\x24|,", "",
     "ploxa: stdin is compressed with zstd, which ploxa does not read: decompress it into ploxa, as with zstdcat FILE "
     "| ploxa\n",
     100},
    {"text_like_bzip2", {}, "BZh9,x\n", "BZh9|x\n", "", 0},
    {"shorter_than_a_magic", {}, "\x1f\x8b", "\x1f\x8b", "", 0},
};
INSTANTIATE_TEST_SUITE_P(compressed, cli, testing::ValuesIn(compressed_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// A UTF-8 byte-order mark where an input starts, as spreadsheets write it,
// passes through, and a quote right after it opens the first field. A UTF-16
// one is read as bytes, with a warning, and refused when checking. Only
// there: these cases cannot be padded.
const cli_case byte_order_mark_cases[] = {
    {"bom_then_quote_at_field_start", {"-x"}, "\xEF\xBB\xBF\"id\",x\"\n", "\xEF\xBB\xBFid|x\"\n", "", 0},
    {"utf16_little_endian_warns", {}, "\xFF\xFE" "a\0,\0\"\0b\0\"\0"s, "\xFF\xFE" "a\0|\0\0b\0\0"s, UTF16, 0},
    {"utf16_big_endian_warns", {"-x"}, "\xFE\xFF\0a\0,"s, "\xFE\xFF\0a\0|"s, UTF16, 0},
    {"utf16_refused_when_checking", {"-c"}, "\xFF\xFE" "a\0"s, "", UTF16_FAULT, 100},
    {"utf16_mark_alone", {}, "\xFF\xFE", "\xFF\xFE", UTF16, 0},
    {"utf16_mark_later_is_text", {}, "a\xFF\xFE", "a\xFF\xFE", "", 0},
    {"bom_then_quoted_field", {"-c"}, "\xEF\xBB\xBF\"id\",x\n\"1\",y\n", "\xEF\xBB\xBFid|x\n1|y\n", "", 0},
    {"bom_read_leniently", {}, "\xEF\xBB\xBF\"id\",x\n", "\xEF\xBB\xBFid|x\n", "", 0},
    {"bom_alone", {"-c"}, "\xEF\xBB\xBF", "\xEF\xBB\xBF", "", 0},
    {"part_of_a_bom_is_text", {"-c"}, "\xEF\xBB\"id\"\n", "", "ploxa: stdin:1: quote inside an unquoted field\n", 100},
    {"bom_later_is_text", {"-c"}, "a\n\xEF\xBB\xBF\"b\"\n", "", "ploxa: stdin:2: quote inside an unquoted field\n", 100},
    // With LF record ends the mark is dropped, and only a whole one.
    {"bom_dropped_with_lf_record_ends", {"-l"}, "\xEF\xBB\xBF\"id\",x\r\n", "id|x\n", "", 0},
    {"bom_alone_dropped", {"-l"}, "\xEF\xBB\xBF", "", "", 0},
    {"part_of_a_bom_is_kept", {"-l"}, "\xEF\xBBx\r\n", "\xEF\xBBx\n", "", 0},
    {"input_of_part_of_a_bom_is_kept", {"-l"}, "\xEF\xBB", "\xEF\xBB", "", 0},
    {"bom_later_is_kept", {"-l"}, "a\n\xEF\xBB\xBF" "b\n", "a\n\xEF\xBB\xBF" "b\n", "", 0},
};
INSTANTIATE_TEST_SUITE_P(byte_order_mark, cli, testing::ValuesIn(byte_order_mark_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// The vector kernels convert whole 64-byte chunks and leave the rest to the
// byte path, so each conversion case is also run inside a longer input, at
// several offsets within a chunk. The padding is plain bytes, which leave
// every state as it is and pass through unchanged; a CR before the case
// ends the padded field without a line feed, and with -c an LF after it
// ends a field that a closing quote ended, where plain bytes may not follow.
class cli_in_chunks : public testing::TestWithParam<cli_case> {};

TEST_P(cli_in_chunks, matches_at_every_offset)
{
    const cli_case &c = GetParam();
    if (!passes_on_this_command_line(c))
        GTEST_SKIP() << CANNOT_PASS;
    auto given = [&](const char *option) { return std::find(c.args.begin(), c.args.end(), option) != c.args.end(); };
    // Checking and reading quotes at field starts, an LF ends the case's
    // last field before the padding, which would otherwise be text after a
    // closing quote there.
    const std::string suffix = (given("-c") || given("-x") ? "\n" : "") + std::string(150, 'p');
    for (std::size_t shift : {0u, 1u, 31u, 62u, 63u, 64u, 65u, 127u}) {
        const std::string prefix = std::string(shift, 'p') + "\r";
        // With LF record ends the CR that ends the padding is LF.
        const std::string prefix_out = std::string(shift, 'p') + (given("-l") || given("-e") ? "\n" : "\r");
        run_setup setup;
        setup.input = prefix + c.input + suffix;
        run_result r = run_ploxa(c.args, setup);
        // A run that fails keeps only whole pieces of output, and the padding
        // makes none.
        EXPECT_EQ(r.out, c.status == 0 ? prefix_out + c.out + suffix : c.out) << "shifted by " << shift;
        EXPECT_EQ(r.err, with_program_name(c.err)) << "shifted by " << shift;
        EXPECT_EQ(r.status, c.status) << "shifted by " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(conversion, cli_in_chunks, testing::ValuesIn(conversion_cases),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(strict, cli_in_chunks, testing::ValuesIn(strict_cases),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(separator, cli_in_chunks, testing::ValuesIn(separator_cases),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(field_start_quotes, cli_in_chunks, testing::ValuesIn(field_start_quote_cases),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(lf_record_ends, cli_in_chunks, testing::ValuesIn(lf_record_end_cases),
                         [](const auto &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(escapes, cli_in_chunks, testing::ValuesIn(escape_cases),
                         [](const auto &i) { return std::string(i.param.name); });

const cli_case option_cases[] = {
    {"delimiter_as_next_argument", {"-d", ";"}, "a,b", "a;b", "", 0},
    {"delimiter_in_same_argument", {"-d;"}, "a,b", "a;b", "", 0},
    {"delimiter_may_look_like_an_option", {"-d", "-"}, "a,b", "a-b", "", 0},
    {"lone_backslash_is_a_delimiter", {"-d", "\\"}, "a,b", "a\\b", "", 0},
    {"later_delimiter_wins", {"-d", ";", "-d", ":"}, "a,b", "a:b", "", 0},
    {"first_cr_replacement_wins", {"-r", "A", "-r", "B"}, "\"\r\"", "A", "", 0},
    {"first_lf_replacement_wins", {"-nX", "-n", "Y"}, "\"\n\"", "X", "", 0},
    {"ignored_options", {"-s", "-S", "-q", "-Q"}, "a,b", "a|b", "", 0},
    {"cluster_ending_in_argument_option", {"-sQd;"}, "a,b", "a;b", "", 0},
    {"cluster_option_takes_next_word", {"-qd", ";"}, "a,b", "a;b", "", 0},
    {"bad_delimiter_escape", {"-d", "\\x"}, "a", "", BAD_DELIM, 100},
    {"bad_delimiter_two_bytes", {"-d", "ab"}, "a", "", BAD_DELIM, 100},
    {"bad_delimiter_empty", {"-d", ""}, "a", "", BAD_DELIM, 100},
    {"bad_delimiter_long", {"-d", "\\tt"}, "a", "", BAD_DELIM, 100},
    {"bad_separator_empty", {"-F", ""}, "|", "", BAD_SEP, 100},
    {"bad_separator_two_bytes", {"-F", ";;"}, "|", "", BAD_SEP, 100},
    {"bad_separator_escape", {"-F", "\\x"}, "|", "", BAD_SEP, 100},
    {"separator_is_no_quote", {"-F", "\""}, "|", "", BAD_SEP, 100},
    {"separator_is_no_cr", {"-F", "\r"}, "|", "", BAD_SEP, 100},
    {"separator_is_no_lf", {"-F", "\\n"}, "|", "", BAD_SEP, 100},
    {"separator_is_not_the_delimiter", {"-F", "|"}, "|", "", SEP_IS_DELIM, 100},
    {"separator_is_not_a_later_delimiter", {"-F", ";", "-d;"}, "|", "", SEP_IS_DELIM, 100},
    {"bad_separator_before_version", {"-F", "ab", "-V"}, "|", "", BAD_SEP, 100},
    {"version_before_bad_separator", {"-V", "-F", "ab"}, "|", "", "ploxa-0.9.1\n", 100},
    {"missing_separator_argument", {"-F"}, "|", USAGE, "ploxa: option requires an argument -- F\n", 100},
    {"cluster_with_separator", {"-xF;"}, "a;b\"c\n", "a|b\"c\n", "", 0},
    // The input holds the delimiter: reading it would be fatal, so these show no input is read.
    {"version", {"-V"}, "|", "", "ploxa-0.9.1\n", 100},
    {"help", {"-h"}, "|", USAGE, "", 100},
    {"version_stops_the_cluster", {"-Vh"}, "|", "", "ploxa-0.9.1\n", 100},
    {"help_stops_the_cluster", {"-hV"}, "|", USAGE, "", 100},
    {"illegal_option", {"-k"}, "|", USAGE, "ploxa: illegal option -- k\n", 100},
    {"colon_is_illegal", {"-:"}, "|", USAGE, "ploxa: illegal option -- :\n", 100},
    {"dash_inside_cluster_is_illegal", {"-s-q"}, "|", USAGE, "ploxa: illegal option -- -\n", 100},
    {"version_by_its_long_name", {"--version"}, "|", "ploxa-0.9.1\n", "", 0},
    {"other_long_option_is_illegal", {"--helpme"}, "|", USAGE, "ploxa: illegal option -- -\n", 100},
    {"long_option_after_an_operand_is_an_operand", {"-", "--help"}, "a,b", "a|b",
     "error opening --help: No such file or directory", 100},
    {"long_option_after_double_dash_is_an_operand", {"--", "--version"}, "", "",
     "error opening --version: No such file or directory", 100},
    {"missing_delimiter_argument", {"-d"}, "|", USAGE, "ploxa: option requires an argument -- d\n", 100},
    {"missing_cr_argument", {"-s", "-r"}, "|", USAGE, "ploxa: option requires an argument -- r\n", 100},
    {"missing_lf_argument", {"-n"}, "|", USAGE, "ploxa: option requires an argument -- n\n", 100},
    {"first_problem_wins_delimiter", {"-d", "xx", "-V"}, "|", "", BAD_DELIM, 100},
    {"first_problem_wins_version", {"-V", "-d", "xx"}, "|", "", "ploxa-0.9.1\n", 100},
    {"illegal_before_bad_delimiter", {"-k", "-d", "xx"}, "|", USAGE, "ploxa: illegal option -- k\n", 100},
    {"double_dash_ends_options", {"--", "-d"}, "", "", "error opening -d: No such file or directory", 100},
    {"options_stop_at_first_operand", {"nosuch.csv", "-d", ";"}, "",
     "", "error opening nosuch.csv: No such file or directory", 100},
    {"slash_does_not_start_options", {"/V"}, "", "", "error opening /V: No such file or directory", 100},
    {"lone_dash_is_stdin", {"-", "-V"}, "a,b", "a|b", "error opening -V: No such file or directory", 100},
};
INSTANTIATE_TEST_SUITE_P(options, cli, testing::ValuesIn(option_cases),
                         [](const auto &i) { return std::string(i.param.name); });

// --help: the usage, then a line for every option, on standard output, and
// the run has done what was asked: status 0.
TEST(arguments, help_lists_every_option)
{
    run_setup setup;
    setup.input = "|";
    run_result r = run_ploxa({"--help"}, setup);
    EXPECT_TRUE(r.out.starts_with(USAGE)) << r.out;
    for (const char *option : {"-d delimiter", "-r repl", "-n repl", "-F sep", "-a ", "-x ", "-l ", "-e ", "-H ", "-c ",
                               "-u ", "-s -S -q -Q", "-V ", "-h ", "--help", "--version"})
        EXPECT_NE(r.out.find(std::string("\n  ") + option), std::string::npos) << option;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

// Arguments reach ploxa as bytes: on Windows as the UTF-8 form of what the
// system holds in UTF-16, so text arguments arrive the same everywhere.
TEST(arguments, utf8_replacement_arrives_byte_for_byte)
{
    run_setup setup;
    setup.input = "\"a\r\nb\"";
    run_result r = run_ploxa({"-r", "\u00e9", "-n", "\u20ac\U0001f600"}, setup);
    EXPECT_EQ(r.out, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80" "b");
    EXPECT_EQ(r.status, 0);
}

TEST(arguments, utf8_character_is_no_one_byte_delimiter)
{
    run_setup setup;
    setup.input = "a,b";
    run_result r = run_ploxa({"-d", "\u00e9"}, setup);
    EXPECT_EQ(r.err, BAD_DELIM);
    EXPECT_EQ(r.status, 100);
}

TEST(arguments, high_byte_delimiter)
{
    run_setup setup;
    setup.input = "a,b";
    run_result r = run_ploxa({"-d", "\xfe"}, setup);
    if (testing_windows_build()) {
        // Windows arguments are UTF-16, which a lone byte 0xFE is not: wine
        // hands on U+FFFD in its place, three bytes in UTF-8. So on Windows
        // only an ASCII delimiter can be given.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, BAD_DELIM);
        EXPECT_EQ(r.status, 100);
    } else {
        EXPECT_EQ(r.out, "a\xfe" "b");
        EXPECT_EQ(r.status, 0);
    }
}

// A separator inside the UTF-8 byte-order mark would split the mark where an
// input starts. Windows cannot pass such a lone byte at all (as above).
TEST(arguments, separator_is_no_byte_of_the_mark)
{
    for (const char *sep : {"\xEF", "\xBB", "\xBF"}) {
        run_setup setup;
        setup.input = "\xEF\xBB\xBF\"a\"\n";
        run_result r = run_ploxa({"-F", sep}, setup);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, with_program_name(testing_windows_build() ? BAD_SEP : SEP_IN_MARK));
        EXPECT_EQ(r.status, 100);
    }
}

// The guess is made once in a run, from the first input; with -u, from the
// first read, since what follows may be long in coming.
TEST(guess, once_from_the_first_input)
{
    temp_dir dir;
    std::string semi = dir.write("semi.csv", "a;b\nc;d\n");
    std::string commas = dir.write("commas.csv", "e,f;g\n");
    run_result r = run_ploxa({"-a", semi, commas});
    EXPECT_EQ(r.out, "a|b\nc|d\ne,f|g\n");
    EXPECT_EQ(r.status, 0);
}

TEST(guess, from_the_first_read_when_handing_over_before_waits)
{
    run_setup setup;
    setup.stdin_pieces = {"a;b;c\nd;e;f\n", "g,h;i\n"};
    run_result r = run_ploxa({"-a", "-u"}, setup);
    EXPECT_EQ(r.out, "a|b|c\nd|e|f\ng,h|i\n");
    EXPECT_EQ(r.status, 0);
}

// A window cut in the middle of a record: the guess is made from what it
// holds whole, and the record across its edge is converted as any other.
TEST(guess, window_cut_mid_record)
{
    std::string in, want;
    for (int i = 0; in.size() < 200000; i++) {
        in += std::to_string(i) + ";\"text, with a comma\";" + std::to_string(i * 7) + "\n";
        want += std::to_string(i) + "|text, with a comma|" + std::to_string(i * 7) + "\n";
    }
    run_setup setup;
    setup.input = in;
    run_result r = run_ploxa({"-a"}, setup);
    EXPECT_TRUE(r.out == want);
    EXPECT_EQ(r.status, 0);
}

// How far a record is read again: a quoted field that opens with a stray
// quote and closes, with text after it, more than 64 KiB later is read as it
// stands, and a warning says so; a valid field of any length is no fault.
TEST(recovery, stray_past_the_look_back_stands_with_a_warning)
{
    std::string rows;
    for (int i = 0; rows.size() < 70000; i++)
        rows += std::to_string(i) + ",b,c\n";
    std::string in = "a,b,c\n1,\"x,3\n" + rows + "4,\"y\"z,5\n6,7,8\n";
    run_setup setup;
    setup.input = in;
    run_result r = run_ploxa({"-x"}, setup);
    std::string joined = rows;
    std::replace(joined.begin(), joined.end(), '\n', ' ');
    EXPECT_TRUE(r.out == "a|b|c\n1|x,3 " + joined + "4,y\"z|5\n6|7|8\n") << r.out.substr(0, 200);
    EXPECT_EQ(r.err, program_name("ploxa") +
                         ": warning: a record with a stray quote was read as it stands, since its quoted field runs "
                         "on for more than 64 KiB; -c names the first line that is not valid CSV\n");
    EXPECT_EQ(r.status, 0);

    setup.input = "a,b\n1,\"" + std::string(200000, 'y') + "\"\n2,3\n";
    r = run_ploxa({"-x"}, setup);
    EXPECT_TRUE(r.out == "a|b\n1|" + std::string(200000, 'y') + "\n2|3\n");
    EXPECT_EQ(r.err, "");
}

TEST(program_name, diagnostics_use_the_name_it_was_started_with)
{
    run_setup setup;
    setup.argv0 = "/usr/local/bin/ploxa";
    run_result r = run_ploxa({"-k"}, setup);
    EXPECT_EQ(r.err, program_name("/usr/local/bin/ploxa") + ": illegal option -- k\n");
}

TEST(program_name, empty_name_becomes_ploxa)
{
    run_setup setup;
    setup.argv0 = "";
    run_result r = run_ploxa({"-d"}, setup);
    EXPECT_EQ(r.err, program_name("ploxa") + ": option requires an argument -- d\n");
    EXPECT_EQ(r.status, 100);
}

TEST(program_name, no_arguments_at_all_converts_stdin)
{
    run_setup setup;
    setup.no_argv0 = true;
    setup.input = "a,b\n";
    run_result r = run_ploxa({}, setup);
    EXPECT_EQ(r.out, "a|b\n");
    EXPECT_EQ(r.status, 0);
}

// ploxa allocates no memory of its own, so a system that refuses every
// allocation cannot change what it writes; opening a file needs the C
// library's memory, and failing that ends the run with the system's text.
TEST(no_memory, conversion_and_replacements_are_unchanged)
{
#ifndef FAILING_MALLOC
    GTEST_SKIP() << "no allocation failures to inject in this build";
#else
    run_setup setup;
    setup.environment = {"LD_PRELOAD=" FAILING_MALLOC};
    setup.input = "x,\"a\r\nb\"\n";
    run_result r = run_ploxa({"-r", "<CR>", "-n", "<LF>"}, setup);
    EXPECT_EQ(r.out, "x|a<CR><LF>b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    temp_dir dir;
    r = run_ploxa({dir.write("a.csv", "a\n")}, setup);
    EXPECT_EQ(r.err, "error opening " + dir.path() + "/a.csv: Cannot allocate memory");
    EXPECT_EQ(r.status, 100);
#endif
}

}  // namespace
