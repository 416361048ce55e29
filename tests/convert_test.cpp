// The scanner against its transition table.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "convert.hpp"

namespace {

enum state { OUTSIDE, INSIDE, AFTER_QUOTE };

void set_state(state s)
{
    in_quotes = s != OUTSIDE;
    quote_pending = s == AFTER_QUOTE;
}

state get_state()
{
    return quote_pending ? AFTER_QUOTE : in_quotes ? INSIDE : OUTSIDE;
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

const transition &lookup(state from, int byte)
{
    for (const auto &t : table)
        if (t.from == from && t.byte == byte)
            return t;
    for (const auto &t : table)
        if (t.from == from && t.byte == -1)
            return t;
    throw std::logic_error("incomplete table");
}

TEST(classify_byte, every_state_and_byte_follows_the_table)
{
    out_delim = '|';
    for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
        for (int byte = 0; byte < 256; byte++) {
            if (byte == '|')
                continue;
            const transition &want = lookup(from, byte);
            set_state(from);
            unsigned char b = static_cast<unsigned char>(byte);
            EXPECT_EQ(classify_byte(b), want.result) << from << " " << byte;
            EXPECT_EQ(b, want.written < 0 ? byte : want.written) << from << " " << byte;
            EXPECT_EQ(get_state(), want.to) << from << " " << byte;
        }
    }
    set_state(OUTSIDE);
}

TEST(classify_byte, delimiter_is_fatal_in_every_state)
{
    for (char c : std::string("|,\"\r\n", 5) + '\0') {
        unsigned char delim = static_cast<unsigned char>(c);
        out_delim = delim;
        for (state from : {OUTSIDE, INSIDE, AFTER_QUOTE}) {
            set_state(from);
            unsigned char b = delim;
            EXPECT_THROW(classify_byte(b), std::runtime_error);
        }
    }
    out_delim = '|';
    set_state(OUTSIDE);
}

}  // namespace
