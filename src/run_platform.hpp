// run_platform: what the entry routine does differently on Windows, private to run.
#pragma once

#include <cstdio>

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
