// Stand-ins for the reporting helpers, so internals can be tested in-process.
// A fatal error becomes an exception the test can catch.

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "run.hpp"

__attribute__((format(printf, 1, 0))) static std::string format_message(const char *format, std::va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

void report_error(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    std::fprintf(stderr, "%s", message.c_str());
}

void fatal_error(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string message = format_message(format, args);
    va_end(args);
    throw std::runtime_error(message);
}
