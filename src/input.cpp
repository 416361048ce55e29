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
// was read ahead. On a pipe the reader may be in a read that never returns,
// so the process must be able to end with the reader still inside it: nothing
// the reader touches is ever destroyed (the ring is a plain array, the lock
// and conditions are initialised statically).

#include "input.hpp"

#include <pthread.h>
#include <sched.h>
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

#include "io_sizes.hpp"

namespace {

// About a core's second-level cache in all. Measured against 4 and 8 slots
// of 128 KiB and 24 and 32 smaller ones, none did better, into a pipe or to
// /dev/null.
constexpr unsigned long SLOTS = 16;
// A reader that had to sleep reads on only once this many pieces have been
// given back, in one burst: waking it for each piece cost more than it read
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
    int state;
    int error;

    unsigned char *read_to() { return area + READ_AT; }
};
slot ring[SLOTS];

// One read of up to READ_SIZE bytes into s.
void read_into(std::FILE *stream, slot &s)
{
    int fd = fileno(stream);
    if (fd < 0) {
        s.got = std::fread(s.read_to(), 1, READ_SIZE, stream);
        s.state = std::ferror(stream) ? -1 : std::feof(stream) ? 1 : 0;
        s.error = errno;
        return;
    }
    for (;;) {
        // Windows counts in unsigned int; READ_SIZE fits.
        ssize_t got = read(fd, s.read_to(), static_cast<unsigned>(READ_SIZE));
        if (got < 0 && errno == EINTR)
            continue;
        s.got = got > 0 ? static_cast<std::size_t>(got) : 0;
        s.state = got < 0 ? -1 : got == 0 ? 1 : 0;
        s.error = errno;
        return;
    }
}

// Shared by the two threads.
std::atomic<std::FILE *> stream_to_read;          // null once its last piece is read
std::atomic<unsigned long> pieces_read;           // over the whole run; slot = count % SLOTS
std::atomic<unsigned long> pieces_given_back;
std::atomic<bool> read_token;
// Set by input_stop; the reader looks at it once it holds the token.
std::atomic<bool> stopping;

bool take_token()
{
    return !read_token.load() && !read_token.exchange(true);
}

// With the token: piece n of the stream, into its slot.
void read_piece(std::FILE *stream, unsigned long n)
{
    slot &s = ring[n % SLOTS];
    read_into(stream, s);
    // The stream is not touched after its last piece.
    if (s.state != 0)
        stream_to_read.store(nullptr);
    pieces_read.store(n + 1);
}

// Each side waits first by watching for a moment, as a handover usually
// comes within microseconds, then asleep until the other side wakes it. It
// never gives its CPU away instead (sched_yield): where a busy program shares
// the CPU, that program then keeps it for a whole time slice, and ploxa took
// 5 to 16 times as long as reading alone.
constexpr unsigned WATCH_ROUNDS = 4000;   // 30 to 130 microseconds, depending on the CPU
// While a side sleeps, wake_at is the other side's count at which it wants
// waking, or CALLED when only a call of wake_up wakes it; AWAKE otherwise.
constexpr unsigned long AWAKE = ~0ul, CALLED = AWAKE - 1;
struct waiter {
    std::atomic<unsigned long> wake_at{AWAKE};
    pthread_cond_t wakes = PTHREAD_COND_INITIALIZER;
};
waiter reader_side, converter_side;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;   // serves the sleeping alone

inline void pause_a_moment()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Watches for `ready`; false if it did not come.
template <class Ready> bool watch_for(Ready ready)
{
    for (unsigned i = 0; i < WATCH_ROUNDS; i++) {
        if (ready())
            return true;
        pause_a_moment();
    }
    return false;
}

template <class Ready> void sleep_until(Ready ready, waiter &w, unsigned long wake_at)
{
    pthread_mutex_lock(&lock);
    for (;;) {
        // Set before each look, and seen by the other side after its count:
        // one of the two sees the other. The waker sets it back to AWAKE, so
        // that it signals once however often it looks.
        w.wake_at.store(wake_at);
        if (ready())
            break;
        pthread_cond_wait(&w.wakes, &lock);
    }
    w.wake_at.store(AWAKE);
    pthread_mutex_unlock(&lock);
}

template <class Ready> void wait_until(Ready ready, waiter &w, unsigned long wake_at)
{
    if (!watch_for(ready))
        sleep_until(ready, w, wake_at);
}

void signal_waiter(waiter &w)
{
    pthread_mutex_lock(&lock);
    pthread_cond_signal(&w.wakes);
    pthread_mutex_unlock(&lock);
}

void wake_up(waiter &w)
{
    unsigned long at = w.wake_at.load();
    if (at != AWAKE && w.wake_at.compare_exchange_strong(at, AWAKE))
        signal_waiter(w);
}

// After the waker's count has become `count`.
void wake_at_count(waiter &w, unsigned long count)
{
    unsigned long at = w.wake_at.load();
    if (at < CALLED && count >= at && w.wake_at.compare_exchange_strong(at, AWAKE))
        signal_waiter(w);
}

// The reader, asleep until `count` pieces have been given back, or the run
// stops.
void sleep_until_given_back(unsigned long count)
{
    sleep_until([count] { return pieces_given_back.load() >= count || stopping.load(); }, reader_side, count);
}

void *read_ahead(void *)
{
    for (;;) {
        sleep_until([] { return stream_to_read.load() != nullptr || stopping.load(); }, reader_side, CALLED);
        if (stopping.load())
            return nullptr;
        while (stream_to_read.load()) {
            unsigned long n = pieces_read.load();
            if (n - pieces_given_back.load() >= SLOTS) {
                // Room for one more usually comes within moments; once
                // asleep, the reader waits for room for a burst.
                unsigned long one = n - SLOTS + 1, burst = n - SLOTS + BURST;
                if (!watch_for([one] { return pieces_given_back.load() >= one; }))
                    sleep_until_given_back(burst);
                if (stopping.load())
                    return nullptr;
                continue;
            }
            if (!take_token()) {
                // The converter has caught up and reads for itself.
                sleep_until_given_back(pieces_given_back.load() + BURST);
                if (stopping.load())
                    return nullptr;
                continue;
            }
            if (stopping.load()) {
                read_token.store(false);
                wake_up(converter_side);
                return nullptr;
            }
            // Looked at again with the token: the converter may have read.
            std::FILE *stream = stream_to_read.load();
            n = pieces_read.load();
            if (stream && n - pieces_given_back.load() < SLOTS)
                read_piece(stream, n);
            read_token.store(false);
            wake_up(converter_side);
        }
    }
}

// The converter's own state.
enum { NOT_STARTED, AHEAD, ALONE } reading = NOT_STARTED;
pthread_t reader;
std::FILE *current;
bool may_read_ahead;
bool reader_has_it;
unsigned long pieces_taken;
// Where the converter reads for itself: a slot of its own, which the reader
// never writes.
slot own_slot;

// On one CPU the two threads could only take turns, each handover costing a
// switch between them.
bool one_cpu_only()
{
#ifdef __linux__
    cpu_set_t cpus;
    return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
#else
    return false;
#endif
}

// The reader takes no signal: they all reach the converter, as they would
// a program of one thread.
void start_reader()
{
    reading = ALONE;
    if (one_cpu_only())
        return;
#ifndef _WIN32
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    if (pthread_create(&reader, nullptr, read_ahead, nullptr) == 0)
        reading = AHEAD;
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

// Piece n from the reader, or, when it is not reading, from a read of the
// converter's own.
void await_piece(unsigned long n)
{
    while (pieces_read.load() == n) {
        if (take_token()) {
            if (pieces_read.load() == n)
                read_piece(current, n);
            read_token.store(false);
            return;
        }
        wait_until([n] { return pieces_read.load() != n || !read_token.load(); }, converter_side, CALLED);
    }
}

}  // namespace

void input_begin(std::FILE *stream, bool ahead)
{
    may_read_ahead = ahead;
    current = stream;
    reader_has_it = false;
}

input_piece input_next(const unsigned char *from, std::size_t carry)
{
    slot &next = reader_has_it ? ring[pieces_taken % SLOTS] : own_slot;
    // The reader writes only what is read into a slot, never what is carried.
    if (carry)
        std::memmove(next.area + slot::READ_AT - carry, from, carry);
    if (pieces_taken > pieces_given_back.load()) {
        pieces_given_back.store(pieces_taken);
        wake_at_count(reader_side, pieces_taken);
    }
    if (reader_has_it) {
        await_piece(pieces_taken);
    } else {
        read_into(current, next);
        pieces_read.store(pieces_taken + 1);
        // A full slot: more is likely to follow at once, so read it ahead.
        if (may_read_ahead && next.state == 0 && next.got == READ_SIZE) {
            if (reading == NOT_STARTED)
                start_reader();
            if (reading == AHEAD) {
                reader_has_it = true;
                stream_to_read.store(current);
                wake_up(reader_side);
            }
        }
    }
    pieces_taken++;
    // The stream may be closed once its last piece is taken.
    if (next.state != 0) {
        current = nullptr;
        reader_has_it = false;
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

// On a file the reader holds the token only for a read, which ends by itself:
// once input_stop holds it, for good, no read is under way and none follows.
// On a pipe the reader may be in a read that never ends; `stopping` keeps it
// from the next one.
void input_finish()
{
    if (reading != AHEAD)
        return;
    stopping.store(true);
    wake_up(reader_side);
    pthread_join(reader, nullptr);
    reading = ALONE;
}

void input_stop()
{
    stopping.store(true);
    if (!reader_has_it)
        return;
    int error = errno;
    int fd = fileno(current);
    if (fd >= 0 && is_file(fd)) {
        wait_until([] { return take_token(); }, converter_side, CALLED);
        std::size_t ahead = 0;
        for (unsigned long n = pieces_taken; n != pieces_read.load(); n++)
            ahead += ring[n % SLOTS].got;
        seek_back(fd, ahead);
    }
    errno = error;
}
