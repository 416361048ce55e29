// run_windows: the Windows entry routine, and opening files by UTF-8 names.
//
// Windows hands a program its arguments as UTF-16, and the C runtime's
// standard streams translate line ends and stop at Ctrl-Z. ploxa works on
// bytes, so the streams are made binary before anything is read or written,
// and the arguments become UTF-8 before the option reader sees them.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "report.hpp"
#include "run.hpp"
#include "run_platform.hpp"

namespace {

// A wide string as UTF-8 at `out`, which has room for it; returns the bytes
// used, the final NUL included. Unpaired surrogates become U+FFFD.
int to_utf8(const wchar_t *s, char *out, int room)
{
    return WideCharToMultiByte(CP_UTF8, 0, s, -1, out, room, nullptr, nullptr);
}

// The arguments as UTF-8, in one allocation that lives for the run.
char **utf8_arguments(int argc, wchar_t **wargv)
{
    // A command line is at most 32767 UTF-16 units, so the sizes fit an int.
    int bytes = 0;
    for (int i = 0; i < argc; i++)
        bytes += to_utf8(wargv[i], nullptr, 0);
    std::size_t table = (static_cast<std::size_t>(argc) + 1) * sizeof(char *);
    void *block = std::malloc(table + static_cast<std::size_t>(bytes));
    if (!block)
        return nullptr;
    char **argv = static_cast<char **>(block);
    char *text = static_cast<char *>(block) + table;
    for (int i = 0; i < argc; i++) {
        argv[i] = text;
        int used = to_utf8(wargv[i], text, bytes);
        text += used;
        bytes -= used;
    }
    argv[argc] = nullptr;
    return argv;
}

// Room for the longest name Windows opens, and its NUL, so that opening a
// file allocates nothing.
constexpr int WIDE_NAME_ROOM = 32768;
wchar_t wide_name[WIDE_NAME_ROOM];

}  // namespace

std::FILE *open_input(const char *name)
{
    if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide_name, WIDE_NAME_ROOM) == 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return _wfopen(wide_name, L"rb");
}

// Entered instead of main (linked with -municode).
extern "C" int wmain(int argc, wchar_t **wargv)
{
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    char **argv = utf8_arguments(argc, wargv);
    if (!argv) {
        errno = ENOMEM;
        report_error("error reading the arguments");
        return FAIL_STATUS;
    }
    return run(argc, argv);
}
