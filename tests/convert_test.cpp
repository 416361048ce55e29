// The scanner against its transition table.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "scanner.hpp"

namespace {

// Flattens the scanner's two flags into one value: OUTSIDE has neither set, INSIDE has only
// in_quotes, AFTER_QUOTE has both.
enum state { OUTSIDE, INSIDE, AFTER_QUOTE };

scanner in_state(state s)
{
    scanner scan;
    scan.in_quotes = s != OUTSIDE;
    scan.quote_pending = s == AFTER_QUOTE;
    return scan;
}

dialect with_delimiter(unsigned char delim)
{
    dialect d;
    d.out_delim = delim;
    d.settle();
    return d;
}

// Tests quote_pending first, since in_quotes is also set when in_state builds AFTER_QUOTE.
state state_of(const scanner &scan)
{
    return scan.quote_pending ? AFTER_QUOTE : scan.in_quotes ? INSIDE : OUTSIDE;
}

struct transition {
    state from;
    int byte;       // -1: any byte not listed for this state
    int result;     // byte class
    int written;    // byte after the step (-1: unchanged)
    state to;
};

// The dialect, written as data. The delimiter is tested elsewhere: it is fatal.
const transition table[] = {
    {OUTSIDE, '"', DROP, -1, INSIDE},
    {OUTSIDE, ',', EMIT, '|', OUTSIDE},
    {OUTSIDE, -1, EMIT, -1, OUTSIDE},
    {INSIDE, '"', DROP, -1, AFTER_QUOTE},
    {INSIDE, '\r', QUOTED_CR, -1, INSIDE},
    {INSIDE, '\n', QUOTED_LF, -1, INSIDE},
    {INSIDE, -1, EMIT, -1, INSIDE},
    {AFTER_QUOTE, '"', EMIT, -1, INSIDE},
    {AFTER_QUOTE, ',', EMIT, '|', OUTSIDE},
    {AFTER_QUOTE, -1, EMIT, -1, OUTSIDE},
};

// Searches twice so that an exact row wins over the -1 row wherever each stands in the table. For
// INSIDE and ',', no exact row exists, so the second pass gives EMIT, unchanged, INSIDE.
const transition &lookup(state from, int byte)
{
    for (const auto &t : table)
        if (t.from == from && t.byte == byte)
            return t;
    for (const auto &t : table)
        if (t.from == from && t.byte == -1)
            return t;
    // Reached only if a state has no -1 row; the exception then fails the running test.
    throw std::logic_error("incomplete table");
}

TEST(classify_byte, every_state_and_byte_follows_the_table)
{
    for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
        for (int byte = 0; byte < 256; byte++) {
            // This is the delimiter used below, and without the skip lookup would match it to a -1
            // row expecting EMIT.
            if (byte == '|')
                continue;
            const transition &want = lookup(from, byte);
            scanner scan = in_state(from);
            // classify_byte can rewrite b in place, so byte keeps the original for the comparison.
            unsigned char b = static_cast<unsigned char>(byte);
            EXPECT_EQ(scan.classify_byte(b, with_delimiter('|')), want.result) << from << " " << byte;
            EXPECT_EQ(b, want.written < 0 ? byte : want.written) << from << " " << byte;
            EXPECT_EQ(state_of(scan), want.to) << from << " " << byte;
        }
    }
}

// The delimiter ends the conversion before any quote handling: it changes
// neither the byte nor the state.
TEST(classify_byte, delimiter_is_found_in_every_state)
{
    // The quote, comma, CR and LF have table rows of their own, so they show that the delimiter
    // check wins over them. NUL is appended as a char, which makes it a sixth element.
    for (char c : std::string("|,\"\r\n", 5) + '\0') {
        unsigned char delim = static_cast<unsigned char>(c);
        for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
            scanner scan = in_state(from);
            unsigned char b = delim;
            EXPECT_EQ(scan.classify_byte(b, with_delimiter(delim)), IS_DELIMITER) << from << " " << int{delim};
            EXPECT_EQ(b, delim);
            EXPECT_EQ(state_of(scan), from);
        }
    }
}

}  // namespace
