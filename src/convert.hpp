// convert: turns one input stream of CSV into delimited text.
#pragma once

#include <cstdio>

// Settings, written by the option reader before the first conversion.
extern unsigned char out_delim;   // replaces each comma outside quotes
extern const char *cr_repl;       // replaces CR inside quotes; null means one space
extern const char *lf_repl;       // replaces LF inside quotes; null means one space

// Scanner state, carried across blocks and inputs for the whole run:
// inside a quoted section, and a quote met there whose meaning the next
// byte decides (it closes the section or starts a doubled quote).
extern bool in_quotes;
extern bool quote_pending;

// What one scanner step asks the caller to write.
enum byte_class { EMIT = 0, DROP = 1, QUOTED_CR = 2, QUOTED_LF = 3 };

// One scanner step over byte b, which it may rewrite (a separating comma
// becomes out_delim). Ends the run if b is the output delimiter.
int classify_byte(unsigned char &b);

// Converts the whole stream: 0 at its end, -1 after a read error.
int convert_stream(FILE *stream);
