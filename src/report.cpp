// report: the messages ploxa writes to standard error.

#include "report.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Error number 0 reads "No error", not the C library's "Success": ploxa's own
// complaints carry no system error.
static const char *system_text(int error_number)
{
    return error_number == 0 ? "No error" : std::strerror(error_number);
}

void vreport_error(const char *format, std::va_list args)
{
    int error_number = errno;
    std::vfprintf(stderr, format, args);
    std::fprintf(stderr, ": %s", system_text(error_number));
}

void report_error(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    vreport_error(format, args);
    va_end(args);
}

void report_place(const char *program, const char *name, unsigned long long line, const char *what)
{
    std::fprintf(stderr, "%s: %s:%llu: %s\n", program, name, line, what);
}
