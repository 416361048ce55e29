// run: the entry routine, the option reader and the two reporting helpers.
#pragma once

// Exit status of every failed run, and of the usage and version texts.
constexpr int FAIL_STATUS = 100;

// Writes the message (a printf format with its arguments), then ": " and the
// text for the current errno, to standard error; no line feed follows.
void report_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// As report_error, then ends the run with FAIL_STATUS. Bytes still held in
// the output buffer are not written.
[[noreturn]] void fatal_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
