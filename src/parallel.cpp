// parallel: whole segments of a large regular file, read and converted by
// several workers at once.
//
// A segment's state at its start follows from what lies before it: its
// parity is that of every quote before it, and whether the byte before the
// segment is a quote (and, checking, whether it ends a field) is read with
// the segment. Each worker counts the quotes of the segment it has read and
// publishes the count; whoever publishes one carries the parity on over
// every segment counted so far. A worker whose segment's parity is known by
// then converts from the exact state; one that would have to wait for a
// segment before it (its worker late, as when a busy program has that
// worker's CPU) waits for nobody: it guesses the parity from the segment's
// own bytes and converts from the guess.
//
// The conversion takes the segments in order, and holds each to the state
// it has itself reached there: a segment converted from any other state
// (a wrong guess) it converts again itself, from the bytes the worker read.
// So its output, its writes and the place of a fault are those of converting
// alone. Line feeds, which checking counts for its reports, a worker counts
// from its segment's start, and the conversion adds the lines before it.
//
// A worker takes any free slot for its segment; the conversion gives a slot
// back once its output has moved off it. It reads a segment itself where no
// worker has claimed it, or where the worker that has is late: then the
// worker drops what it did. Where it has had to do so for several of the
// last segments, it stops the workers and converts the rest alone. The slots
// and their buffers are plain arrays, only touched where used.

#include "parallel.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "convert_span.hpp"
#include "cpus.hpp"
#include "output.hpp"
#include "waiting.hpp"

#ifndef _WIN32

namespace {

// Beyond this, more workers stopped paying: the conversion takes the
// segments one at a time, and reading them in is bound by memory.
constexpr unsigned MAX_WORKERS = 6;
// One slot for each worker, the two the output has moved onto last, and one
// more, so that a worker finds a free slot while the conversion holds those.
// No more: a slot's pages cost their first touch, which on a file of some
// MiB cost more than the workers gained.
constexpr unsigned MAX_SLOTS = MAX_WORKERS + 3;

// The byte before the segment at in[CHUNK - 1], the segment from in[CHUNK]
// on, where the kernels' loads find it aligned; its output at
// out[OUTPUT_ROOM]. A worker's output is never longer than its input, or
// escaping, twice as long: it converts only where the kernels can, with
// replacements of one byte at most. Escaping's second half is touched only
// where it is written.
struct alignas(64) segment_slot {
    unsigned char in[CHUNK + SEGMENT_SIZE];
    unsigned char out[OUTPUT_ROOM + 2 * SEGMENT_SIZE + CHUNK + OUTPUT_ROOM];
    converted_segment result;
};
segment_slot slot_storage[MAX_SLOTS];
// The conversion's own, for a segment it reads itself.
segment_slot own_slot;
constexpr unsigned NO_SLOT = ~0u;

// What a segment in flight is about: where it stands, with which segment it
// is of ((segment + 1) << 2 | stage), its worker's slot and when it was
// claimed; and, once counted, its quotes' parity, and once known, the
// parity before it, each as (segment + 1) << 1 | odd. One atomic word thus
// says both which segment it is of and what it says, and the worker and the
// conversion settle who converts a segment by exchanging it. A ring: no more
// segments are in flight than there are slots, and the conversion is never
// further than that behind the newest.
enum stage : unsigned long { CLAIMED, READY, TAKEN_OVER };
struct segment_entry {
    std::atomic<unsigned long> state{0};
    unsigned slot = 0;
    std::atomic<long long> claimed_at{0};
    std::atomic<unsigned long> count{0};
    std::atomic<unsigned long> before{0};
};
constexpr unsigned RING = 32;
segment_entry entries[RING];

segment_entry &entry_of(unsigned long k)
{
    return entries[k % RING];
}

constexpr unsigned long tagged(unsigned long k, bool odd)
{
    return (k + 1) << 1 | (odd ? 1u : 0u);
}

constexpr unsigned long staged(unsigned long k, stage s)
{
    return (k + 1) << 2 | s;
}

// Moves segment k's entry from `from` to `to`; false where it stood otherwise.
bool move_stage(segment_entry &e, unsigned long k, stage from, stage to)
{
    unsigned long expected = staged(k, from);
    return e.state.compare_exchange_strong(expected, staged(k, to));
}

long long now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The workers of one job, and the conversion's side of them; for one input
// at a time. The conversion sets the job up before any worker starts, and
// alone writes `given` and `moved_onto`.
struct workers_state {
    parallel_job job;
    unsigned slot_count;   // in use: workers + 3
    unsigned count;        // workers to wake
    unsigned started;      // threads to join
    pthread_t threads[MAX_WORKERS];
    std::atomic<unsigned long> next_segment;   // the next to claim
    std::atomic<unsigned> free_slots;          // a bit for each free slot
    // The segments counted in a row from the first, and the parity of their
    // quotes: (segments << 1) | odd.
    std::atomic<unsigned long> counted;
    std::atomic<bool> stopping;
    // How long a worker takes over a segment, as it has lately: beyond a few
    // times that a worker is late.
    std::atomic<long long> usual_ns;
    waiter worker_sides[MAX_WORKERS];
    waiter conversion_side;
    unsigned long given;                   // segments given to the conversion
    unsigned moved_onto[2];                // the slots of the last two given, which the output may be on
    unsigned taken_over;                   // a bit for each of the last segments taken over from a late worker
    // Test builds: the segment whose worker is made late, and whether the
    // workers always guess.
    unsigned long late_segment;
    bool always_guess;
};
workers_state workers;

// Carries the parity on over every segment counted, from where it stands:
// each segment passed has the parity before it noted first, for its worker.
void carry_parity()
{
    workers_state &w = workers;
    unsigned long at = w.counted.load();
    for (;;) {
        unsigned long k = at >> 1;
        segment_entry &e = entry_of(k);
        e.before.store(tagged(k, at & 1));
        unsigned long c = e.count.load();
        if (c >> 1 != k + 1)
            return;
        unsigned long next = (k + 1) << 1 | ((at ^ c) & 1);
        if (w.counted.compare_exchange_weak(at, next))
            at = next;
    }
}

void publish_count(unsigned long k, bool odd)
{
    entry_of(k).count.store(tagged(k, odd));
    carry_parity();
}

// The parity before segment k, where it is known.
bool parity_before(unsigned long k, bool &odd)
{
    unsigned long b = entry_of(k).before.load();
    odd = b & 1;
    return b >> 1 == k + 1;
}

// Whether a segment starts inside quotes, guessed from its own bytes: from
// the first quote that can only open a field (after a separator or a line
// break, before anything else) or only close one (the other way round), and
// the quotes before it. Doubled quotes tell nothing, and pass two at a time.
// Without any, outside.
bool guess_inside(const unsigned char *p, std::size_t n, unsigned char before, unsigned char sep)
{
    auto ends_field = [&](unsigned char b) { return separates(b, sep); };
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < n; i++) {
        const void *q = std::memchr(p + i, '"', n - i);
        if (!q)
            break;
        i = static_cast<std::size_t>(static_cast<const unsigned char *>(q) - p);
        unsigned char prev = i > 0 ? p[i - 1] : before;
        if (i + 1 < n && p[i + 1] == '"') {
            quotes += 2;
            i++;
            continue;
        }
        bool after_end = ends_field(prev), before_end = i + 1 < n && ends_field(p[i + 1]);
        if (after_end != before_end)
            // An opening quote stands outside quotes, a closing one inside.
            return (quotes % 2 == 1) == after_end;
        quotes++;
    }
    return false;
}

// Wakes every worker that sleeps, for the end.
void wake_workers()
{
    for (unsigned i = 0; i < workers.count; i++)
        wake_up(workers.worker_sides[i]);
}

// A slot given back wakes one worker that sleeps for one: waking them all,
// all but one would find none and sleep again, each a switch for nothing.
void give_back_slot(unsigned slot)
{
    workers.free_slots.fetch_or(1u << slot);
    for (unsigned i = 0; i < workers.count; i++) {
        waiter &w = workers.worker_sides[i];
        unsigned long at = w.wake_at.load();
        if (at == CALLED && w.wake_at.compare_exchange_strong(at, AWAKE)) {
            signal_waiter(w);
            return;
        }
    }
}

// A worker takes a free slot, or sleeps until one is given back: then the
// conversion, or its output, is the slower. False once the workers stop.
bool take_free_slot(unsigned self, unsigned &slot)
{
    workers_state &w = workers;
    for (;;) {
        unsigned free = w.free_slots.load();
        while (free != 0) {
            unsigned mine = static_cast<unsigned>(__builtin_ctz(free));
            if (w.free_slots.compare_exchange_weak(free, free & ~(1u << mine))) {
                slot = mine;
                return true;
            }
        }
        if (w.stopping.load())
            return false;
        sleep_until([&] { return w.free_slots.load() != 0 || w.stopping.load(); }, w.worker_sides[self], CALLED);
        if (w.stopping.load())
            return false;
    }
}

// Reads n bytes at `at` whole, unless the file ends or a read fails first;
// returns the bytes read, with errno set where a read failed.
std::size_t read_at(int fd, unsigned char *to, std::size_t n, long long at, bool &failed)
{
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, to + got, n - got, static_cast<off_t>(at + static_cast<long long>(got)));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            failed = r < 0;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    return got;
}

// Segment k into its slot, with the byte before it. Where the one large read
// fails, the segment is read again in the pieces a lone reader reads, so that
// the failure falls on the same piece: what comes before it is kept, and its
// error reported.
void read_segment(segment_slot &s, unsigned long k)
{
    const parallel_job &job = workers.job;
    long long at = job.start + static_cast<long long>(k * SEGMENT_SIZE);
    converted_segment &r = s.result;
    r.in = s.in + CHUNK;
    r.got = 0;
    r.error = 0;
    bool failed = false;
    // The byte before is the last of the segment before, whose own read
    // fails first where this one does.
    if (k > 0 && read_at(job.fd, s.in + CHUNK - 1, 1, at - 1, failed) != 1) {
        r.error = failed ? errno : 0;
        return;
    }
    r.got = read_at(job.fd, s.in + CHUNK, SEGMENT_SIZE, at, failed);
    if (!failed)
        return;
    r.got = 0;
    for (std::size_t piece = 0; piece < SEGMENT_SIZE; piece += READ_SIZE) {
        failed = false;
        std::size_t n = read_at(job.fd, s.in + CHUNK + piece, READ_SIZE, at + static_cast<long long>(piece), failed);
        if (failed) {
            r.error = errno;
            return;
        }
        r.got += n;
        if (n < READ_SIZE)
            return;
    }
}

// A worker's sink: the slot's output memory. A chunk that would end the run
// is left, undone, to the conversion, which converts it again through the
// output so that the output and the reports come as from converting alone.
struct segment_sink {
    static constexpr bool ENDS_RUN = false;
    unsigned char *at;

    void put(unsigned char c) { *at++ = c; }
    void put(const unsigned char *s, std::size_t n)
    {
        std::memcpy(at, s, n);
        at += n;
    }
    unsigned char *room(std::size_t) { return at; }
    void commit(std::size_t n) { at += n; }
    unsigned char *mark() const { return at; }
    void undo(unsigned char *to) { at = to; }
};

// The state after the byte `last` with the parity `odd` of the quotes up to
// it.
scan_bits state_after(unsigned char last, bool odd, const dialect &d)
{
    scan_bits bits;
    bits.odd = odd ? ~std::uint64_t{0} : 0;
    bits.last_quote = last == '"';
    bits.last_cr = d.lf_record_ends && last == '\r' && !odd;
    bits.field_start = !odd && !bits.last_quote && separates(last, d.in_sep);
    bits.opened_at = OPENED_BEFORE;
    return bits;
}

// The segment converted from the parity `odd` before it and the byte before
// it, with its lines counted from its start.
void convert_segment(segment_slot &s, bool odd)
{
    const parallel_job &job = workers.job;
    const dialect &d = *job.rules;
    converted_segment &r = s.result;
    r.start = state_after(s.in[CHUNK - 1], odd, d);
    scanner scan;
    scan.take_bits(r.start);
    segment_sink out{r.out};
    r.kernel_bytes = 0;
    span_end end = convert_span(r.in, r.got, scan, d, job.kernel, out, r.kernel_bytes);
    r.head = 0;
    r.used = end.used;
    r.written = static_cast<std::size_t>(out.at - r.out);
    r.end = scan.bits();
}

// Reading quotes at field starts, a segment's state at its start does not
// follow from counts, and the conversion reads a record with a stray quote
// again, from its start: the worker converts whole records alone, from the
// first record start it finds, reading from the state guessed for the
// segment's start, to the last one before any stop, and leaves the rest on
// either side to the conversion. Its output for those records is known only
// once the last record start is: the piece that holds it is converted again
// up to it.
void convert_records(segment_slot &s, bool odd)
{
    const parallel_job &job = workers.job;
    const dialect &d = *job.rules;
    converted_segment &r = s.result;
    r.head = r.used = r.written = 0;
    r.kernel_bytes = 0;
    scanner scan;
    scan.take_bits(state_after(s.in[CHUNK - 1], odd, d));
    segment_sink out{r.out};
    std::uint64_t unused = 0;
    std::size_t pos = 0;
    for (; pos < r.got && !r.head; pos += BLOCK_SIZE) {
        std::size_t len = r.got - pos < BLOCK_SIZE ? r.got - pos : BLOCK_SIZE;
        span_end e = convert_span(r.in + pos, len, scan, d, job.kernel, out, unused);
        if (e.stop)
            return;
        if (e.record_from)
            r.head = pos + e.record_from;
    }
    if (!r.head)
        return;   // no record ends in it: all the conversion's
    // From there as every record starts.
    scan = scanner{};
    scan.cr_before = d.lf_record_ends && r.in[r.head - 1] == '\r';
    r.start = scan.bits();
    out.at = r.out;
    std::size_t tail = r.head, tail_piece = r.head;
    unsigned char *tail_out = r.out;
    scanner tail_state = scan;
    for (pos = r.head; pos < r.got;) {
        std::size_t len = r.got - pos < BLOCK_SIZE ? r.got - pos : BLOCK_SIZE;
        scanner before = scan;
        unsigned char *out_before = out.at;
        span_end e = convert_span(r.in + pos, len, scan, d, job.kernel, out, unused);
        if (e.record_from) {
            tail = pos + e.record_from;
            tail_piece = pos;
            tail_out = out_before;
            tail_state = before;
        }
        if (e.stop)
            break;
        pos += len;
    }
    out.at = tail_out;
    scan = tail_state;
    convert_span(r.in + tail_piece, tail - tail_piece, scan, d, job.kernel, out, unused);
    r.used = tail;
    r.written = static_cast<std::size_t>(out.at - r.out);
    r.end = scan.bits();
    r.kernel_bytes = tail - r.head;
}

void *work(void *arg)
{
    unsigned self = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
    workers_state &w = workers;
    unsigned slot;
    while (take_free_slot(self, slot)) {
        unsigned long k = w.next_segment.fetch_add(1);
        if (k >= w.job.segments || w.stopping.load()) {
            give_back_slot(slot);
            return nullptr;
        }
        long long started = now_ns();
        segment_entry &e = entry_of(k);
        e.slot = slot;
        e.claimed_at.store(started);
        // Unless the conversion, tired of waiting for this very claim, has
        // taken the segment over already.
        unsigned long was = e.state.load();
        if (was == staged(k, TAKEN_OVER) || !e.state.compare_exchange_strong(was, staged(k, CLAIMED))) {
            give_back_slot(slot);
            continue;
        }
        segment_slot &s = slot_storage[slot];
        read_segment(s, k);
        const converted_segment &r = s.result;
        bool by_records = w.job.rules->recovers();
        if (!by_records)
            publish_count(k, w.job.count(r.in, r.in + r.got, '"') % 2 != 0);
        if (k == w.late_segment)
            usleep(50000);
        bool odd;
        if (by_records || w.always_guess || !parity_before(k, odd))
            odd = guess_inside(r.in, r.got, s.in[CHUNK - 1], w.job.rules->in_sep);
        s.result.read_only = s.result.taken_over = false;
        s.result.out = s.out + OUTPUT_ROOM;
        if (by_records)
            convert_records(s, odd);
        else
            convert_segment(s, odd);
        if (!move_stage(e, k, CLAIMED, READY)) {
            give_back_slot(slot);   // the conversion took it over
            continue;
        }
        long long took = now_ns() - started;
        w.usual_ns.store((3 * w.usual_ns.load() + took) / 4);
        wake_up(w.conversion_side);
    }
    return nullptr;
}

// Segment k read by the conversion itself, into its own slot.
converted_segment read_here(unsigned long k, bool taken_over)
{
    read_segment(own_slot, k);
    own_slot.result.read_only = true;
    own_slot.result.taken_over = taken_over;
    return own_slot.result;
}

// Beyond this a worker is late: a few times what a segment takes it, and
// never less than a millisecond, which the first segments, whose memory is
// touched for the first time, may take on a quiet machine.
long long late_after()
{
    long long late = 4 * workers.usual_ns.load();
    return late > 1000000 ? late : 1000000;
}

// Stops the workers from claiming more segments: those they have go on.
void stop_claiming()
{
    workers.stopping.store(true);
    wake_workers();
}

}  // namespace

unsigned parallel_workers(std::size_t segments, bool to_a_device)
{
#if defined(PLOXA_TEST_WORKERS)
    // Test builds use workers on any machine, into any output and on any
    // file of a few segments, so that the tests run them.
    (void)to_a_device;
    return segments >= 4 ? PLOXA_TEST_WORKERS : 0;
#else
    // Into a pipe or a file, workers cost more CPU than converting alone
    // (half as much again), and into a pipe time too: what they convert is
    // no longer in the cache of the thread that writes it. Below 8 MiB,
    // starting them cost about what they gained.
    if (!to_a_device || segments * SEGMENT_SIZE < 8 * 1024 * 1024)
        return 0;
    // One CPU for the conversion, which takes the segments in order and
    // writes them; the others for workers.
    unsigned cpus = cpus_to_run_on();
    if (cpus < 3)
        return 0;
    return cpus - 1 < MAX_WORKERS ? cpus - 1 : MAX_WORKERS;
#endif
}

bool parallel_begin(const parallel_job &job, unsigned count)
{
    workers_state &w = workers;
    w.job = job;
    w.count = count < MAX_WORKERS ? count : MAX_WORKERS;
    w.slot_count = w.count + 3;
    w.started = 0;
    w.next_segment.store(1);   // the first segment is the conversion's
    w.free_slots.store((1u << w.slot_count) - 1);
    w.counted.store(0);
    w.stopping.store(false);
    w.usual_ns.store(0);
    w.given = 0;
    w.moved_onto[0] = w.moved_onto[1] = NO_SLOT;
    w.taken_over = 0;
    w.late_segment = ~0ul;
    w.always_guess = false;
#if defined(PLOXA_TEST_BUILD)
    // Test hooks: a worker made late on purpose, and guesses everywhere.
    if (const char *late = std::getenv("PLOXA_TEST_LATE_SEGMENT"))
        w.late_segment = std::strtoul(late, nullptr, 10);
    w.always_guess = std::getenv("PLOXA_TEST_ALWAYS_GUESS") != nullptr;
#endif
    for (segment_entry &e : entries) {
        e.state.store(0);
        e.count.store(0);
        e.before.store(0);
    }
    // The workers take no signal: they all reach the converting thread, as
    // they would a program of one thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    while (w.started < w.count && pthread_create(&w.threads[w.started], nullptr, work,
                                                  reinterpret_cast<void *>(std::uintptr_t{w.started})) == 0)
        w.started++;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return w.started > 0;
}

converted_segment parallel_next()
{
    workers_state &w = workers;
    unsigned long k = w.given++;
    // The output has moved off the segment before the one before.
    if (w.moved_onto[k % 2] != NO_SLOT)
        give_back_slot(w.moved_onto[k % 2]);
    w.moved_onto[k % 2] = NO_SLOT;
    w.taken_over <<= 1;
    // The first segment, or one no worker has claimed: the conversion reads it.
    unsigned long unclaimed = k;
    if (k == 0 || w.next_segment.compare_exchange_strong(unclaimed, k + 1))
        return read_here(k, false);
    // Claimed by a worker, which is converting it, or is late: then the
    // conversion takes it over. Late is counted from the claim, or, where the
    // worker has not yet said that it claimed it, from now.
    segment_entry &e = entry_of(k);
    long long waited_from = now_ns();
    for (;;) {
        unsigned long st = e.state.load();
        if (st == staged(k, READY))
            break;
        long long from = st == staged(k, CLAIMED) ? e.claimed_at.load() : waited_from;
        long long late_at = from + late_after();
        if (now_ns() < late_at) {
            // Watching for the change alone: a look at the clock in each
            // round cost as much as the rest of the conversion.
            auto moved = [&] { return e.state.load() != st; };
            if (!watch_for(moved))
                sleep_until_or(moved, w.conversion_side, late_at);
            continue;
        }
        if (e.state.compare_exchange_strong(st, staged(k, TAKEN_OVER))) {
            w.taken_over |= 1;
            // Late for several of the last segments: the workers fall behind,
            // and the conversion goes on alone.
            if (bits_set(w.taken_over & 0xFF) >= 3)
                stop_claiming();
            return read_here(k, true);
        }
    }
    w.moved_onto[k % 2] = e.slot;
    return slot_storage[e.slot].result;
}

void parallel_counted(std::size_t k, bool odd_before, bool odd_after)
{
    publish_count(k, odd_before != odd_after);
}

void parallel_end()
{
    workers_state &w = workers;
    stop_claiming();
    for (unsigned i = 0; i < w.started; i++)
        pthread_join(w.threads[i], nullptr);
    w.started = 0;
}

#else

unsigned parallel_workers(std::size_t, bool)
{
    // No pread: Windows reads alone.
    return 0;
}

bool parallel_begin(const parallel_job &, unsigned)
{
    return false;
}

converted_segment parallel_next()
{
    return {};
}

void parallel_counted(std::size_t, bool, bool)
{
}

void parallel_end()
{
}

#endif
