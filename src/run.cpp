// run: the entry routine, the option reader and the two reporting helpers.

#include "run.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "convert.hpp"
#include "input.hpp"
#include "output.hpp"
#include "run_platform.hpp"

static const char USAGE[] = "usage: ploxa [-Vh] [-d delimiter] [-r repl] [-n repl] [file ...]\n";
static const char VERSION[] = "ploxa-0.9.1\n";
static const char BAD_DELIMITER[] =
    "error: delimiter should be one-byte only or one of: \\t, \\n, \\0";

// Options that take an argument, and those accepted without effect.
static const char ARG_OPTIONS[] = "dnr";
static const char IGNORED_OPTIONS[] = "sSqQ";

// Error number 0 reads "No error", not the C library's "Success".
static const char *system_text(int error_number)
{
    return error_number == 0 ? "No error" : std::strerror(error_number);
}

__attribute__((format(printf, 1, 0))) static void vreport(const char *format, std::va_list args)
{
    int error_number = errno;
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, ": %s", system_text(error_number));
}

void report_error(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
}

// Input read ahead is given back first, where it can be, for whatever reads
// the input next. Writes refused before the failure are reported before it;
// what standard output still holds is written as the process ends, without
// a check.
void fatal_error(const char *format, ...)
{
    input_stop();
    sync_output();
    std::va_list args;
    va_start(args, format);
    vreport(format, args);
    va_end(args);
    abandon_output();
    std::exit(FAIL_STATUS);
}

// Sets out_delim from a -d argument: one byte, or \t, \n or \0.
static void set_delimiter(const char *arg)
{
    std::size_t len = std::strlen(arg);
    if (len == 2 && arg[0] == '\\') {
        switch (arg[1]) {
        case 't': out_delim = '\t'; return;
        case 'n': out_delim = '\n'; return;
        case '0': out_delim = '\0'; return;
        }
    } else if (len == 1) {
        out_delim = static_cast<unsigned char>(arg[0]);
        return;
    }
    errno = 0;
    fatal_error(BAD_DELIMITER);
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

// Applies the options in order. Returns the index of the first operand, or
// -status when the run ends here.
static int read_options(int argc, char **argv)
{
    // Linux hands an empty argv[0] to a program started with no arguments at all.
    const char *name = argc > 0 && argv[0] && argv[0][0] ? argv[0] : "ploxa";
    int i = 1;
    for (; i < argc; i++) {
        const char *arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0')
            break;
        if (std::strcmp(arg, "--") == 0)
            return i + 1;
        for (const char *p = arg + 1; *p; p++) {
            char c = *p;
            if (std::strchr(IGNORED_OPTIONS, c))
                continue;
            if (c == 'V') {
                std::fputs(VERSION, stderr);
                return -FAIL_STATUS;
            }
            if (c == 'h')
                return -usage_exit();
            if (c == 'u') {
                unbuffered = true;
                continue;
            }
            if (!std::strchr(ARG_OPTIONS, c)) {
                std::fprintf(stderr, "%s: illegal option -- %c\n", name, c);
                return -usage_exit();
            }
            // The argument is the rest of this word, else the whole next one.
            const char *value = p + 1;
            if (*value == '\0') {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "%s: option requires an argument -- %c\n", name, c);
                    return -usage_exit();
                }
                value = argv[++i];
            }
            if (c == 'd')
                set_delimiter(value);
            else
                set_replacement(c == 'r' ? cr_repl : lf_repl, value);
            break;
        }
    }
    return i;
}

static void convert_stdin()
{
    if (convert_stream(stdin) != 0)
        fatal_error("error reading stdin");
}

static void convert_file(const char *name)
{
    // Opening may wait, as a FIFO waits for its writer: the writes decided
    // so far are made first, as before a read that may wait.
    sync_output();
    FILE *file = open_input(name);
    if (!file)
        fatal_error("error opening %s", name);
    if (convert_stream(file) != 0)
        fatal_error("error reading %s", name);
    std::fclose(file);
}

int run(int argc, char **argv)
{
    int first = read_options(argc, argv);
    if (first < 0)
        return -first;
    if (first >= argc)
        convert_stdin();
    for (int i = first; i < argc; i++) {
        if (std::strcmp(argv[i], "-") == 0)
            convert_stdin();
        else
            convert_file(argv[i]);
    }
    if (!finish_output())
        return FAIL_STATUS;
    return output_failed() ? FAIL_STATUS : 0;
}

// Windows enters at wmain (run_windows.cpp), which makes the standard streams
// binary and the arguments UTF-8 first.
#ifndef _WIN32
int main(int argc, char **argv)
{
    return run(argc, argv);
}
#endif
