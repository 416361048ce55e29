// run_platform: what the entry routine does differently on Windows, private to run.
#pragma once

#include <cstdio>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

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

// Whether standard output is a terminal, where a user expects each record as
// soon as its input has come.
inline bool stdout_is_terminal()
{
#ifdef _WIN32
    // _isatty holds every character device a terminal, NUL among them; only
    // a console has a console mode.
    DWORD mode;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))), &mode) != 0;
#else
    return isatty(1) != 0;
#endif
}
