#include "reading_model.hpp"

#include <cstdint>
#include <map>
#include <set>

namespace {

constexpr unsigned char quote = '"';
constexpr unsigned char cr = '\r';
constexpr unsigned char lf = '\n';
constexpr std::size_t nowhere = SIZE_MAX;

unsigned char at(const std::string &s, std::size_t i)
{
    return static_cast<unsigned char>(s[i]);
}

bool digit_at(const std::string &s, std::size_t i)
{
    return i < s.size() && at(s, i) >= '0' && at(s, i) <= '9';
}

bool starts_with_bom(const std::string &s)
{
    return s.size() >= 3 && at(s, 0) == 0xEF && at(s, 1) == 0xBB && at(s, 2) == 0xBF;
}

// One way of reading a record: the settings, and what a re-read after a
// fault changes.
struct reading {
    unsigned char sep = ',';
    unsigned char delim = '|';
    std::string cr_repl = " ";
    std::string lf_repl = " ";
    bool field_start_quotes = false;
    bool lf_ends = false;
    bool escape = false;
    // Quotes read as text although they stand where a field starts.
    std::set<std::size_t> text_quotes;
    // Quoted fields opened here or later are closed only by a quote before
    // the separator, CR, LF or the end: a quote before anything else is text.
    std::size_t literal_from = nowhere;
};

struct record {
    std::string out;                  // what the record writes, its end included
    std::size_t content = 0;          // its first byte, past a byte-order mark
    std::size_t end = 0;              // the CR or LF that ends it, or the stream's length
    std::size_t next = 0;             // where the next record starts
    unsigned fields = 1;
    bool commas = false;                 // a comma outside quotes
    bool commas_between_digits = true;   // every comma outside quotes has a digit either side
    unsigned text_quotes = 0;            // quotes outside quotes where no field starts: text
    bool faulted = false;             // the first fault, if any:
    std::size_t fault = 0;            //   where it is
    std::size_t fault_quote = 0;      //   the opening quote of the field it is in

    bool empty() const { return end == content; }
};

// Bytes of a field as they are written: escaped, with -e, where a loader
// would read them otherwise.
void put_data(record &r, const reading &how, const std::string &bytes)
{
    for (char c : bytes) {
        unsigned char b = static_cast<unsigned char>(c);
        if (!how.escape || !(b == '\\' || b == '\t' || b == cr || b == lf || b == how.delim)) {
            r.out += c;
            continue;
        }
        r.out += '\\';
        r.out += b == '\t' ? 't' : b == cr ? 'r' : b == lf ? 'n' : c;
    }
}

void put_data(record &r, const reading &how, unsigned char b)
{
    put_data(r, how, std::string(1, static_cast<char>(b)));
}

// A CR or LF outside quotes ends the record; with lf_ends a CR LF pair is
// one LF, written for the CR, and a lone CR is an LF too.
void write_record_end(record &r, const std::string &s, std::size_t i, const reading &how)
{
    unsigned char b = at(s, i);
    if (!how.lf_ends)
        r.out += static_cast<char>(b);
    else if (b == cr || i == 0 || at(s, i - 1) != cr)
        r.out += '\n';
    // An LF outside quotes right after a CR always follows a CR that ended
    // a record: a CR inside quotes leaves the LF inside too.
}

// Reads the record that starts at `start` (where a field starts, outside
// quotes), up to and including its end.
record read_record(const std::string &s, std::size_t start, const reading &how)
{
    enum { outside, inside, after_quote } state = outside;
    record r;
    std::size_t i = start;
    if (start == 0 && starts_with_bom(s)) {
        // A mark for the encoding, not text: a quote right after it opens the first field.
        if (!how.lf_ends)
            r.out.append(s, 0, 3);
        i = 3;
    }
    r.content = i;
    bool field_start = true;
    std::size_t opened = 0;   // where the quoted field being read opened
    auto literal = [&] { return how.literal_from != nowhere && opened >= how.literal_from; };
    auto note_fault = [&](std::size_t where) {
        if (!r.faulted) {
            r.faulted = true;
            r.fault = where;
            r.fault_quote = opened;
        }
    };

    for (; i < s.size(); i++) {
        unsigned char b = at(s, i);
        if (state == after_quote) {
            if (b == quote) {   // a doubled quote is one quote
                put_data(r, how, quote);
                state = inside;
                continue;
            }
            bool closes = b == how.sep || b == cr || b == lf;
            if (!closes && literal()) {
                put_data(r, how, quote);
                put_data(r, how, b);
                state = inside;
                continue;
            }
            if (!closes)
                note_fault(i);
            // The field closed at the quote; this byte is read outside
            // quotes, though not where a field starts.
            state = outside;
            field_start = false;
        }
        if (state == inside) {
            if (b == quote)
                state = after_quote;
            else if (b == cr)
                put_data(r, how, how.cr_repl);
            else if (b == lf)
                put_data(r, how, how.lf_repl);
            else
                put_data(r, how, b);
            continue;
        }
        if (b == cr || b == lf) {
            write_record_end(r, s, i, how);
            r.end = i;
            r.next = i + 1;
            return r;
        }
        if (b == ',') {
            r.commas = true;
            if (!(i > 0 && digit_at(s, i - 1) && digit_at(s, i + 1)))
                r.commas_between_digits = false;
        }
        bool opens = how.field_start_quotes ? field_start && !how.text_quotes.count(i) : true;
        if (b == how.sep) {
            r.out += static_cast<char>(how.delim);
            r.fields++;
            field_start = true;
        } else if (b == quote && opens) {
            state = inside;
            opened = i;
            field_start = false;
        } else {
            if (b == quote)
                r.text_quotes++;
            put_data(r, how, b);
            field_start = false;
        }
    }
    r.end = r.next = s.size();
    // Ending right after a closing quote closes the field properly.
    if (state == inside && !literal())
        note_fault(s.size());
    return r;
}

// The faulty field's opening quote read as text and the field as unquoted;
// any later field of the record with a fault is read so in turn.
record read_unquoted(const std::string &s, std::size_t start, reading how, std::size_t first_quote)
{
    how.text_quotes.insert(first_quote);
    for (;;) {
        record r = read_record(s, start, how);
        if (!r.faulted)
            return r;
        how.text_quotes.insert(r.fault_quote);
    }
}

// The records of the stream's first model_window bytes: those whose CR or LF
// lies in the window, and the last one if the stream ends in the window.
// Empty records are none.
std::vector<record> window_records(const std::string &s, unsigned char sep)
{
    reading how;
    how.sep = sep;
    how.field_start_quotes = true;
    std::vector<record> found;
    bool whole = s.size() <= model_window;
    for (std::size_t pos = 0; pos < s.size();) {
        record r = read_record(s, pos, how);
        bool inside_window = r.end < s.size() ? r.end < model_window : whole;
        if (!inside_window)
            break;
        if (!r.empty())
            found.push_back(r);
        pos = r.next;
    }
    return found;
}

struct tally {
    unsigned fields = 0;     // the most common field count (ties: the larger)
    std::size_t with = 0;    // records that have it
    std::size_t of = 0;      // records counted
    std::size_t text_quotes = 0;   // quotes read as text in the records counted
};

tally most_common(const std::vector<record> &recs)
{
    std::map<unsigned, std::size_t> by_count;
    for (const record &r : recs)
        by_count[r.fields]++;
    tally t;
    t.of = recs.size();
    for (const auto &[fields, n] : by_count)   // ascending, so >= takes the larger on a tie
        if (n >= t.with) {
            t.fields = fields;
            t.with = n;
        }
    return t;
}

// A record at its first fault: the two other readings of it from the faulty
// field's opening quote, and the one that fits.
record decide(const std::string &s, std::size_t start, const reading &how, const record &first,
              std::optional<unsigned> usual, model_decision &decision)
{
    std::size_t q = first.fault_quote;
    decision = {q, first.fault, model_choice::kept};
    if (first.fault - q > model_window) {
        decision.choice = model_choice::too_far;
        return first;
    }
    // A reading qualifies if it ends within the window after the quote, no
    // later than the first reading (if that ends within the window), and
    // has the usual number of fields.
    std::size_t last = q + model_window;
    std::size_t first_end = first.end <= last ? first.end : nowhere;
    auto qualifies = [&](const record &r) {
        return usual && r.fields == *usual && r.end <= last && r.end <= first_end;
    };
    reading lit = how;
    lit.literal_from = q;
    record literal = read_record(s, start, lit);
    record unquoted = read_unquoted(s, start, how, q);
    bool literal_fits = qualifies(literal);
    bool unquoted_fits = qualifies(unquoted);
    // The one that ends first; on a tie the literal one.
    if (literal_fits && (!unquoted_fits || literal.end <= unquoted.end)) {
        decision.choice = model_choice::literal;
        return literal;
    }
    if (unquoted_fits) {
        decision.choice = model_choice::unquoted;
        return unquoted;
    }
    return first;
}

} // namespace

model_result model_read(const std::string &stream, const model_settings &settings)
{
    model_result result;
    bool recovering = settings.guess || settings.recovery;
    result.sep = settings.guess ? model_guess(stream) : settings.sep;

    reading how;
    how.sep = result.sep;
    how.delim = settings.delim;
    // Escaped, a line break inside quotes is data like any other byte.
    how.cr_repl = settings.cr_repl ? settings.cr_repl : settings.escape ? "\r" : " ";
    how.lf_repl = settings.lf_repl ? settings.lf_repl : settings.escape ? "\n" : " ";
    how.field_start_quotes = recovering || settings.quotes_at_field_starts;
    how.lf_ends = settings.lf_ends || settings.escape;
    how.escape = settings.escape;
    std::optional<unsigned> usual;
    if (recovering)
        usual = model_usual_field_count(stream, result.sep);

    for (std::size_t pos = 0; pos < stream.size();) {
        record r = read_record(stream, pos, how);
        if (recovering && r.faulted) {
            model_decision d{};
            r = decide(stream, pos, how, r, usual, d);
            result.decisions.push_back(d);
        }
        result.out += r.out;
        pos = r.next;
    }
    return result;
}

std::string model_convert(const std::string &stream, const model_settings &settings)
{
    return model_read(stream, settings).out;
}

std::optional<unsigned> model_usual_field_count(const std::string &stream, unsigned char sep)
{
    std::vector<record> recs = window_records(stream, sep);
    if (recs.empty())
        return std::nullopt;
    return most_common(recs).fields;
}

unsigned char model_guess(const std::string &stream)
{
    // The candidates, in the order that wins a tie: a TAB is the least
    // likely of them to stand inside a field, the comma the most common
    // separator of the rest.
    const unsigned char order[] = {'\t', ',', ';', '|'};
    struct candidate {
        unsigned char sep;
        tally t;
        std::vector<record> counted;
    };
    std::vector<candidate> qualified;
    for (unsigned char c : order) {
        std::vector<record> recs = window_records(stream, c);
        // Comment lines say nothing of the table: a record led by '#', and
        // one whose only separator is its first byte (";comment").
        std::vector<record> counted;
        for (const record &r : recs) {
            unsigned char first = at(stream, r.content);
            if (first != '#' && !(first == c && r.fields == 2))
                counted.push_back(r);
        }
        if (counted.empty())
            counted = recs;
        if (counted.empty())
            continue;
        tally t = most_common(counted);
        for (const record &r : counted)
            t.text_quotes += r.text_quotes;
        if (t.fields > 1)
            qualified.push_back({c, t, counted});
    }

    // Decimal commas: where semicolons separate the fields and the records
    // with their most common count have commas, all between two digits,
    // those are decimal commas, not separators.
    const candidate *semicolon = nullptr;
    for (const candidate &q : qualified)
        if (q.sep == ';')
            semicolon = &q;
    bool decimal_commas = false;
    if (semicolon) {
        bool any = false;
        bool all_between_digits = true;
        for (const record &r : semicolon->counted)
            if (r.fields == semicolon->t.fields) {
                any = any || r.commas;
                all_between_digits = all_between_digits && r.commas_between_digits;
            }
        decimal_commas = any && all_between_digits;
    }

    // The largest share of records with the most common count; the shares
    // compared exactly, as with/of fractions. Of equal shares, the one whose
    // records read fewer quotes as text: read with the wrong separator, a
    // quoted field holding the right one starts in the middle of a field.
    const candidate *best = nullptr;
    for (const candidate &q : qualified) {
        if (q.sep == ',' && decimal_commas)
            continue;
        if (!best) {
            best = &q;
            continue;
        }
        std::size_t mine = q.t.with * best->t.of, theirs = best->t.with * q.t.of;
        if (mine > theirs || (mine == theirs && q.t.text_quotes < best->t.text_quotes))
            best = &q;
    }
    return best ? best->sep : static_cast<unsigned char>(',');
}
