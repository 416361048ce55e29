// run_platform: what the entry routine does differently on Windows, private to run.
#pragma once

#include <cstdio>

// The whole run, given the arguments as bytes: on Windows always UTF-8.
int run(int argc, char **argv);

// Opens a named input to be read byte for byte.
#ifdef _WIN32
// The name is UTF-8: opened through the wide API, since the narrow one reads
// names in the ANSI code page.
std::FILE *open_input(const char *name);
#else
inline std::FILE *open_input(const char *name)
{
    return std::fopen(name, "rb");
}
#endif
