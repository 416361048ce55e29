// run: the entry routine and the option reader, and the one place where a
// run ends: every outcome of the conversion comes back here to be reported
// and turned into the exit status.

#include "run.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.hpp"
#include "input.hpp"
#include "output.hpp"
#include "report.hpp"
#include "run_platform.hpp"

static const char USAGE[] = "usage: ploxa [-Vh] [-d delimiter] [-r repl] [-n repl] [file ...]\n";
static const char VERSION[] = "ploxa-0.9.1\n";
// What --help writes: the usage, then every option.
static const char HELP[] =
    "usage: ploxa [-Vh] [-d delimiter] [-r repl] [-n repl] [file ...]\n"
    "\n"
    "Turns CSV into delimited text for line tools: separators outside quotes become\n"
    "the delimiter, quoting is removed, and line breaks inside quoted fields become\n"
    "a replacement. Reads each file in turn, or standard input (also as -).\n"
    "\n"
    "  -d delimiter  output delimiter: one byte, or \\t, \\n, \\0 (default |)\n"
    "  -r repl       replaces each CR inside a quoted field (default one space)\n"
    "  -n repl       replaces each LF inside a quoted field (default one space)\n"
    "  -F sep        the input's separator in place of the comma: one byte, \\t or \\0\n"
    "  -a            guesses the input separator from the first 64 KiB, reading\n"
    "                quotes as -x does\n"
    "  -x            a quote opens a quoted field only as its first byte; a record\n"
    "                with a stray quote is read again where another reading fits\n"
    "  -l            every record ends with LF: CR LF and a lone CR outside quotes\n"
    "                become LF, and a UTF-8 byte-order mark is dropped\n"
    "  -e            escapes backslash, TAB, CR, LF and the delimiter inside fields,\n"
    "                as database loaders read them, so that nothing is refused\n"
    "  -H            drops the first record of each later input that repeats the\n"
    "                first input's\n"
    "  -c            strict CSV: malformed input is refused with its file and line\n"
    "  -u            hands output over before every read that may wait\n"
    "  -s -S -q -Q   accepted and ignored\n"
    "  -V            the version on standard error, status 100\n"
    "  -h            the usage on standard output, status 100\n"
    "  --help        this text, status 0\n"
    "  --version     the version on standard output, status 0\n";
static const char BAD_DELIMITER[] =
    "error: delimiter should be one-byte only or one of: \\t, \\n, \\0";
static const char BAD_SEPARATOR[] = "%s: -F takes one byte, \\t or \\0, other than a quote, CR or LF\n";
static const char SEPARATOR_IN_MARK[] =
    "%s: -F cannot be a byte of the UTF-8 byte-order mark (EF, BB or BF), which would split the mark where an "
    "input starts\n";
static const char CANNOT_ESCAPE_DELIMITER[] =
    "%s: -e cannot escape the delimiter %s: a letter, a digit or '.' after a backslash is a loader's own escape, "
    "and a backslash, quote, CR, LF or NUL is no delimiter loaders read; choose another with -d, such as '|' or "
    "'\\t'\n";
static const char SEPARATOR_IS_DELIMITER[] =
    "%s: the input separator (-F) is also the output delimiter, so every separator would be refused: "
    "choose another delimiter with -d\n";
static const char UTF16_WARNING[] =
    "%s: warning: %s is UTF-16 (it starts with a byte-order mark), which ploxa reads as bytes: "
    "convert it to UTF-8 first, as with iconv -f UTF-16 -t UTF-8\n";
static const char OPEN_AT_END_WARNING[] =
    "%s: warning: the input ends inside a quoted field: a stray quote may have joined records into one; "
    "-c names the first line that is not valid CSV, and -x reads quotes only where a field starts\n";
static const char OPEN_AT_END_WARNING_X[] =
    "%s: warning: the input ends inside a quoted field: a field that opens with a quote and never closes "
    "has joined the records after it into one; -c names the first line that is not valid CSV\n";

static const char GUESS_IS_DELIMITER[] =
    "%s: the separator guessed (-a) is %s, which is also the output delimiter: choose another delimiter with -d, "
    "or the separator with -F\n";
static const char STRAY_TOO_FAR_WARNING[] =
    "%s: warning: a record with a stray quote was read as it stands, since its quoted field runs on for more than "
    "64 KiB; -c names the first line that is not valid CSV\n";
static const char SEPARATOR_HINT[] =
    "%s: warning: %s looks separated by %s: each of its first %u records holds %u outside quotes, and no comma "
    "but between digits; -F %s reads it so, and -a guesses the separator\n";
static const char COMPRESSED_FILE[] =
    "%s: %s is compressed with %s, which ploxa does not read: decompress it into ploxa, as with %s %s | ploxa\n";
static const char COMPRESSED_STDIN[] =
    "%s: stdin is compressed with %s, which ploxa does not read: decompress it into ploxa, as with %s FILE | ploxa\n";
static const char HEADER_DIFFERS[] =
    "%s: warning: -H keeps the first record of %s, which differs from the first input's\n";
static const char HEADER_MID_RECORD[] =
    "%s: warning: -H keeps the first record of %s, since the input before it ends inside a record\n";
static const char HEADER_TOO_LONG[] =
    "%s: warning: -H compares first records of up to 64 KiB, and the first input's is longer: %s keeps its own\n";
static const char DELIMITER_WAYS_OUT[] =
    "the delimiter %s is in the data: choose a delimiter the data lacks with -d, or escape it with -e";
static const char DELIMITER_WAY_OUT[] = "the delimiter %s is in the data: choose a delimiter the data lacks with -d";
static const char UNKNOWN_ENGINE[] = "%s: PLOXA_ENGINE=%s names no engine of this build, which has ";
static const char ENGINE_CANNOT_RUN[] = "%s: PLOXA_ENGINE=%s names an engine this CPU cannot run: it lacks %s\n";
static const char HOW_IT_CONVERTED[] =
    "%s: engine %s, reading %s, %u workers (segments taken over: %llu, converted again: %llu); %llu bytes "
    "converted, %llu of them by the kernel\n";

// Options that take an argument, and those accepted without effect.
static const char ARG_OPTIONS[] = "dnrF";
static const char IGNORED_OPTIONS[] = "sSqQ";

// Before a run ends early: input read ahead is given back, where it can be,
// for whatever reads the input next, and writes refused before the failure
// are reported before it.
static void end_early()
{
    input_stop();
    sync_output();
}

// Ends the run: what standard output still holds is written as the process
// ends, without a check. Bytes still held in the output buffer are not
// written.
[[nodiscard]] __attribute__((format(printf, 1, 2))) static int fatal_error(const char *format, ...)
{
    end_early();
    std::va_list args;
    va_start(args, format);
    vreport_error(format, args);
    va_end(args);
    abandon_output();
    return FAIL_STATUS;
}

// Sets the delimiter from a -d argument: one byte, or \t, \n or \0. False
// for anything else.
static bool set_delimiter(unsigned char &delim, const char *arg)
{
    std::size_t len = std::strlen(arg);
    if (len == 2 && arg[0] == '\\') {
        switch (arg[1]) {
        case 't': delim = '\t'; return true;
        case 'n': delim = '\n'; return true;
        case '0': delim = '\0'; return true;
        }
    } else if (len == 1) {
        delim = static_cast<unsigned char>(arg[0]);
        return true;
    }
    return false;
}

// Sets the input separator from a -F argument: as for -d, but a quote, CR
// or LF cannot separate fields. False for anything else.
static bool set_separator(unsigned char &sep, const char *arg)
{
    return set_delimiter(sep, arg) && sep != '"' && sep != '\r' && sep != '\n';
}

// A byte as a user would give it to -d or -F: in quotes, or as its escape.
struct shown {
    char text[8];
};
static shown shown_byte(unsigned char b)
{
    shown s;
    if (b == '\t')
        std::snprintf(s.text, sizeof s.text, "'\\t'");
    else if (b == '\n')
        std::snprintf(s.text, sizeof s.text, "'\\n'");
    else if (b == '\0')
        std::snprintf(s.text, sizeof s.text, "'\\0'");
    else if (b >= 0x20 && b < 0x7F)
        std::snprintf(s.text, sizeof s.text, "'%c'", b);
    else
        std::snprintf(s.text, sizeof s.text, "0x%02X", b);
    return s;
}

// Whether escaping (-e) can take `delim` as the delimiter: loaders read a
// letter, a digit or '.' after a backslash as escapes of their own, and a
// backslash, CR and LF as escapes and record ends; NUL and the quote they do
// not take as delimiters.
static bool escapes_can_take(unsigned char delim)
{
    bool alnum = (delim >= '0' && delim <= '9') || (delim >= 'a' && delim <= 'z') || (delim >= 'A' && delim <= 'Z');
    return !alnum && !std::strchr(".\\\"\r\n", delim) && delim != '\0';
}

// The first -r or -n wins. The arguments last for the whole run, so the
// setting points at them: no copy, which could fail.
static void set_replacement(const char *&setting, const char *arg)
{
    if (!setting)
        setting = arg;
}

static int usage_exit()
{
    std::fputs(USAGE, stdout);
    return FAIL_STATUS;
}

// The program's name in messages, as it was started. Linux hands an empty
// argv[0] to a program started with no arguments at all.
static const char *program_name(int argc, char **argv)
{
    return argc > 0 && argv[0] && argv[0][0] ? argv[0] : "ploxa";
}

// What read_options returns where the run ends with `status`: below 0, where
// an index of the first operand is 1 or more.
static int ends_with(int status)
{
    return -status - 1;
}

// Applies the options in order. Returns the index of the first operand, or
// ends_with(status) when the run ends here.
static int read_options(int argc, char **argv, conversion_settings &settings)
{
    const char *name = program_name(argc, argv);
    bool separator_given = false;
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (std::strcmp(arg, "--") == 0) {
            i++;
            break;
        }
        // The long forms a user of other tools tries first: on standard
        // output, since they are asked for, and with status 0.
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(HELP, stdout);
            return ends_with(0);
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::fputs(VERSION, stdout);
            return ends_with(0);
        }
        for (const char *p = arg + 1; *p; p++) {
            char c = *p;
            if (std::strchr(IGNORED_OPTIONS, c))
                continue;
            if (c == 'V') {
                std::fputs(VERSION, stderr);
                return ends_with(FAIL_STATUS);
            }
            if (c == 'h')
                return ends_with(usage_exit());
            if (c == 'u') {
                settings.hand_over_before_waits = true;
                continue;
            }
            if (c == 'c') {
                settings.rules.strict = true;
                continue;
            }
            if (c == 'x') {
                settings.rules.quotes_at_field_start = true;
                settings.rules.rereads_strays = true;
                continue;
            }
            if (c == 'a') {
                settings.rules.guesses_separator = true;
                settings.rules.separator_by_default = false;
                settings.rules.quotes_at_field_start = true;
                settings.rules.rereads_strays = true;
                continue;
            }
            if (c == 'l') {
                settings.rules.lf_record_ends = true;
                continue;
            }
            if (c == 'e') {
                settings.rules.escapes = true;
                settings.rules.lf_record_ends = true;
                continue;
            }
            if (c == 'H') {
                settings.one_header = true;
                continue;
            }
            if (!std::strchr(ARG_OPTIONS, c)) {
                std::fprintf(stderr, "%s: illegal option -- %c\n", name, c);
                return ends_with(usage_exit());
            }
            // The argument is the rest of this word, else the whole next one.
            const char *value = p + 1;
            if (*value == '\0') {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: option requires an argument -- %c\n", name, c);
                    return ends_with(usage_exit());
                }
                value = argv[++i];
            }
            if (c == 'd') {
                if (!set_delimiter(settings.rules.out_delim, value)) {
                    errno = 0;   // our own complaint: no system error goes with it
                    return ends_with(fatal_error(BAD_DELIMITER));
                }
            } else if (c == 'F') {
                if (!set_separator(settings.rules.in_sep, value)) {
                    std::fprintf(stderr, BAD_SEPARATOR, name);
                    return ends_with(FAIL_STATUS);
                }
                if (std::memchr(BYTE_ORDER_MARK, settings.rules.in_sep, sizeof BYTE_ORDER_MARK)) {
                    std::fprintf(stderr, SEPARATOR_IN_MARK, name);
                    return ends_with(FAIL_STATUS);
                }
                separator_given = true;
                settings.rules.separator_by_default = false;
            } else {
                set_replacement(c == 'r' ? settings.rules.cr_repl : settings.rules.lf_repl, value);
            }
            break;
        }
    }
    // With -F given, -a has nothing to guess.
    if (separator_given)
        settings.rules.guesses_separator = false;
    // Known only once every option is read, since -d may follow -F or -e.
    if (settings.rules.escapes && !escapes_can_take(settings.rules.out_delim)) {
        std::fprintf(stderr, CANNOT_ESCAPE_DELIMITER, name, shown_byte(settings.rules.out_delim).text);
        return ends_with(FAIL_STATUS);
    }
    // Escaping, a separator inside quotes is escaped where it is the delimiter.
    if (separator_given && settings.rules.in_sep == settings.rules.out_delim && !settings.rules.escapes) {
        std::fprintf(stderr, SEPARATOR_IS_DELIMITER, name);
        return ends_with(FAIL_STATUS);
    }
    return i;
}

// A file's name as a shell reads it back, for a command to copy: as it is
// where it holds only bytes no shell gives a meaning, else in single quotes
// (a quote in it as '\''). A name that does not fit is cut, with "..." after
// it, so that nobody runs a command on part of the name unawares.
struct word {
    char text[512];
};
static word shell_word(const char *name)
{
    word w;
    bool plain = *name != '\0';
    for (const char *p = name; *p; p++)
        plain = plain && (std::isalnum(static_cast<unsigned char>(*p)) || std::strchr("._/-+,=:@%", *p));
    std::size_t n = 0, room = sizeof w.text - 5;   // the closing quote, "..." and NUL
    if (!plain)
        w.text[n++] = '\'';
    const char *p = name;
    for (; *p; p++) {
        bool quote = *p == '\'';
        if (n + (quote ? 4 : 1) > room)
            break;
        if (quote) {
            std::memcpy(w.text + n, "'\\''", 4);
            n += 4;
        } else {
            w.text[n++] = *p;
        }
    }
    if (!plain)
        w.text[n++] = '\'';
    if (*p) {
        std::memcpy(w.text + n, "...", 3);
        n += 3;
    }
    w.text[n] = '\0';
    return w;
}

// What strict checking reports, in the form that names a place.
static const char *fault_text(csv_fault fault)
{
    switch (fault) {
    case QUOTE_IN_UNQUOTED_FIELD: return "quote inside an unquoted field";
    case TEXT_AFTER_CLOSING_QUOTE: return "text after the closing quote of a field";
    case QUOTED_FIELD_NOT_CLOSED: return "quoted field never closed";
    case UTF16_TEXT: return "UTF-16 text (it starts with a byte-order mark): convert it to UTF-8 first, "
                            "as with iconv -f UTF-16 -t UTF-8";
    case NO_FAULT: break;
    }
    return "malformed CSV";
}

static const char DELIMITER_MESSAGE[] = "found output delimiter in input data";

// Ends the run with a report that names the place in the input.
static int fatal_at_place(const char *program, const stream_end &end, const char *what)
{
    end_early();
    report_place(program, end.name, end.line, what);
    abandon_output();
    return FAIL_STATUS;
}

// What converting an input needs: the run's conversion, and the program's
// name for the reports.
struct converter {
    conversion &conv;
    const char *program;
    bool warned_of_utf16 = false;   // once in a run is enough
    bool hinted = false;
    bool warned_of_long_header = false;
};

// What -H did with an input's first record, where the user should hear of it.
static void warn_of_header(converter &cv, header_verdict verdict, const char *name)
{
    switch (verdict) {
    case header_verdict::differs:
        std::fprintf(stderr, HEADER_DIFFERS, cv.program, name);
        break;
    case header_verdict::mid_record:
        std::fprintf(stderr, HEADER_MID_RECORD, cv.program, name);
        break;
    case header_verdict::header_too_long:
        if (!cv.warned_of_long_header)
            std::fprintf(stderr, HEADER_TOO_LONG, cv.program, name);
        cv.warned_of_long_header = true;
        break;
    case header_verdict::none:
    case header_verdict::dropped:
        break;
    }
}

// A hint that another separator would serve, in the words of the byte.
static void hint_of_separator(converter &cv, const separator_hint &h, const char *name)
{
    const char *bytes = h.sep == ';' ? "semicolons" : h.sep == '\t' ? "TABs" : "'|'";
    const char *option = h.sep == ';' ? "';'" : h.sep == '\t' ? "'\\t'" : "'|' -d '\\t'";
    cv.hinted = true;
    std::fprintf(stderr, SEPARATOR_HINT, cv.program, name, bytes, h.records, h.per_record, option);
}

// What the lenient readings warn of, where they read on: a UTF-16 input,
// which is read as bytes, and a last input that ends inside a quoted field.
static void warn_after(converter &cv, const stream_end &end, const char *name, bool last)
{
    warn_of_header(cv, end.header, name);
    if (cv.conv.rules().reading == quote_reading::strict)
        return;   // both are faults there
    if (end.utf16 && !cv.warned_of_utf16) {
        cv.warned_of_utf16 = true;
        std::fprintf(stderr, UTF16_WARNING, cv.program, name);
    }
    if (end.hint.sep && !cv.hinted)
        hint_of_separator(cv, end.hint, name);
    if (last && end.kind == stream_end::INPUT_ENDED && end.in_quotes)
        std::fprintf(stderr,
                     cv.conv.rules().reading == quote_reading::at_field_start ? OPEN_AT_END_WARNING_X : OPEN_AT_END_WARNING,
                     cv.program);
    if (last && end.kind == stream_end::INPUT_ENDED && cv.conv.read_a_stray_as_it_stood())
        std::fprintf(stderr, STRAY_TOO_FAR_WARNING, cv.program);
}

// The status of a run whose input `name` ended as `end`: 0 to go on.
static int status_after(converter &cv, const stream_end &end, const char *name, bool last)
{
    warn_after(cv, end, name, last);
    switch (end.kind) {
    case stream_end::INPUT_ENDED:
        return 0;
    case stream_end::READ_FAILED:
        errno = end.error;
        return fatal_error("error reading %s", name);
    case stream_end::DELIMITER_IN_INPUT: {
        if (cv.conv.rules().reading == quote_reading::strict)
            return fatal_at_place(cv.program, end, DELIMITER_MESSAGE);
        errno = 0;
        int status = fatal_error("error: %s", DELIMITER_MESSAGE);
        // Then where, in the form that names a place, and the ways out.
        char what[160];
        unsigned char delim = cv.conv.rules().out_delim;
        std::snprintf(what, sizeof what, escapes_can_take(delim) ? DELIMITER_WAYS_OUT : DELIMITER_WAY_OUT,
                      shown_byte(delim).text);
        std::fputc('\n', stderr);
        if (end.line)
            report_place(cv.program, name, end.line, what);
        else
            std::fprintf(stderr, "%s: %s: %s\n", cv.program, name, what);
        return status;
    }
    case stream_end::MALFORMED:
        return fatal_at_place(cv.program, end, fault_text(end.fault));
    case stream_end::OUTPUT_CLOSED:
        input_stop();
        return FAIL_STATUS;   // as SIGPIPE would end it, after the one report
    case stream_end::COMPRESSED:
        end_early();
        if (std::strcmp(name, "stdin") == 0)
            std::fprintf(stderr, COMPRESSED_STDIN, cv.program, end.compression, end.decompressor);
        else
            std::fprintf(stderr, COMPRESSED_FILE, cv.program, name, end.compression, end.decompressor,
                         shell_word(name).text);
        abandon_output();
        return FAIL_STATUS;
    case stream_end::GUESSED_THE_DELIMITER:
        end_early();
        std::fprintf(stderr, GUESS_IS_DELIMITER, cv.program, shown_byte(cv.conv.rules().out_delim).text);
        abandon_output();
        return FAIL_STATUS;
    }
    return FAIL_STATUS;
}

static int convert_stdin(converter &cv, bool last)
{
    return status_after(cv, cv.conv.convert_stream(stdin, "stdin", last), "stdin", last);
}

static int convert_file(converter &cv, const char *name, bool last)
{
    // Opening may wait, as a FIFO waits for its writer: the writes decided
    // so far are made first, as before a read that may wait.
    sync_output();
    FILE *file = open_input(name);
    if (!file)
        return fatal_error("error opening %s", name);
    // A file that failed is not closed: the run ends with it.
    if (int status = status_after(cv, cv.conv.convert_stream(file, name, last), name, last))
        return status;
    std::fclose(file);
    return 0;
}

// The inputs in order, or standard input when there are none.
static int convert_operands(converter &cv, int first, int argc, char **argv)
{
    if (first >= argc)
        return convert_stdin(cv, true);
    for (int i = first; i < argc; i++) {
        bool last = i + 1 == argc;
        int status = std::strcmp(argv[i], "-") == 0 ? convert_stdin(cv, last) : convert_file(cv, argv[i], last);
        if (status)
            return status;
    }
    return 0;
}

// The engine PLOXA_ENGINE names, where it is set, so that the engines can be
// compared, and each tested, in the program as it is installed; else the
// fastest that runs here. Null, after a report, where it names none that can.
static const engine *chosen_engine(const char *program)
{
    const char *name = std::getenv("PLOXA_ENGINE");
    if (!name || !*name)
        return &default_engine();
    const engine *e = find_engine(name);
    if (!e) {
        std::fprintf(stderr, UNKNOWN_ENGINE, program, name);
        const char *between = "";
        for (const engine &known : all_engines()) {
            std::fprintf(stderr, "%s%s", between, known.name);
            between = ", ";
        }
        std::fputc('\n', stderr);
        return nullptr;
    }
    if (!runs_here(*e)) {
        std::fprintf(stderr, ENGINE_CANNOT_RUN, program, name, e->needs->text);
        return nullptr;
    }
    return e;
}

// With PLOXA_DEBUG set, one line at the end of the run says how it converted.
static void report_how(const converter &cv, const engine &e)
{
    const char *debug = std::getenv("PLOXA_DEBUG");
    if (!debug || !*debug)
        return;
    const conversion_report &r = cv.conv.report();
    std::fprintf(stderr, HOW_IT_CONVERTED, cv.program, e.name, input_read_ahead() ? "ahead" : "alone", r.workers,
                 static_cast<unsigned long long>(r.taken_over), static_cast<unsigned long long>(r.guessed_wrong),
                 static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(r.kernel_bytes));
}

int run(int argc, char **argv)
{
    conversion_settings settings;
    int first = read_options(argc, argv, settings);
    if (first < 0)
        return -first - 1;
    const char *program = program_name(argc, argv);
    const engine *e = chosen_engine(program);
    if (!e)
        return FAIL_STATUS;
    // At a terminal each record shows as soon as its input has been read, as
    // with -u.
    if (stdout_is_terminal())
        settings.hand_over_before_waits = true;
    conversion conv(settings, *e);
    converter cv{conv, program};
    int status = convert_operands(cv, first, argc, argv);
    if (status == 0) {
        input_finish();
        status = !finish_output() || output_failed() ? FAIL_STATUS : 0;
    }
    report_how(cv, *e);
    return status;
}

// Windows enters at wmain (run_windows.cpp), which makes the standard streams
// binary and the arguments UTF-8 first.
#ifndef _WIN32
int main(int argc, char **argv)
{
    return run(argc, argv);
}
#endif
