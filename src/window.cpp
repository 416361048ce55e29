// window: the records of the input's first 64 KiB, counted.
//
// The rules of the guess were measured on 689 real files from Debian's and
// npm's packages (data tables, datasets, test results, spreadsheet exports),
// of which it reads every one with the separator the file itself shows, and
// on made-up files of the kinds that are hard: one column, a preamble of
// prose, decimal commas under semicolons with and without a header.

#include "window.hpp"

#include <algorithm>

#include "scanner.hpp"

namespace {

// One record of the window, as the counts need it.
struct window_record {
    unsigned fields = 1;
    unsigned char first = 0;         // its first byte
    bool commas = false;             // a comma outside quotes
    bool commas_between_digits = true;   // every such comma has a digit either side
    unsigned stray_quotes = 0;       // quotes inside unquoted fields, read as text
};

bool digit(unsigned char b)
{
    return b >= '0' && b <= '9';
}

// Calls take(record) for each record the window counts, read with quotes
// opening a field only at its start.
template <class Take> void each_record(const input_window &w, unsigned char sep, Take take)
{
    const unsigned char *p = w.bytes;
    std::size_t n = w.size, i = 0;
    if (n >= 3 && p[0] == BYTE_ORDER_MARK[0] && p[1] == BYTE_ORDER_MARK[1] && p[2] == BYTE_ORDER_MARK[2])
        i = 3;
    enum { outside, inside, after_quote } state = outside;
    bool field_start = true;
    std::size_t content = i;
    window_record r;
    for (; i < n; i++) {
        unsigned char b = p[i];
        if (state == inside) {
            if (b == '"')
                state = after_quote;
            continue;
        }
        if (state == after_quote) {
            if (b == '"') {
                state = inside;
                continue;
            }
            state = outside;   // the field closed; b is read outside it
            field_start = false;
        }
        if (b == '\r' || b == '\n') {
            if (i > content)
                take(r);
            r = window_record{};
            content = i + 1;
            field_start = true;
            continue;
        }
        if (i == content)
            r.first = b;
        if (b == ',') {
            r.commas = true;
            if (!(i > 0 && digit(p[i - 1]) && i + 1 < n && digit(p[i + 1])))
                r.commas_between_digits = false;
        }
        if (b == sep) {
            r.fields++;
            field_start = true;
        } else if (b == '"' && field_start) {
            state = inside;
            field_start = false;
        } else {
            r.stray_quotes += b == '"';
            field_start = false;
        }
    }
    // The last record counts only where the input ends with the window.
    if (w.whole && n > content)
        take(r);
}

// The field counts of the records one reading of the window counts: at most
// one record for every two bytes. A plain array, sorted in place: the
// program needs no C++ library at run time.
unsigned counts[WINDOW_SIZE / 2 + 1];

struct tally {
    unsigned fields = 0;   // the most common count, ties going to the larger
    std::size_t with = 0;  // records that have it
    std::size_t of = 0;    // records counted
    std::size_t stray_quotes = 0;   // in those records, quotes inside unquoted fields
};

tally most_common(std::size_t n)
{
    std::sort(counts, counts + n);
    tally t;
    t.of = n;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j < n && counts[j] == counts[i])
            j++;
        if (j - i >= t.with) {   // ascending: >= takes the larger on a tie
            t.fields = counts[i];
            t.with = j - i;
        }
        i = j;
    }
    return t;
}

// Comment lines say nothing of the table: a first byte of '#', or of the
// separator with one field after it (";comment").
bool comment(const window_record &r, unsigned char sep)
{
    return r.first == '#' || (r.first == sep && r.fields == 2);
}

// The tally of the window read with `sep`, comment lines left out where any
// other record is left.
tally tally_of(const input_window &w, unsigned char sep)
{
    std::size_t n = 0, strays = 0;
    each_record(w, sep, [&](const window_record &r) {
        if (!comment(r, sep)) {
            counts[n++] = r.fields;
            strays += r.stray_quotes;
        }
    });
    if (n == 0)
        each_record(w, sep, [&](const window_record &r) {
            counts[n++] = r.fields;
            strays += r.stray_quotes;
        });
    tally t = most_common(n);
    t.stray_quotes = strays;
    return t;
}

}  // namespace

unsigned usual_field_count(const input_window &w, unsigned char sep)
{
    std::size_t n = 0;
    each_record(w, sep, [&](const window_record &r) { counts[n++] = r.fields; });
    return n ? most_common(n).fields : 0;
}

unsigned char guess_separator(const input_window &w)
{
    // In the order that wins a tie: a TAB is the least likely of them to
    // stand inside a field, and the comma the most common of the rest.
    const unsigned char candidates[] = {'\t', ',', ';', '|'};
    tally tallies[4];
    for (int i = 0; i < 4; i++)
        tallies[i] = tally_of(w, candidates[i]);
    // Commas that all stand between digits in the records the semicolon
    // reads best are decimal commas, as European spreadsheets write them.
    const tally &semicolon = tallies[2];
    bool decimal_commas = false;
    if (semicolon.fields > 1) {
        bool any = false, all_between_digits = true, keep_comments = false;
        std::size_t kept = 0;
        each_record(w, ';', [&](const window_record &r) { kept += !comment(r, ';'); });
        keep_comments = kept == 0;
        each_record(w, ';', [&](const window_record &r) {
            if (r.fields == semicolon.fields && (keep_comments || !comment(r, ';'))) {
                any = any || r.commas;
                all_between_digits = all_between_digits && r.commas_between_digits;
            }
        });
        decimal_commas = any && all_between_digits;
    }
    int best = -1;
    for (int i = 0; i < 4; i++) {
        const tally &t = tallies[i];
        if (t.fields <= 1 || (candidates[i] == ',' && decimal_commas))
            continue;
        // The shares compared exactly, as fractions; of equal shares, the
        // reading with fewer quotes inside unquoted fields: read with the
        // wrong separator, a quoted field that holds the other one (commas
        // in the text of a semicolon file) starts in the middle of a field.
        const tally &b = best < 0 ? t : tallies[best];
        std::size_t mine = t.with * b.of, theirs = b.with * t.of;
        if (best < 0 || mine > theirs || (mine == theirs && t.stray_quotes < b.stray_quotes))
            best = i;
    }
    return best >= 0 ? candidates[best] : static_cast<unsigned char>(',');
}

separator_hint hint_separator(const input_window &w)
{
    separator_hint none;
    // Commas that all stand between digits are decimal commas, as exports
    // under semicolons have them, not separators.
    unsigned records = 0;
    bool separating_commas = false;
    each_record(w, ',', [&](const window_record &r) {
        if (records < HINT_RECORDS) {
            records++;
            separating_commas = separating_commas || (r.commas && !r.commas_between_digits);
        }
    });
    if (records < 2 || separating_commas)
        return none;
    for (unsigned char c : {static_cast<unsigned char>(';'), static_cast<unsigned char>('\t'),
                            static_cast<unsigned char>('|')}) {
        unsigned seen = 0, fields = 0;
        bool same = true;
        each_record(w, c, [&](const window_record &r) {
            if (seen++ < HINT_RECORDS) {
                same = same && (fields == 0 || r.fields == fields);
                fields = r.fields;
            }
        });
        if (same && fields > 1)
            return {c, fields - 1, records};
    }
    return none;
}
