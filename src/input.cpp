// input: reads each input stream ahead of its conversion.
//
// A reader thread fills a ring of slots, one read each, while the converter
// works through the slots before them: the copy of the input out of the page
// cache or the pipe runs beside the conversion instead of before it. The
// converter is handed the same reads, in the same order and with the same
// results, as if it made them itself, and no read is made past a stream's end
// or first failure, so nothing is read that a lone reader would not read.
// The converter makes a stream's reads itself until one fills a whole slot:
// a small input, or one that trickles in, never waits for a handover. So it
// does where no thread can be had, or where the process may use one CPU only.
//
// Whoever holds the read token makes the next read, so the reads keep their
// order whichever thread makes them. A converter that finds no piece ready
// while the reader is not reading takes the token and reads the piece itself:
// it never waits for a reader that is not running, as when a busy program
// has the reader's CPU, and so is never slower than reading alone by more
// than the handovers.
//
// A run that ends early stops the reader and, on a file, seeks back over what
// was read ahead.

#include "input.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cpus.hpp"
#include "io_sizes.hpp"
#include "waiting.hpp"

namespace {

// About a core's second-level cache in all. Measured against 4 and 8 slots
// of 128 KiB and 24 and 32 smaller ones, none did better, into a pipe or to
// /dev/null.
constexpr unsigned long SLOTS = 16;
// A reader that had to sleep reads on only once this many pieces have been
// released, in one burst: waking it for each piece cost more than it read
// when its CPU was shared.
constexpr unsigned long BURST = 8;

// Aligned for the conversion's vector loads, which would otherwise straddle
// cache lines in every other slot (a fifth slower, measured).
struct alignas(64) slot {
    // A read goes to the READ_SIZE bytes from READ_AT on; the bytes carried
    // from the piece before, less than a block, go just before them.
    static constexpr std::size_t READ_AT = BLOCK_SIZE;
    unsigned char area[READ_AT + READ_SIZE];
    std::size_t got;
    piece_state state;
    int error;

    unsigned char *read_to() { return area + READ_AT; }
};

// The reading of the run, one for the process and owned by this file; the
// reader thread and the converter share its first part. It lives as long as
// the process: on a pipe the reader may be in a read that never returns, so
// the process must be able to end with the reader still inside it, and
// nothing the reader touches is ever destroyed (the ring is a plain array,
// the waiters are initialised statically).
struct reading_state {
    // Shared by the two threads. Slot n % SLOTS is written only by the holder
    // of the read token, reading piece n once pieces_released shows the slot
    // free, and read only by the converter, once pieces_read has passed n.
    slot ring[SLOTS];
    // Set by the converter when it hands a stream to the reader; cleared by
    // the token's holder once the stream's last piece is read.
    std::atomic<std::FILE *> stream_to_read{nullptr};
    std::atomic<unsigned long> pieces_read{0};       // over the whole run, by the token's holder; slot = count % SLOTS
    std::atomic<unsigned long> pieces_released{0};   // by the converter: the pieces it is done with
    std::atomic<bool> read_token{false};             // whoever takes it makes the next read
    // Set once, when the run ends (input_stop, input_finish), and never
    // cleared: nothing is read after it. The reader looks at it once it holds
    // the token.
    std::atomic<bool> stopping{false};
    waiter reader_side, converter_side;

    // The converter's own, which the reader never touches.
    enum { NOT_STARTED, AHEAD, ALONE } mode = NOT_STARTED;
    pthread_t reader{};
    std::FILE *current = nullptr;
    bool may_read_ahead = false;
    bool reader_has_it = false;
    bool started_reader = false;   // in this run, whether it still runs or not
    unsigned long pieces_given = 0;   // pieces given to the conversion
    // Where the converter reads for itself: a slot of its own, which the
    // reader never writes.
    slot own_slot;
};
reading_state reading;

// One read of up to READ_SIZE bytes into s.
void read_into(std::FILE *stream, slot &s)
{
    int fd = fileno(stream);
    if (fd < 0) {
        s.got = std::fread(s.read_to(), 1, READ_SIZE, stream);
        s.state = std::ferror(stream) ? piece_state::failed
                  : std::feof(stream) ? piece_state::ended
                                      : piece_state::more;
        s.error = errno;
        return;
    }
    for (;;) {
        // Windows counts in unsigned int; READ_SIZE fits.
        ssize_t got = read(fd, s.read_to(), static_cast<unsigned>(READ_SIZE));
        if (got < 0 && errno == EINTR)
            continue;
        s.got = got > 0 ? static_cast<std::size_t>(got) : 0;
        s.state = got < 0 ? piece_state::failed : got == 0 ? piece_state::ended : piece_state::more;
        s.error = errno;
        return;
    }
}

bool take_token()
{
    return !reading.read_token.load() && !reading.read_token.exchange(true);
}

// With the token: piece n of the stream, into its slot.
void read_piece(std::FILE *stream, unsigned long n)
{
    slot &s = reading.ring[n % SLOTS];
    read_into(stream, s);
    // The stream is not touched after its last piece.
    if (s.state != piece_state::more)
        reading.stream_to_read.store(nullptr);
    reading.pieces_read.store(n + 1);
}

// The reader, asleep until `count` pieces have been released, or the run
// stops.
void sleep_until_released(unsigned long count)
{
    sleep_until([count] { return reading.pieces_released.load() >= count || reading.stopping.load(); },
                reading.reader_side, count);
}

void *read_ahead(void *)
{
    reading_state &r = reading;
    for (;;) {
        sleep_until([&] { return r.stream_to_read.load() != nullptr || r.stopping.load(); }, r.reader_side, CALLED);
        if (r.stopping.load())
            return nullptr;
        while (r.stream_to_read.load()) {
            unsigned long n = r.pieces_read.load();
            if (n - r.pieces_released.load() >= SLOTS) {
                // A full ring: the conversion or its output is the slower,
                // so the reader sleeps until there is room for a burst.
                // Watching for each slot as it came free cost more CPU than
                // the reading itself into a pipe or a file, for no time.
                sleep_until_released(n - SLOTS + BURST);
                if (r.stopping.load())
                    return nullptr;
                continue;
            }
            if (!take_token()) {
                // The converter has caught up and reads for itself.
                sleep_until_released(r.pieces_released.load() + BURST);
                if (r.stopping.load())
                    return nullptr;
                continue;
            }
            if (r.stopping.load()) {
                r.read_token.store(false);
                wake_up(r.converter_side);
                return nullptr;
            }
            // Looked at again with the token: the converter may have read.
            std::FILE *stream = r.stream_to_read.load();
            n = r.pieces_read.load();
            if (stream && n - r.pieces_released.load() < SLOTS)
                read_piece(stream, n);
            r.read_token.store(false);
            wake_up(r.converter_side);
        }
    }
}

// On one CPU the two threads could only take turns, each handover costing a
// switch between them.
bool one_cpu_only()
{
#ifdef __linux__
    return cpus_to_run_on() < 2;
#else
    return false;
#endif
}

// The reader takes no signal: they all reach the converter, as they would
// a program of one thread.
void start_reader()
{
    reading.mode = reading_state::ALONE;
    if (one_cpu_only())
        return;
#ifndef _WIN32
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    if (pthread_create(&reading.reader, nullptr, read_ahead, nullptr) == 0) {
        reading.mode = reading_state::AHEAD;
        reading.started_reader = true;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// Piece n from the reader, or, when it is not reading, from a read of the
// converter's own.
void await_piece(unsigned long n)
{
    reading_state &r = reading;
    while (r.pieces_read.load() == n) {
        if (take_token()) {
            if (r.pieces_read.load() == n)
                read_piece(r.current, n);
            r.read_token.store(false);
            return;
        }
        wait_until([&] { return r.pieces_read.load() != n || !r.read_token.load(); }, r.converter_side, CALLED);
    }
}

}  // namespace

void input_begin(std::FILE *stream, bool ahead)
{
    reading.may_read_ahead = ahead;
    reading.current = stream;
    reading.reader_has_it = false;
}

input_piece input_next(const unsigned char *from, std::size_t carry)
{
    reading_state &r = reading;
    slot &next = r.reader_has_it ? r.ring[r.pieces_given % SLOTS] : r.own_slot;
    // The reader writes only what is read into a slot, never what is carried.
    if (carry)
        std::memmove(next.area + slot::READ_AT - carry, from, carry);
    if (r.pieces_given > r.pieces_released.load()) {
        r.pieces_released.store(r.pieces_given);
        wake_at_count(r.reader_side, r.pieces_given);
    }
    if (r.reader_has_it) {
        await_piece(r.pieces_given);
    } else {
        read_into(r.current, next);
        r.pieces_read.store(r.pieces_given + 1);
        // A full slot: more is likely to follow at once, so read it ahead.
        if (r.may_read_ahead && next.state == piece_state::more && next.got == READ_SIZE) {
            if (r.mode == reading_state::NOT_STARTED)
                start_reader();
            if (r.mode == reading_state::AHEAD) {
                r.reader_has_it = true;
                r.stream_to_read.store(r.current);
                wake_up(r.reader_side);
            }
        }
    }
    r.pieces_given++;
    // The stream may be closed once its last piece is taken.
    if (next.state != piece_state::more) {
        r.current = nullptr;
        r.reader_has_it = false;
    }
    return {next.area + slot::READ_AT - carry, carry + next.got, next.state, next.error, next.got < READ_SIZE};
}

bool input_ready_now(std::FILE *stream)
{
    int fd = fileno(stream);
    if (fd < 0)
        return true;
#ifdef _WIN32
    // Only a pipe can be asked; a console read waits for a line, a file's
    // never. A pipe that cannot be asked (wine's, say) may wait: handing over
    // early changes only when output appears.
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE: {
        DWORD ready = 0;
        return PeekNamedPipe(handle, nullptr, 0, nullptr, &ready, nullptr) && ready > 0;
    }
    case FILE_TYPE_CHAR:
        return false;
    default:
        return true;
    }
#else
    // An end or an error is ready too: the read will not wait for it.
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
#endif
}

namespace {

// Reads from these end by themselves, and their offset can be set.
bool is_file(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
}

void seek_back(int fd, std::size_t bytes)
{
#ifdef _WIN32
    // Its lseek counts in 32 bits.
    _lseeki64(fd, -static_cast<long long>(bytes), SEEK_CUR);
#else
    lseek(fd, -static_cast<off_t>(bytes), SEEK_CUR);
#endif
}

}  // namespace

bool input_read_ahead()
{
    return reading.started_reader;
}

// On a file the reader holds the token only for a read, which ends by itself:
// once input_stop holds it, for good, no read is under way and none follows.
// On a pipe the reader may be in a read that never ends; `stopping` keeps it
// from the next one.
void input_finish()
{
    if (reading.mode != reading_state::AHEAD)
        return;
    reading.stopping.store(true);
    wake_up(reading.reader_side);
    pthread_join(reading.reader, nullptr);
    reading.mode = reading_state::ALONE;
}

void input_stop()
{
    reading_state &r = reading;
    r.stopping.store(true);
    if (!r.reader_has_it)
        return;
    int error = errno;
    int fd = fileno(r.current);
    if (fd >= 0 && is_file(fd)) {
        wait_until([] { return take_token(); }, r.converter_side, CALLED);
        std::size_t ahead = 0;
        for (unsigned long n = r.pieces_given; n != r.pieces_read.load(); n++)
            ahead += r.ring[n % SLOTS].got;
        seek_back(fd, ahead);
    }
    errno = error;
}

long long read_at(int fd, void *to, std::size_t n, long long at)
{
#ifdef _WIN32
    (void)fd, (void)to, (void)n, (void)at;
    return -1;
#else
    for (;;) {
        ssize_t got = pread(fd, to, n, static_cast<off_t>(at));
        if (got >= 0 || errno != EINTR)
            return got;
    }
#endif
}
