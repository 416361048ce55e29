// The reading model against inputs worked out by hand, so that the model
// the conversion is later held to is itself right: each reading's rules,
// the recovery's choices and bounds, the record ends of -l, the usual field
// count and the separator guess.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "reading_model.hpp"

namespace {

// Separator and quote rule are set here; the other members keep their defaults. The other builders
// take or extend such a value, so settings compose: with_lf_ends(recovering()) is this reading
// plus recovery plus LF ends.
model_settings field_starts(unsigned char sep = ',')
{
    model_settings s;
    s.sep = sep;
    s.quotes_at_field_starts = true;
    return s;
}

model_settings recovering(unsigned char sep = ',')
{
    model_settings s = field_starts(sep);
    // Recovery is added on top of the field-start rule, so a case run with field_starts() and
    // again with recovering() differs in this one setting.
    s.recovery = true;
    return s;
}

// Takes the settings by value, so the caller's copy keeps its own record ends and can still serve
// as the contrast, as in the two re-read cases with and without -l.
model_settings with_lf_ends(model_settings s)
{
    s.lf_ends = true;
    return s;
}

std::string repeat(const std::string &piece, std::size_t times)
{
    std::string s;
    for (std::size_t i = 0; i < times; i++)
        s += piece;
    return s;
}

// Kept as a string of its own and joined with +, because a hex escape takes in all hex digits
// after it: written in one literal, the "a" of bom + "a\rb\n" would become part of the last
// escape.
const std::string bom = "\xEF\xBB\xBF";

// One hand-worked case. The tables fill it by position, so the order of the members is part of
// every table that uses it.
struct conversion {
    const char *name;
    std::string in;
    model_settings settings;
    std::string out;
};

// Compares the output text alone, so a wrong decision that happens to give the right text passes
// here; expect_recoveries checks the decisions as well. EXPECT rather than ASSERT lets the
// remaining cases run after a failure, and the trace names the one that failed.
void expect_conversions(const std::vector<conversion> &cases)
{
    for (const conversion &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_convert(c.in, c.settings), c.out);
    }
}

// With no argument this escapes under the default reading, where a quote opens a section anywhere;
// escaping(recovering()) escapes under recovery instead.
model_settings escaping(model_settings s = {})
{
    s.escape = true;
    return s;
}

// Escaped for loaders (-e): a field's backslashes, TABs, line breaks and
// delimiters follow a backslash, replacements are data, and separators and
// record ends are not escaped.
TEST(reading_model, escapes_what_loaders_would_read_otherwise)
{
    // Here a TAB in a field is also the output delimiter. The case expects it as a backslash and
    // the letter t, so the one raw TAB left in the record is the real delimiter between the two
    // fields.
    model_settings tab_delim = escaping();
    tab_delim.delim = '\t';
    model_settings replaced = escaping();
    replaced.cr_repl = "";
    // Two bytes, a backslash and a TAB, both of which need escaping. The quoted CR gives nothing
    // and the LF gives this string, which comes out as four bytes: two backslashes, then a
    // backslash and a t. A replacement copied unescaped would fail the case.
    replaced.lf_repl = "\\\t";
    // In the re-read case the backslash stands just before the closing quote. It does not escape
    // that quote on input: the field still ends there, and the backslash is doubled on output like
    // any other.
    model_settings recovered = escaping(recovering());
    expect_conversions({
        {"each byte outside quotes", "a\\b\tc|d,e\n", escaping(), "a\\\\b\\tc\\|d|e\n"},
        {"each byte inside quotes", "\"a\\b\tc|d\r\ne\",f\r\n", escaping(), "a\\\\b\\tc\\|d\\r\\ne|f\n"},
        {"a TAB as the delimiter", "a\tb,c\n", tab_delim, "a\\tb\tc\n"},
        {"replacements are data", "\"a\r\nb\",c\n", replaced, "a\\\\\\tb|c\n"},
        {"a doubled quote is a quote", "\"a\"\"b\"\n", escaping(), "a\"b\n"},
        {"the mark at the start is dropped", bom + "a\rb\n", escaping(), "a\nb\n"},
        {"a re-read record's bytes", "1,2\n\"He said \"hi\" there\\\",2\n", recovered,
         "1|2\nHe said \"hi\" there\\\\|2\n"},
    });
}

TEST(reading_model, quotes_open_fields_only_where_fields_start)
{
    // An empty CR replacement beside a visible LF one turns a quoted CR LF into a single mark,
    // a<LF>b, while the CR LF that ends the record stays as it is. The default settings give two
    // spaces for the same pair.
    model_settings replaced = field_starts();
    replaced.cr_repl = "";
    replaced.lf_repl = "<LF>";
    model_settings semicolons = field_starts(';');
    // Changes what is written between fields, not what is read: the separator is still the comma.
    model_settings tab_out = field_starts();
    tab_out.delim = '\t';
    expect_conversions({
        {"a quoted separator is text", "a,\"b,c\",d\n", field_starts(), "a|b,c|d\n"},
        {"a quote inside an unquoted field is text", "1,6'2\",x\n", field_starts(), "1|6'2\"|x\n"},
        {"a doubled quote is one quote", "\"a\"\"b\",c\n", field_starts(), "a\"b|c\n"},
        {"an empty quoted field", "\"\",x\n", field_starts(), "|x\n"},
        {"after a closing quote, text and quotes up to the separator", "\"ab\"c\"d,e\n", field_starts(),
         "abc\"d|e\n"},
        {"a field starts after a CR", "a\r\"b,c\"\n", field_starts(), "a\rb,c\n"},
        {"a field starts after the byte-order mark", bom + "\"a,b\",c\n", field_starts(), bom + "a,b|c\n"},
        {"the mark elsewhere is text", "x\n" + bom + "\"a,b\",c\n", field_starts(), "x\n" + bom + "\"a|b\"|c\n"},
        {"line breaks inside quotes become the replacements", "\"a\r\nb\",c\r\n", replaced, "a<LF>b|c\r\n"},
        {"one space each by default", "\"a\r\nb\"\n", field_starts(), "a  b\n"},
        {"the stream ends inside quotes", "a,\"open\nmore", field_starts(), "a|open more"},
        {"the stream ends after a closing quote", "a,\"b\"", field_starts(), "a|b"},
        {"another separator, commas as text", "a;\"b;c\";d,e\n", semicolons, "a|b;c|d,e\n"},
        {"another delimiter", "a,\"b\"\n", tab_out, "a\tb\n"},
        // Without -x a quote opens a section wherever it stands.
        {"quotes anywhere, for contrast", "1,6'2\",x\n4\n", model_settings{}, "1|6'2,x 4 "},
    });
}

// The choices are listed in stream order, one for each faulty record, and a record that stays as
// first read still has its entry, kept or too_far.
struct recovery_case {
    const char *name;
    std::string in;
    std::string out;
    std::vector<model_choice> choices;
};

void expect_recoveries(const std::vector<recovery_case> &cases, const model_settings &settings)
{
    for (const recovery_case &c : cases) {
        SCOPED_TRACE(c.name);
        model_result r = model_read(c.in, settings);
        EXPECT_EQ(r.out, c.out);
        // Whole lists are compared, so a missed fault or one too many fails even where the output
        // agrees. The offsets stored in a decision are left out here; guess_reads_with_recovery
        // checks them.
        std::vector<model_choice> choices;
        for (const model_decision &d : r.decisions)
            choices.push_back(d.choice);
        EXPECT_EQ(choices, c.choices);
    }
}

using enum model_choice;

// The sound records in each input set the usual field count that a re-reading has to meet. In the
// outputs, literal keeps the inner quotes as text and drops the enclosing pair, unquoted keeps the
// opening quote as text too, so the field ends at the next separator, and kept drops the quotes as
// the first reading did. For example, "x"y,z,w has three fields either way against a usual two, so
// it stays xy|z|w.
TEST(reading_model, a_faulty_record_takes_the_reading_that_fits)
{
    expect_recoveries(
        {
            // Both keep two fields and end at the same LF: the literal one.
            {"text after a closing quote; a tie", "a,b\n\"He said \"hi\" there\",2\nc,d\n",
             "a|b\nHe said \"hi\" there|2\nc|d\n", {literal}},
            // The quote never closes; only the unquoted reading has three fields.
            {"a quote never closed", "a,b,c\na,b,c\n1,\"x,3\n4,5,6\n", "a|b|c\na|b|c\n1|\"x|3\n4|5|6\n",
             {unquoted}},
            {"the stream ends inside quotes: the record just ends there", "a,b\nx,\"abc", "a|b\nx|abc",
             {literal}},
            {"both fit: the one that ends first", "x,y\nx,y\nx,y\n\"a,b\nc\"x\",d\n",
             "x|y\nx|y\nx|y\n\"a|b\nc\"x\"|d\n", {unquoted}},
            {"only the literal one has the usual count", "p,q\np,q\n\"a\"b,\"c\nd\",e\n", "p|q\np|q\na\"b,\"c d|e\n",
             {literal}},
            {"later quoted fields read literally too", "a,b,c\n\"a\"b\",\"c\"d\",e\n", "a|b|c\na\"b|c\"d|e\n",
             {literal}},
            {"neither has the usual count", "a,b\nc,d\n\"x\"y,z,w\n", "a|b\nc|d\nxy|z|w\n", {kept}},
            // The literal reading has two fields but runs past the first reading's LF.
            {"a reading that ends after the first one does not fit", "x,y\nx,y\n\"a\"b\nc\",d\n",
             "x|y\nx|y\nab\nc\"|d\n", {kept}},
            // The unquoted reading meets a second faulty field and reads it unquoted too.
            {"two faults in a record, re-read", "a,b,c\na,b,c\n\"x\"y,\"p\"q,r\n", "a|b|c\na|b|c\n\"x\"y|\"p\"q|r\n",
             {unquoted}},
            {"two faults in a record that stays as read", "a,b\na,b\n\"x\"y,\"p\"q,r\na,b\n",
             "a|b\na|b\nxy|pq|r\na|b\n", {kept}},
            {"each faulty record decided", "a,b\n\"x\"y,1\n\"p\"q,2\n", "a|b\n\"x\"y|1\n\"p\"q|2\n", {unquoted, unquoted}},
        },
        recovering());
}

TEST(reading_model, recovery_looks_no_further_than_the_window)
{
    // Four bytes, which puts the opening quote of the first two cases at offset 4. With 65535 x's
    // the closing quote is at 65540 and the y that makes the fault at 65541, 65537 bytes after the
    // opening one; one x fewer brings it to 65536, the last distance still decided.
    std::string head = "a,b\n";
    // Twelve bytes, so the quote is at offset 12. Counted from it, "x"y takes 0 to 3, 65530 w's
    // run to 65533, then come the comma, the z and the LF at 65536. One more w moves the LF to
    // 65537 and the unquoted reading no longer fits.
    std::string three = repeat("a,b\n", 3);   // a usual count of two
    // 120000 bytes, well beyond the 65536-byte window, and without a quote, so the field opened
    // before it in the first reading is never closed.
    std::string long_tail = repeat("e,f,g\n", 20000);
    expect_recoveries(
        {
            // Quote at 4, fault 65537 bytes after it: too far to look back.
            {"a fault too far after its quote", head + "\"" + std::string(65535, 'x') + "\"y,z\n",
             "a|b\n" + std::string(65535, 'x') + "y|z\n", {too_far}},
            // 65536 bytes after: decided, but the unquoted reading ends too far.
            {"a fault at the window's end", head + "\"" + std::string(65534, 'x') + "\"y,z\n",
             "a|b\n" + std::string(65534, 'x') + "y|z\n", {kept}},
            // The unquoted reading's LF 65536 bytes after the quote: in time.
            {"a reading that ends at the window's end", three + "\"x\"y" + std::string(65530, 'w') + ",z\n",
             repeat("a|b\n", 3) + "\"x\"y" + std::string(65530, 'w') + "|z\n", {unquoted}},
            {"a reading that ends a byte too far", three + "\"x\"y" + std::string(65531, 'w') + ",z\n",
             repeat("a|b\n", 3) + "xy" + std::string(65531, 'w') + "|z\n", {kept}},
            // The first reading takes in the rest of the stream, so it ends no
            // later than nothing: the unquoted reading ending at the LF fits.
            {"the first reading runs past the window", repeat("h,i,j\n", 3) + "\"a\"b,\"c,d\n" + long_tail,
             repeat("h|i|j\n", 3) + "\"a\"b|\"c|d\n" + repeat("e|f|g\n", 20000), {unquoted}},
            // No record ends in the window: no usual count, nothing fits.
            {"no usual count", "\"a\"b" + std::string(70000, 'c') + "\nd,e\n", "ab" + std::string(70000, 'c') + "\nd|e\n",
             {kept}},
        },
        recovering());
}

TEST(reading_model, recovery_gives_valid_csv_as_read)
{
    // Generated valid CSV: no fault, so nothing is re-read, and with quotes
    // at field starts or anywhere, recovering or not, the output is the same.
    std::mt19937 rng(20240105);
    // The remainder is used instead of a standard distribution because the generator's sequence is
    // fixed by the C++ standard while a distribution's results are not: the same trial number
    // gives the same input everywhere. n must not be zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const char *ends[] = {"\n", "\r\n", "\r"};
    const unsigned char seps[] = {',', ';', '\t', '|'};
    for (int trial = 0; trial < 400; trial++) {
        unsigned char sep = seps[pick(4)];
        std::string plain = "ab1 .,;|\t";
        // An unquoted separator would split the field, so it is taken out of the plain alphabet;
        // the other three candidates stay in as ordinary text. There is no quote in it either,
        // since with quotes anywhere one would open a section and the readings would differ.
        std::erase(plain, static_cast<char>(sep));
        // Inside quotes the separator and line breaks are legal text, so they come back. A quote
        // is added only in doubled form, in the loop below; a single one would close the field
        // early and make a fault.
        std::string quoted = plain + static_cast<char>(sep) + "\r\n";
        std::string in = pick(4) == 0 ? bom : "";
        std::size_t records = 1 + pick(6);
        for (std::size_t r = 0; r < records; r++) {
            std::size_t fields = 1 + pick(4);
            for (std::size_t f = 0; f < fields; f++) {
                if (f > 0)
                    in += static_cast<char>(sep);
                // From 0 to 4 units, so empty fields occur both bare and as a pair of quotes.
                std::size_t len = pick(5);
                if (pick(2)) {
                    in += '"';
                    for (std::size_t i = 0; i < len; i++)
                        in += pick(5) == 0 ? std::string("\"\"") : std::string(1, quoted[pick(quoted.size())]);
                    in += '"';
                } else {
                    for (std::size_t i = 0; i < len; i++)
                        in += plain[pick(plain.size())];
                }
            }
            // Records before the last need an end to stay apart. The last has one about half the
            // time, so streams that stop right after a closing quote or a separator are covered
            // too.
            if (r + 1 < records || pick(2))
                in += ends[pick(3)];
        }
        for (bool lf_ends : {false, true}) {
            SCOPED_TRACE(testing::Message() << "trial " << trial << (lf_ends ? ", -l" : ""));
            model_settings anywhere;
            anywhere.sep = sep;
            // In none of the alphabets above, so a separator left as text, or text taken for a
            // separator, always shows in the output.
            anywhere.delim = '^';
            anywhere.lf_ends = lf_ends;
            // Copied after separator, delimiter and record ends are set, as is recovers below from
            // this one, so the three settings differ in nothing but the quote rule and recovery.
            model_settings at_starts = anywhere;
            at_starts.quotes_at_field_starts = true;
            model_settings recovers = at_starts;
            recovers.recovery = true;
            // The expected text comes from the model itself, so this test shows that the three
            // settings agree, not that they are right; that rests on the cases worked out by hand.
            std::string want = model_convert(in, at_starts);
            EXPECT_EQ(model_convert(in, anywhere), want);
            model_result got = model_read(in, recovers);
            EXPECT_EQ(got.out, want);
            // Equal output is not enough: a false fault whose record was kept as read would give
            // the same text and be seen only here.
            EXPECT_TRUE(got.decisions.empty());
        }
    }
}

TEST(reading_model, lf_ends_every_record_in_one_lf)
{
    // Record ends are rewritten, not added: a stream that stops without one, such as "a\nb", gets
    // none. A CR takes an LF directly after it into the same end, so "a\r\r\n" has two ends, and
    // "a\n\rb" has two as well.
    model_settings lf = with_lf_ends(field_starts());
    model_settings replaced = lf;
    // Distinct marks for CR and LF show that a quoted pair becomes two replacements, while the
    // pair that ends the record becomes one LF.
    replaced.cr_repl = "<CR>";
    replaced.lf_repl = "<LF>";
    expect_conversions({
        {"CR LF", "a,b\r\nc\r\n", lf, "a|b\nc\n"},
        {"CR alone", "a\rb\r", lf, "a\nb\n"},
        {"LF alone", "a\nb", lf, "a\nb"},
        {"an empty CR LF record", "a\r\n\r\nb\r", lf, "a\n\nb\n"},
        {"a lone CR before a pair", "a\r\r\n", lf, "a\n\n"},
        {"LF then CR is two ends", "a\n\rb", lf, "a\n\nb"},
        {"a CR at the end", "a,b\r", lf, "a|b\n"},
        {"after a closing quote", "\"x\"\r\n\"y\"\r", lf, "x\ny\n"},
        {"inside quotes the replacements", "\"x\r\ny\",z\r\n", replaced, "x<CR><LF>y|z\n"},
        {"the byte-order mark at the start is dropped", bom + "\"a\",b\r\n", lf, "a|b\n"},
        {"the mark elsewhere stays", "a\n" + bom + "b", lf, "a\n" + bom + "b"},
        {"with quotes anywhere", "\"a\"b\r\n" + bom, with_lf_ends(model_settings{}), "ab\n" + bom},
        {"after a re-read record", "a,b,c\r\n1,\"x,3\r\n4,5,6\r\n", with_lf_ends(recovering()),
         "a|b|c\n1|\"x|3\n4|5|6\n"},
        {"the same without -l", "a,b,c\r\n1,\"x,3\r\n4,5,6\r\n", recovering(), "a|b|c\r\n1|\"x|3\r\n4|5|6\r\n"},
    });
}

TEST(reading_model, usual_field_count)
{
    struct count_case {
        const char *name;
        std::string in;
        std::optional<unsigned> count;
    };
    // A window that ends just after a three-field record with no line end.
    std::string edge = "a," + std::string(65528, 'b') + "\nx,y,z";
    // 2 + 65528 + 1 + 5 = 65536. The three cases built on edge mean something only at exactly this
    // size: one byte more and the final x,y,z is cut or its LF lies outside, leaving the two-field
    // record alone to count. Hence ASSERT, which stops the test.
    ASSERT_EQ(edge.size(), model_window);
    // An empty optional means that no record counted, which is different from a count of one. In
    // the case with records past the window, nine records of three fields would outvote three of
    // two if the whole stream were read.
    const count_case cases[] = {
        {"the most common count", "a,b\nc,d\ne,f,g\n", 2},
        {"a tie goes to the larger", "a,b\nc,d,e\n", 3},
        {"empty records are none", "a\r\n\r\n\r\nb,c\r\nd,e\n", 2},
        {"quoted separators and line breaks", "\"a\nb,c\",d\n\"e\",f\n", 2},
        {"no record", "", std::nullopt},
        {"line ends alone", "\n\r\n\r", std::nullopt},
        {"a byte-order mark alone", bom + "\n", std::nullopt},
        {"the stream ends at the window's end: its last record counts", edge, 3},
        {"a record cut by the window does not", edge + "z", 2},
        {"nor one whose LF lies past it", edge + "\n", 2},
        {"records past the window do not count", repeat("a,b\n", 3) + std::string(65536, 'x') + "\n" + repeat("p,q,r\n", 9), 2},
        {"a quote that swallows the window", "a,b\n\"open" + std::string(70000, 'x') + "\n" + repeat("1,2,3\n", 5), 2},
        {"a record longer than the window", std::string(70000, 'x') + "\na,b\n", std::nullopt},
    };
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_usual_field_count(c.in, ','), c.count);
    }
    // The table above always passes a comma; this checks that the separator argument is used, with
    // a quoted semicolon that must not split its field.
    EXPECT_EQ(model_usual_field_count("a;b;c\n\"x;y\";z\n", ';'), 3u);
}

TEST(reading_model, separator_guess)
{
    struct guess_case {
        const char *name;
        std::string in;
        unsigned char sep;
    };
    std::string cut_record = "a;b\n" + repeat("x,y,", 20000);   // longer than the window, no line end
    // Candidates are compared by the share of records that have their usual count: in the Smith,
    // John case the semicolon gives two fields in four records of four, the comma in three. Digits
    // matter as well: "1,5;2,25;3,0" and its next row split evenly by either sign, and "a,x;y,b"
    // shows the comma winning such a tie, yet the semicolon is expected because the commas there
    // all stand between digits.
    const guess_case cases[] = {
        {"commas", "a,b,c\n1,2,3\n", ','},
        {"semicolons", "a;b;c\n1;2;3\n", ';'},
        {"tabs", "a\tb\n1\t2\n", '\t'},
        {"pipes", "a|b\n1|2\n", '|'},
        {"an empty stream", "", ','},
        {"a single record", "a,b,c\n", ','},
        {"one column", "name\nAlice\nBob\nCarol\n", ','},
        {"one column of decimals", "1.5\n2.25\n3.125\n", ','},
        {"one column with a stray semicolon", "Alice\nBob; Jr.\nCarol\nDave\n", ','},
        {"the larger share of records with the usual count", "id;name\n1;Smith, John\n2;Doe, Jane\n3;Roe, Ann\n", ';'},
        {"a tie: a comma over a semicolon", "a,x;y,b\nc,z;w,d\n", ','},
        {"a tie: a tab over a comma", "chr1\t10\t20\t5,5,\t0,10,\nchr1\t30\t40\t4,4,\t0,6,\n", '\t'},
        {"a tie: a comma over a pipe", "Ag,780.88,,|a, b|\nPd,23036.01,,|c, d|\n", ','},
        {"a tie: a semicolon over a pipe", "a;b|c\nd;e|f\n", ';'},
        {"a preamble before commas",
         "Sales report\nGenerated 2024-01-05, by the shop\n\nid,name,price\n1,a,2.5\n2,b,3.5\n3,c,4\n4,d,5\n", ','},
        {"a preamble before semicolons", "Export\nStand: 05.01.2024\n\nid;name;price\n1;a;2,5\n2;b;3,5\n3;c;4\n", ';'},
        {"a preamble before tabs", "Measurements, station 4\nUnits: mm, degC\nid\ttemp\n1\t2.5\n2\t3.5\n3\t4\n", '\t'},
        {"a preamble with commas before decimal commas",
         "Kontoauszug, Girokonto, 2024\nKunde: Meier, Hans\nDatum;Text;Betrag\n02.01.;Miete;-800,00\n"
         "03.01.;Gehalt;2500,00\n05.01.;Strom;-45,10\n",
         ';'},
        {"decimal commas with a header", "Artikel;Menge;Preis\nApfel;3;1,25\nBirne;10;0,99\nKirsche;2;12,50\n", ';'},
        {"decimal commas without a header", "Apfel;3;1,25\nBirne;10;0,99\nKirsche;2;12,50\n", ';'},
        {"decimal commas only", "1,5;2,25;3,0\n4,75;5,5;6,125\n", ';'},
        {"decimal commas and thousands dots", "02.01.2024;Miete;-800,00;1.200,00\n03.01.2024;Gehalt;2.500,00;3.700,00\n", ';'},
        {"decimal commas in ragged rows", "A;1,5;2,5\nB;3,5\nC;4,5;5,5\n", ';'},
        {"decimal commas in one record", "Apfel;3;1,25\n", ';'},
        {"semicolon rows without commas leave the comma a candidate", "a;b\n" + repeat("x,y,", 100), ','},
        {"decimal commas in quotes", "\"Artikel\";\"Preis\"\n\"Apfel\";\"1,25\"\n\"Birne\";\"0,99\"\n", ';'},
        {"commas not all between digits stay a candidate", "Smith, John;12\nDoe, Jane;13\n", ','},
        {"quoted separators and line breaks, commas",
         "id,text,n\n1,\"hello, world; and\nmore; still\",3\n2,\"x;y\",4\n3,\"a\tb\",5\n", ','},
        {"quoted separators and line breaks, semicolons", "id;text;n\n1;\"a, b\nc, d\";3\n2;\"d, e, f\";4\n", ';'},
        // As many records of one count each way: the comma reading starts
        // each quoted field mid-field, reading its quote as text.
        {"a tie: quoted commas under semicolons", "0;\"text, with a comma\";0\n1;\"more, text\";7\n", ';'},
        {"a byte-order mark and CR LF", bom + "\"a\";\"b\"\r\n\"1\";\"2\"\r\n", ';'},
        {"comment lines led by #", "# one\n# two\n# three\n# four\na;b\n1;2\n", ';'},
        {"comment lines led by the separator", "; made by hand, for testing\n; another\n; a third\n1 2 3\n4 5 6\n",
         ','},
        {"records all led by # count after all", "#FF0000\tred\n#00FF00\tgreen\n", '\t'},
        {"records all led by the separator count after all", ";a\n;b\n;c\n", ';'},
        {"a record cut by the window does not count", cut_record, ';'},
        {"the same record ending the stream does", "a;b\n" + repeat("1,2,", 100), ','},
    };
    for (const guess_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(model_guess(c.in), c.sep);
    }
}

TEST(reading_model, guess_reads_with_recovery)
{
    // Neither the field-start rule nor recovery is set, yet the output and the decision below need
    // both: guessing brings them with it.
    model_settings guess;
    guess.guess = true;
    guess.sep = '|';   // not read: the guess decides
    model_result r = model_read("a;b;c\n1;\"x;3\n4;5;6\n", guess);
    EXPECT_EQ(r.sep, ';');
    EXPECT_EQ(r.out, "a|b|c\n1|\"x|3\n4|5|6\n");
    // ASSERT, because the lines below index the first decision and must not run on an empty list.
    ASSERT_EQ(r.decisions.size(), 1u);
    EXPECT_EQ(r.decisions[0].choice, model_choice::unquoted);
    // The first record takes offsets 0 to 5, then come the 1 at 6, the semicolon at 7 and the
    // quote at 8. The input is 19 bytes long, so the fault offset is one past the last byte.
    EXPECT_EQ(r.decisions[0].quote, 8u);
    EXPECT_EQ(r.decisions[0].fault, 19u);   // the stream ends inside the field
}

} // namespace
