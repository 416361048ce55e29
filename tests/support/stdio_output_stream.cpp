// The standard output stream as the plainest program would have it: every
// piece is one fwrite to the C library's stdout. The fault tests run this
// build beside the real ones; whatever a device does, both must leave the
// same bytes on it, the same reports and the same status.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_stream.hpp"
#include "report.hpp"

namespace {

// The output buffer asks for at most a held piece, one more piece and the
// converter's overshoot; this is several times that.
constexpr std::size_t STORAGE_SIZE = 64 * 1024;
unsigned char storage[STORAGE_SIZE];
unsigned char *tail = storage;
bool home = true;   // false on the caller's memory, which has room enough
bool refused;

// One fwrite; a refusal is reported with the C library's errno, and the
// caller's errno is kept either way.
void put(const unsigned char *s, std::size_t n, const char *failure)
{
    int saved = errno;
    if (std::fwrite(s, 1, n, stdout) < n) {
        refused = true;
        report_error("%s", failure);
    }
    errno = saved;
}

}  // namespace

unsigned char *stream_tail()
{
    return tail;
}

void stream_make_room(std::size_t held, std::size_t need)
{
    if (!home || tail + held + need <= storage + STORAGE_SIZE)
        return;
    std::memmove(storage, tail, held);
    tail = storage;
}

void stream_move_before(unsigned char *data, std::size_t held)
{
    std::memmove(data - held, tail, held);
    tail = data - held;
    home = false;
}

void stream_move_home(std::size_t held)
{
    std::memmove(storage, tail, held);
    tail = storage;
    home = true;
}

void stream_hand_over(std::size_t n, const char *failure)
{
    put(tail, n, failure);
    tail += n;
}

void stream_hand_over_from(const unsigned char *s, std::size_t n, const char *failure)
{
    put(s, n, failure);
}

// The C library makes its system calls as it goes.
void stream_sync() {}

bool stream_flush()
{
    if (std::fflush(stdout) == 0)
        return true;
    refused = true;
    return false;
}

bool stream_failed()
{
    return refused;
}

// Where this build runs, SIGPIPE ends a run whose pipe has lost its reader.
bool stream_reader_gone()
{
    return false;
}

void stream_report_refused(const char *failure)
{
    report_error("%s", failure);
}
