// window: what the first 64 KiB of a run's input say of its dialect: the
// number of fields most records have, which decides how a record with a
// stray quote is read again (recovery.cpp), and, with -a, the separator.
#pragma once

#include <cstddef>

// How much of the input's start is looked at.
constexpr std::size_t WINDOW_SIZE = 64 * 1024;

// The window: the first bytes of the input, at most WINDOW_SIZE, and whether
// they are all of it (the input ended within them), so that its last record
// counts although no line break ends it.
struct input_window {
    const unsigned char *bytes;
    std::size_t size;
    bool whole;
};

// The most common count of fields among the window's records, read with
// quotes opening a field only at its start and `sep` between fields, a tie
// going to the larger count; 0 where the window holds no record. A record
// counts where its CR or LF lies in the window (or, in a whole input, where
// the input ends it); an empty one does not count, and a UTF-8 byte-order
// mark at the start is not part of the first.
unsigned usual_field_count(const input_window &w, unsigned char sep);

// The separator the window reads best with (-a): of TAB, comma, semicolon and
// '|', the one whose most common field count, above one, covers the largest
// share of the window's records, ties going in that order; the comma where
// none gives more than one field. Comment lines (a first byte of '#', or of
// the candidate with nothing after it but one field) are left out where any
// other record is left, and commas that all stand between digits in the
// semicolon reading's records are decimal commas, not separators.
unsigned char guess_separator(const input_window &w);

// Read with the comma by default, an input whose first records (at least two,
// at most HINT_RECORDS of the window) hold no comma outside quotes, but for
// decimal commas between digits, and each the same count of another
// separator (semicolon, TAB, '|') was most likely exported with that one. What to tell the user; `sep` is 0 where nothing.
constexpr unsigned HINT_RECORDS = 20;
struct separator_hint {
    unsigned char sep = 0;
    unsigned per_record = 0;   // that many in each
    unsigned records = 0;      // of that many records
};
separator_hint hint_separator(const input_window &w);
