// report: the messages ploxa writes to standard error.
#pragma once

#include <cstdarg>

// Writes the message (a printf format with its arguments), then ": " and the
// text for the current errno, to standard error; no line feed follows.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vreport_error(const char *format, std::va_list args) __attribute__((format(printf, 1, 0)));

// Writes "program: name:line: what" and a line feed to standard error: the
// form in which compilers and GNU tools name a place in a file, so that
// editors and scripts can find it.
void report_place(const char *program, const char *name, unsigned long long line, const char *what);
