// A second, independent account of how ploxa reads its input: each reading
// written out from its rules, byte by byte and record by record, with no
// regard for speed and nothing shared with the program's own code, so that
// the conversion can be held to it on generated input.
//
// The model takes one stream. The program reads several inputs as one
// stream, except that a UTF-8 byte-order mark counts at the start of each
// input; compare the two on one input at a time.
//
// The model assumes that the stream holds no output delimiter (the program
// refuses such input), unless escaping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// How far the program looks: the separator guess and the usual field count
// read the stream's first model_window bytes, and a record re-read after a
// fault must end within model_window bytes after the quote that opened the
// faulty field.
inline constexpr std::size_t model_window = 65536;

struct model_settings {
    unsigned char sep = ',';         // -F
    unsigned char delim = '|';       // -d
    const char *cr_repl = nullptr;   // -r: a CR inside quotes; null is one space
    const char *lf_repl = nullptr;   // -n: an LF inside quotes; null is one space
    // -x: a quote opens a quoted field only as a field's first byte. Without
    // it a quote opens a quoted section wherever it stands outside quotes.
    bool quotes_at_field_starts = false;
    // A record with a stray quote is re-read at its first fault, where
    // another reading fits the file better (-x as it is now). Reads quotes
    // at field starts whatever quotes_at_field_starts says.
    bool recovery = false;
    // -l: every record ends in one LF, and a byte-order mark at the start is
    // dropped.
    bool lf_ends = false;
    // -e: the bytes of fields are written escaped for loaders: a backslash,
    // TAB, CR, LF and the delimiter as a backslash and \\, t, r, n or the
    // delimiter; a CR or LF inside quotes is such a byte unless -r or -n
    // replace it, and a replacement's bytes are escaped the same. Implies
    // lf_ends. With it the stream may hold the delimiter.
    bool escape = false;
    // -a: the separator is guessed from the stream (sep is not used), and
    // the reading is quotes at field starts with recovery. With -F as well
    // the program does not guess: give sep, recovery and no guess instead.
    bool guess = false;
};

// How the recovery decided a record that had a fault.
enum class model_choice {
    kept,         // no other reading qualified: the first reading stands
    literal,      // the faulty field stays quoted, its inner quotes written as text
    unquoted,     // the faulty field's opening quote is text, the field unquoted
    too_far,      // the fault lies too far after the opening quote to look back
};

struct model_decision {
    std::size_t quote;       // offset of the faulty field's opening quote
    std::size_t fault;       // offset of the fault (the stream's length if it ends inside quotes)
    model_choice choice;
};

struct model_result {
    std::string out;
    unsigned char sep = ',';                  // the separator read with (guessed or given)
    std::vector<model_decision> decisions;    // one per faulty record, in order, with recovery
};

model_result model_read(const std::string &stream, const model_settings &settings);

// What the program writes for the stream.
std::string model_convert(const std::string &stream, const model_settings &settings);

// The most common field count among the records of the stream's first
// model_window bytes, read with quotes at field starts and no recovery
// (ties to the larger count); none when the window holds no record.
std::optional<unsigned> model_usual_field_count(const std::string &stream, unsigned char sep);

// The separator -a guesses: TAB, ',', ';' or '|'. Give the stream, or at
// least its first model_window + 1 bytes, so that the model can tell a
// record cut by the window from the stream's last one.
unsigned char model_guess(const std::string &stream);
