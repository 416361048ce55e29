/*
 * Generates pseudo-random CSV, one record at a time, from a seeded generator. The record function
 * picks the fields for a shape and has the small writers append them to the caller's string, with
 * each choice drawn from the same random sequence. The state is carried from record to record, so
 * adding, removing or reordering a draw changes the bytes that follow.
 */
#include "csv_shapes.hpp"

namespace {

// xorshift64*: fast, and the same sequence everywhere.
struct rng {
    std::uint64_t s;
    std::uint64_t next()
    {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 0x2545F4914F6CDD1DULL;
    }
    // n must not be zero, as it is the divisor.
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

const char *const words[] = {"alpha", "beta", "gamma", "delta", "river", "stone", "north",
                             "quiet", "market", "report", "value", "window", "paper", "light"};
constexpr unsigned word_count = sizeof words / sizeof words[0];

void number(rng &r, std::string &out)
{
    out += std::to_string(r.next() % 1000000);
    // About one number in three gets a fraction, without zero padding: a draw of 5 gives ".5", not
    // ".05".
    if (r.below(3) == 0) {
        out += '.';
        out += std::to_string(r.below(100));
    }
}

void phrase(rng &r, std::string &out, unsigned count)
{
    for (unsigned i = 0; i < count; i++) {
        if (i)
            out += ' ';
        out += words[r.below(word_count)];
    }
}

// A quoted field with commas, doubled quotes and, now and then, a line break.
void quoted_phrase(rng &r, std::string &out, unsigned count, unsigned break_one_in)
{
    out += '"';
    for (unsigned i = 0; i < count; i++) {
        if (i)
            out += r.below(4) == 0 ? ", " : " ";
        if (r.below(10) == 0) {
            out += "\"\"";
            out += words[r.below(word_count)];
            out += "\"\"";
        } else {
            out += words[r.below(word_count)];
        }
        // Zero turns line breaks off; testing it first also keeps below() from dividing by zero.
        if (break_one_in && r.below(break_one_in) == 0)
            out += r.below(2) ? "\n" : "\r\n";
    }
    out += '"';
}

void record(csv_shape shape, rng &r, std::string &out)
{
    switch (shape) {
    case csv_shape::numeric:
        for (unsigned f = 0; f < 10; f++) {
            if (f)
                out += ',';
            number(r, out);
        }
        break;
    case csv_shape::mixed:
        for (unsigned f = 0; f < 8; f++) {
            if (f)
                out += ',';
            // Kinds 2 and 3 both give a number, so about half the fields are numeric.
            unsigned kind = r.below(4);
            if (kind == 0)
                quoted_phrase(r, out, 1 + r.below(5), 40);
            else if (kind == 1)
                phrase(r, out, 1);
            else
                number(r, out);
        }
        break;
    case csv_shape::quoted:
        for (unsigned f = 0; f < 8; f++) {
            if (f)
                out += ',';
            out += '"';
            if (r.below(2))
                number(r, out);
            else
                phrase(r, out, 1 + r.below(3));
            out += '"';
        }
        break;
    case csv_shape::text:
        number(r, out);
        out += ',';
        // 60 to 179 words, with a line break after about one in 25.
        quoted_phrase(r, out, 60 + r.below(120), 25);
        out += ',';
        quoted_phrase(r, out, 5 + r.below(20), 0);
        break;
    }
    out += '\n';
}

}  // namespace

bool parse_shape(const std::string &name, csv_shape *shape)
{
    if (name == "numeric")
        *shape = csv_shape::numeric;
    else if (name == "mixed")
        *shape = csv_shape::mixed;
    else if (name == "quoted")
        *shape = csv_shape::quoted;
    else if (name == "text")
        *shape = csv_shape::text;
    else
        return false;
    return true;
}

// Adding 1 makes seed 0 start from state 1; from state 0 the shifts would yield zeros forever.
csv_generator::csv_generator(csv_shape shape, std::uint64_t seed)
    : shape_(shape), state_(seed * 0x9E3779B97F4A7C15ULL + 1)
{
}

void csv_generator::append_records(std::string &out, std::size_t size)
{
    // Bytes already in out count towards size, and the last record may run past it.
    while (out.size() < size)
        append_record(out);
}

void csv_generator::append_record(std::string &out)
{
    rng r{state_};
    record(shape_, r, out);
    // Without this the next call would repeat the same record.
    state_ = r.s;
}
