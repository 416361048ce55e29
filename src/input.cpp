// input: reads each input stream ahead of its conversion.
//
// A reader thread fills a ring of slots, one read each, while the converter
// works through the slots before them: the copy of the input out of the page
// cache or the pipe runs beside the conversion instead of before it. The
// converter is handed the same reads, in the same order and with the same
// results, as if it made them itself, and the reader stops at a stream's end
// or first failure, so nothing is read that a lone reader would not read.
// The converter makes a stream's reads itself until one fills a whole slot:
// a small input, or one that trickles in, never waits for a handover. So it
// does where no thread can be had.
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

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "output.hpp"

namespace {

// About a core's second-level cache in all. Measured against 4 and 8 slots
// of 128 KiB and 24 and 32 smaller ones, none did better, into a pipe or to
// /dev/null.
constexpr std::size_t READ_SIZE = 16 * BLOCK_SIZE;
constexpr unsigned long SLOTS = 16;

// Aligned for the conversion's vector loads, which would otherwise straddle
// cache lines in every other slot (a fifth slower, measured).
struct alignas(64) slot {
    // Where the bytes carried from the piece before go: less than a block.
    unsigned char carried[BLOCK_SIZE];
    unsigned char bytes[READ_SIZE];
    std::size_t got;
    int state;
    int error;
};
slot ring[SLOTS];

// One read of up to READ_SIZE bytes into s.
void read_into(std::FILE *stream, slot &s)
{
    int fd = fileno(stream);
    if (fd < 0) {
        s.got = std::fread(s.bytes, 1, READ_SIZE, stream);
        s.state = std::ferror(stream) ? -1 : std::feof(stream) ? 1 : 0;
        s.error = errno;
        return;
    }
    for (;;) {
        // Windows counts in unsigned int; READ_SIZE fits.
        ssize_t got = read(fd, s.bytes, static_cast<unsigned>(READ_SIZE));
        if (got < 0 && errno == EINTR)
            continue;
        s.got = got > 0 ? static_cast<std::size_t>(got) : 0;
        s.state = got < 0 ? -1 : got == 0 ? 1 : 0;
        s.error = errno;
        return;
    }
}

// Shared with the reader. Each side publishes its count and waits for the
// other's: first by watching it for a moment, as a handover usually comes
// within microseconds, then asleep on a condition, which the other side
// signals only when it sees a sleeper. The lock serves the sleeping alone.
std::atomic<std::FILE *> stream_to_read;          // null once its last piece is read
std::atomic<unsigned long> pieces_read;           // over the whole run; slot = count % SLOTS
std::atomic<unsigned long> pieces_given_back;
std::atomic<bool> reader_sleeps, converter_sleeps;
// Set by input_stop; the reader looks at it after raising reader_in_read, and
// input_stop at reader_in_read after setting it: either the reader sees it
// before its next read, or input_stop sees that read and can wait for it.
std::atomic<bool> stopping;
std::atomic<bool> reader_in_read;
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t reader_wakes = PTHREAD_COND_INITIALIZER;
pthread_cond_t converter_wakes = PTHREAD_COND_INITIALIZER;

// About 30 to 60 microseconds of watching, depending on the CPU.
constexpr unsigned WATCH_ROUNDS = 4000;

// Now and then the watcher gives its CPU away instead of pausing: where the
// other side waits for that same CPU, as when the other one is busy with
// another program, it then runs at once instead of after a time slice of
// watching (measured: two to four times slower without).
inline void pause_a_moment(unsigned round)
{
    if (round % 64 == 63) {
        sched_yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

template <class Ready> void wait_until(Ready ready, std::atomic<bool> &sleeps, pthread_cond_t &wakes)
{
    for (unsigned i = 0; i < WATCH_ROUNDS; i++) {
        if (ready())
            return;
        pause_a_moment(i);
    }
    pthread_mutex_lock(&lock);
    // Set before the last look, and seen by the other side after its
    // count: one of the two sees the other.
    sleeps.store(true);
    while (!ready())
        pthread_cond_wait(&wakes, &lock);
    sleeps.store(false);
    pthread_mutex_unlock(&lock);
}

void wake_if_asleep(std::atomic<bool> &sleeps, pthread_cond_t &wakes)
{
    if (!sleeps.load())
        return;
    pthread_mutex_lock(&lock);
    pthread_cond_signal(&wakes);
    pthread_mutex_unlock(&lock);
}

void *read_ahead(void *)
{
    for (;;) {
        wait_until([] { return stream_to_read.load() != nullptr; }, reader_sleeps, reader_wakes);
        std::FILE *stream = stream_to_read.load();
        // Going on from the converter's own reads.
        unsigned long n = pieces_read.load();
        for (int state = 0; state == 0;) {
            // The converter holds one slot; the others may be read ahead.
            wait_until([n] { return n - pieces_given_back.load() < SLOTS; }, reader_sleeps, reader_wakes);
            slot &s = ring[n % SLOTS];
            reader_in_read.store(true);
            if (stopping.load()) {
                reader_in_read.store(false);
                wake_if_asleep(converter_sleeps, converter_wakes);
                return nullptr;
            }
            read_into(stream, s);
            state = s.state;
            // The stream is not touched after its last piece.
            if (state != 0)
                stream_to_read.store(nullptr);
            pieces_read.store(++n);
            reader_in_read.store(false);
            wake_if_asleep(converter_sleeps, converter_wakes);
        }
    }
}

// The converter's own state.
enum { NOT_STARTED, AHEAD, ALONE } reading = NOT_STARTED;
std::FILE *current;
bool reader_has_it;
unsigned long pieces_taken;
// Where the converter reads for itself: a slot of its own, which the reader
// never writes.
slot own_slot;

// The reader takes no signal: they all reach the converter, as they would
// a program of one thread.
void start_reader()
{
    reading = ALONE;
#ifndef _WIN32
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
#endif
    pthread_t reader;
    if (pthread_create(&reader, nullptr, read_ahead, nullptr) == 0) {
        pthread_detach(reader);
        reading = AHEAD;
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
#endif
}

}  // namespace

void input_begin(std::FILE *stream)
{
    current = stream;
    reader_has_it = false;
}

input_piece input_next(const unsigned char *from, std::size_t carry)
{
    slot &next = reader_has_it ? ring[pieces_taken % SLOTS] : own_slot;
    // The reader writes only the bytes of a slot, never what is carried.
    if (carry)
        std::memmove(next.bytes - carry, from, carry);
    if (pieces_taken > pieces_given_back.load()) {
        pieces_given_back.store(pieces_taken);
        wake_if_asleep(reader_sleeps, reader_wakes);
    }
    if (reader_has_it) {
        unsigned long taken = pieces_taken;
        wait_until([taken] { return pieces_read.load() != taken; }, converter_sleeps, converter_wakes);
    } else {
        read_into(current, next);
        pieces_read.store(pieces_taken + 1);
        // A full slot: more is likely to follow at once, so read it ahead.
        if (next.state == 0 && next.got == READ_SIZE) {
            if (reading == NOT_STARTED)
                start_reader();
            if (reading == AHEAD) {
                reader_has_it = true;
                stream_to_read.store(current);
                wake_if_asleep(reader_sleeps, reader_wakes);
            }
        }
    }
    pieces_taken++;
    // The stream may be closed once its last piece is taken.
    if (next.state != 0) {
        current = nullptr;
        reader_has_it = false;
    }
    return {next.bytes - carry, carry + next.got, next.state, next.error, next.got < READ_SIZE};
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

void input_stop()
{
    stopping.store(true);
    if (!reader_has_it)
        return;
    int error = errno;
    int fd = fileno(current);
    if (fd >= 0 && is_file(fd)) {
        wait_until([] { return !reader_in_read.load(); }, converter_sleeps, converter_wakes);
        std::size_t ahead = 0;
        for (unsigned long n = pieces_taken; n != pieces_read.load(); n++)
            ahead += ring[n % SLOTS].got;
        seek_back(fd, ahead);
    }
    errno = error;
}
