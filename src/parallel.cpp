// parallel: whole segments of a large regular file, read and converted by
// several workers at once.
//
// A segment's state at its start follows from what lies before it: its
// parity is that of every quote before it, which the worker of each segment
// counts as soon as it has read it and hands on to the next segment's, and
// whether the byte before the segment is a quote (and, checking, whether it
// ends a field, and how many line feeds came before) is read with the
// segment. So every segment is converted from exactly the state a lone
// converter would reach there, and the conversion takes the segments in
// order: its output, its writes and the place of a fault are those of
// converting alone.
//
// Each worker claims the next segment, reads it into a slot once the segment
// that slot last held has been released, counts it, waits for the count of
// the segments before it, and converts it, the chunks its kernel stops before
// by the byte path too (convert_span.hpp); a chunk that ends the run it
// leaves, with the rest of the segment, to the conversion. The conversion
// claims any segment that no worker has claimed when it needs it, reads it
// and converts it itself, and hands its state after it on as the counts. The
// slots and their buffers are plain arrays, only touched where used.

#include "parallel.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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
// Segments in flight: one for each worker, and the two the conversion has
// moved the output onto last. No more: a slot's pages cost their first touch,
// which on a file of some MiB cost more than the workers gained.
constexpr unsigned MAX_SLOTS = MAX_WORKERS + 2;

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
    std::atomic<unsigned long> ready;   // the segment whose result it holds, plus one; 0: none
};
segment_slot slot_storage[MAX_SLOTS];

// What the segments before one hold, handed from each segment's worker to
// the next's.
struct counts {
    bool odd;                   // an odd number of quotes since the first segment
    std::uint64_t line_feeds;   // since the first segment
};

// The workers of one job, and the conversion's side of them; for one input
// at a time. The conversion sets the job up before any worker starts, and
// alone writes `released` and `given`; a worker writes `before` only while
// `counted` names its segment, and its slot only between claiming the
// segment and setting the slot's `ready`.
struct workers_state {
    parallel_job job;
    unsigned slot_count;   // in use: workers + 2
    unsigned count;        // waiters to wake
    unsigned started;      // threads to join
    pthread_t threads[MAX_WORKERS];
    std::atomic<unsigned long> next_segment;   // the next to claim
    std::atomic<unsigned long> released;       // segments the conversion has given back, whose slots are free
    std::atomic<unsigned long> counted;        // `before` holds the counts before this segment
    counts before;
    std::atomic<bool> stopping;
    waiter worker_sides[MAX_WORKERS];
    waiter conversion_side;
    unsigned long given;                       // segments given to the conversion
};
workers_state workers;

// Wakes the workers that wait for the counts of the segments before theirs;
// those that wait for a slot sleep on.
void wake_counting_workers()
{
    for (unsigned i = 0; i < workers.count; i++)
        wake_if_called(workers.worker_sides[i]);
}

// A worker waits for the segment before it to be counted, which comes within
// moments: it watches, then sleeps.
template <class Ready> bool worker_waits(unsigned self, Ready ready)
{
    wait_until([&] { return ready() || workers.stopping.load(); }, workers.worker_sides[self], CALLED);
    return !workers.stopping.load();
}

// A worker that finds every slot full waits for the conversion, which is
// the slower then, or its output is: it sleeps at once, until the conversion
// has released the segment that held the slot. Watching cost more CPU than
// all the converting, into a pipe or a file, for no time.
bool worker_waits_for_slot(unsigned self, unsigned long k)
{
    workers_state &w = workers;
    auto ready = [&] { return w.released.load() + w.slot_count > k || w.stopping.load(); };
    if (!ready())
        sleep_until(ready, w.worker_sides[self], k + 1 - w.slot_count);
    return !w.stopping.load();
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

// The quotes (their parity) and, checking, the line feeds of a segment.
counts count_segment(const unsigned char *p, std::size_t n)
{
    const parallel_job &job = workers.job;
    bool odd = job.count(p, p + n, '"') % 2 != 0;
    return {odd, job.rules->reading == quote_reading::strict ? job.count(p, p + n, '\n') : 0};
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

// The segment converted from the state that the counts before it and the
// byte before it give, as the conversion would convert it.
void convert_segment(segment_slot &s, const counts &before)
{
    const parallel_job &job = workers.job;
    converted_segment &r = s.result;
    unsigned char last = s.in[CHUNK - 1];
    scan_bits bits;
    bits.odd = before.odd ? ~std::uint64_t{0} : 0;
    bits.last_quote = last == '"';
    bits.last_cr = last == '\r' && !bits.odd;
    bits.field_start = !bits.odd && !bits.last_quote && separates(last, job.rules->in_sep);
    bits.line_feeds = before.line_feeds;
    bits.opened_at = OPENED_BEFORE;
    scanner scan;
    scan.take_bits(bits);
    segment_sink out{r.out};
    r.kernel_bytes = 0;
    span_end end = convert_span(r.in, r.got, scan, *job.rules, job.kernel, out, r.kernel_bytes);
    r.used = end.used;
    r.written = static_cast<std::size_t>(out.at - r.out);
    r.end = scan.bits();
}

void *work(void *arg)
{
    unsigned self = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
    workers_state &w = workers;
    for (;;) {
        unsigned long k = w.next_segment.fetch_add(1);
        if (k >= w.job.segments)
            return nullptr;
        segment_slot &s = slot_storage[k % w.slot_count];
        if (!worker_waits_for_slot(self, k))
            return nullptr;
        read_segment(s, k);
        counts mine = count_segment(s.result.in, s.result.got);
        if (!worker_waits(self, [&] { return w.counted.load() == k; }))
            return nullptr;
        counts before = w.before;
        w.before = {before.odd != mine.odd, before.line_feeds + mine.line_feeds};
        w.counted.store(k + 1);
        wake_counting_workers();
        s.result.read_only = false;
        s.result.out = s.out + OUTPUT_ROOM;
        convert_segment(s, before);
        s.ready.store(k + 1);
        wake_up(w.conversion_side);
    }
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
    w.slot_count = w.count + 2;
    w.started = 0;
    w.next_segment.store(1);   // the first segment is the conversion's
    w.released.store(0);
    w.counted.store(0);
    w.stopping.store(false);
    w.given = 0;
    for (segment_slot &s : slot_storage)
        s.ready.store(0);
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
    if (k >= 2) {
        w.released.store(k - 1);
        for (unsigned i = 0; i < w.count; i++)
            wake_at_count(w.worker_sides[i], k - 1);
    }
    segment_slot &s = slot_storage[k % w.slot_count];
    // The first segment, or one no worker has taken: the conversion reads it
    // itself, into its slot, which no worker can take before the segment that
    // slot holds next.
    unsigned long unclaimed = k;
    if (k == 0 || (s.ready.load() != k + 1 && w.next_segment.compare_exchange_strong(unclaimed, k + 1))) {
        read_segment(s, k);
        s.result.read_only = true;
        return s.result;
    }
    wait_until([&] { return s.ready.load() == k + 1; }, w.conversion_side, CALLED);
    return s.result;
}

void parallel_counted(const scan_bits &after)
{
    workers_state &w = workers;
    w.before = {after.odd != 0, after.line_feeds};
    w.counted.store(w.given);
    wake_counting_workers();
}

void parallel_end()
{
    workers_state &w = workers;
    w.stopping.store(true);
    for (unsigned i = 0; i < w.count; i++)
        wake_up(w.worker_sides[i]);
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

void parallel_counted(const scan_bits &)
{
}

void parallel_end()
{
}

#endif
