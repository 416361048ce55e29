// parallel: whole blocks of a large regular file, read and converted by
// several workers at once.
//
// A block's kernel state at its start follows from what lies before it: its
// parity is that of every quote before it, which the worker of each block
// counts as soon as it has read it and hands on to the next block's, and
// whether the byte before the block is a quote (and, checking, whether it ends
// a field, and how many line feeds came before) is read with the block. So
// every block is converted from exactly the state a lone converter would
// reach there, and the conversion takes the blocks in order: its output, its
// writes and the place of a fault are those of converting alone.
//
// Each worker claims the next block, reads it into a slot once the block
// that slot last held has been taken, counts it, waits for the count of the
// blocks before it, and converts it. The conversion claims any block that no
// worker has claimed when it needs it, reads it and converts it itself, and
// hands its state after it on as the counts. The slots and their buffers are
// plain arrays, only touched where used.

#include "parallel.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "cpus.hpp"
#include "output.hpp"
#include "waiting.hpp"

#ifndef _WIN32

namespace {

// Beyond this, more workers stopped paying: the conversion takes the blocks
// one at a time, and reading them in is bound by memory.
constexpr unsigned MAX_WORKERS = 6;
// Blocks in flight: one for each worker, and the two the conversion has moved
// the output onto last. No more: a slot's pages cost their first touch, which
// on a file of some MiB cost more than the workers gained.
constexpr unsigned MAX_SLOTS = MAX_WORKERS + 2;

// The byte before the block at in[CHUNK - 1], the block from in[CHUNK] on,
// where the kernels' loads find it aligned; its output at out[OUTPUT_ROOM].
struct alignas(64) block_slot {
    unsigned char in[CHUNK + PARALLEL_BLOCK];
    unsigned char out[OUTPUT_ROOM + PARALLEL_BLOCK + CHUNK + OUTPUT_ROOM];
    converted_block result;
    std::atomic<unsigned long> ready;   // the block whose result it holds, plus one; 0: none
};
block_slot slots[MAX_SLOTS];

// What the blocks before one hold, handed from each block's worker to the next's.
struct counts {
    bool odd;                   // an odd number of quotes since the first block
    std::uint64_t line_feeds;   // since the first block
};

// The workers of one job, and the conversion's side of them; for one input
// at a time.
struct workers_state {
    parallel_job job;
    unsigned slots;     // in use: workers + 2
    unsigned count;     // waiters to wake
    unsigned started;   // threads to join
    pthread_t threads[MAX_WORKERS];
    std::atomic<unsigned long> next_block;   // the next to claim
    std::atomic<unsigned long> taken;        // blocks the conversion has taken and handed back
    std::atomic<unsigned long> counted;      // `before` holds the counts before this block
    counts before;
    std::atomic<bool> stopping;
    waiter worker_sides[MAX_WORKERS];
    waiter conversion_side;
    unsigned long handed;                    // the conversion's: blocks given to it
};
workers_state workers;

// Wakes the workers that wait for the counts of the blocks before theirs;
// those that wait for a slot sleep on.
void wake_counting_workers()
{
    for (unsigned i = 0; i < workers.count; i++)
        wake_if_called(workers.worker_sides[i]);
}

// A worker waits for the block before it to be counted, which comes within
// moments: it watches, then sleeps.
template <class Ready> bool worker_waits(unsigned self, Ready ready)
{
    wait_until([&] { return ready() || workers.stopping.load(); }, workers.worker_sides[self], CALLED);
    return !workers.stopping.load();
}

// A worker that finds every slot full waits for the conversion, which is
// the slower then, or its output is: it sleeps at once, until the conversion
// has handed back the block that held the slot. Watching cost more CPU than
// all the converting, into a pipe or a file, for no time.
bool worker_waits_for_slot(unsigned self, unsigned long k)
{
    workers_state &w = workers;
    auto ready = [&] { return w.taken.load() + w.slots > k || w.stopping.load(); };
    if (!ready())
        sleep_until(ready, w.worker_sides[self], k + 1 - w.slots);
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

// Block k into its slot, with the byte before it. Where the one large read
// fails, the block is read again in the pieces a lone reader reads, so that
// the failure falls on the same piece: what comes before it is kept, and its
// error reported.
void read_block(block_slot &s, unsigned long k)
{
    const parallel_job &job = workers.job;
    long long at = job.start + static_cast<long long>(k * PARALLEL_BLOCK);
    converted_block &r = s.result;
    r.in = s.in + CHUNK;
    r.got = 0;
    r.error = 0;
    bool failed = false;
    // The byte before is the last of the block before, whose own read
    // fails first where this one does.
    if (k > 0 && read_at(job.fd, s.in + CHUNK - 1, 1, at - 1, failed) != 1) {
        r.error = failed ? errno : 0;
        return;
    }
    r.got = read_at(job.fd, s.in + CHUNK, PARALLEL_BLOCK, at, failed);
    if (!failed)
        return;
    r.got = 0;
    for (std::size_t piece = 0; piece < PARALLEL_BLOCK; piece += READ_SIZE) {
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

// The quotes (their parity) and, checking, the line feeds of a block.
counts count_block(const unsigned char *p, std::size_t n)
{
    const parallel_job &job = workers.job;
    bool odd = job.count(p, p + n, '"') % 2 != 0;
    return {odd, job.ks.strict ? job.count(p, p + n, '\n') : 0};
}

// The kernel over a block from the state that the counts before it and the
// byte before it give, in spans of a conversion block, as the conversion
// hands them to the kernel too.
void convert_block(block_slot &s, const counts &before)
{
    const parallel_job &job = workers.job;
    converted_block &r = s.result;
    unsigned char last = s.in[CHUNK - 1];
    scan_bits bits;
    bits.odd = before.odd ? ~std::uint64_t{0} : 0;
    bits.last_quote = last == '"';
    bits.field_start = !bits.odd && !bits.last_quote && separates(last, job.ks.sep);
    bits.line_feeds = before.line_feeds;
    bits.opened_at = OPENED_BEFORE;
    r.used = r.written = 0;
    while (r.got - r.used >= CHUNK) {
        std::size_t span = r.got - r.used < BLOCK_SIZE ? r.got - r.used : BLOCK_SIZE;
        std::size_t written = 0;
        std::size_t used = job.kernel(r.in + r.used, span, r.out + r.written, &written, &bits, &job.ks);
        r.used += used;
        r.written += written;
        if (used < span - span % CHUNK)
            break;
    }
    r.end = bits;
}

void *work(void *arg)
{
    unsigned self = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(arg));
    workers_state &w = workers;
    for (;;) {
        unsigned long k = w.next_block.fetch_add(1);
        if (k >= w.job.blocks)
            return nullptr;
        block_slot &s = slots[k % w.slots];
        if (!worker_waits_for_slot(self, k))
            return nullptr;
        read_block(s, k);
        counts mine = count_block(s.result.in, s.result.got);
        if (!worker_waits(self, [&] { return w.counted.load() == k; }))
            return nullptr;
        counts before = w.before;
        w.before = {before.odd != mine.odd, before.line_feeds + mine.line_feeds};
        w.counted.store(k + 1);
        wake_counting_workers();
        s.result.read_only = false;
        s.result.out = s.out + OUTPUT_ROOM;
        convert_block(s, before);
        s.ready.store(k + 1);
        wake_up(w.conversion_side);
    }
}

}  // namespace

unsigned parallel_workers(std::size_t blocks, bool to_a_device)
{
#if defined(PLOXA_TEST_WORKERS)
    // Test builds use workers on any machine, into any output and on any
    // file of a few blocks, so that the tests run them.
    (void)to_a_device;
    return blocks >= 4 ? PLOXA_TEST_WORKERS : 0;
#else
    // Into a pipe or a file, workers cost more CPU than converting alone
    // (half as much again), and into a pipe time too: what they convert is
    // no longer in the cache of the thread that writes it. Below 8 MiB,
    // starting them cost about what they gained.
    if (!to_a_device || blocks * PARALLEL_BLOCK < 8 * 1024 * 1024)
        return 0;
    // One CPU for the conversion, which takes the blocks in order and writes
    // them; the others for workers.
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
    w.slots = w.count + 2;
    w.started = 0;
    w.next_block.store(1);   // the first block is the conversion's
    w.taken.store(0);
    w.before = {job.first.odd != 0, 0};
    w.counted.store(0);
    w.stopping.store(false);
    w.handed = 0;
    for (block_slot &s : slots)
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

converted_block parallel_next()
{
    workers_state &w = workers;
    unsigned long k = w.handed++;
    if (k >= 2) {
        w.taken.store(k - 1);
        for (unsigned i = 0; i < w.count; i++)
            wake_at_count(w.worker_sides[i], k - 1);
    }
    block_slot &s = slots[k % w.slots];
    // The first block, or one no worker has taken: the conversion reads it
    // itself, into its slot, which no worker can take before the block that
    // slot holds next.
    unsigned long unclaimed = k;
    if (k == 0 || (s.ready.load() != k + 1 && w.next_block.compare_exchange_strong(unclaimed, k + 1))) {
        read_block(s, k);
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
    w.counted.store(w.handed);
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

converted_block parallel_next()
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
