// output_stream: the standard output stream beneath the output buffer.
//
// It behaves exactly as the C library's stream on standard output: a buffer
// of the device's block size (at most 8192 bytes) takes what fits; when a
// write does not fit, the full buffer is written, then whole blocks of the
// write straight from the caller, and the rest is buffered. A failed write
// refuses the rest of that call and empties the buffer. Which pieces a full
// disk or a closed pipe refuses, and so which messages appear, follows from
// that.
//
// Only the system calls differ. The writes the stream decides on are
// contiguous while none fails, so they are gathered and made as one large
// write. Should that fail, the stream goes back to where the gathered run
// began and replays the decisions one write at a time: the bytes the large
// write got out count as written, and each later write is really made and
// reported as it would have been.

#include "output_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "run.hpp"

namespace {

// Gathered bytes between two syncs, and room for one more output buffer, the
// converter's overshoot and a refilled stream buffer. Into a pipe, large
// writes save turns with the reader; elsewhere a smaller span stays in cache.
constexpr std::size_t PIPE_GATHER_SIZE = 1024 * 1024;
constexpr std::size_t GATHER_SIZE = 256 * 1024;
constexpr std::size_t STORAGE_SIZE = PIPE_GATHER_SIZE + 32 * 1024;
std::size_t gather_size = GATHER_SIZE;
constexpr std::size_t MAX_LOG = 1024;

unsigned char storage[STORAGE_SIZE];
unsigned char *tail = storage;

// The stream's buffer: `buffered` bytes at `buf`, which always end at `tail`.
struct stream_state {
    bool allocated;           // the stream sets its buffer up at its first write
    std::size_t buffered;
    unsigned char *buf;
};
stream_state stream;
std::size_t block_size;

// Decided writes not yet made: [pending_begin, pending_end).
unsigned char *pending_begin;
unsigned char *pending_end;
// Everything before this has really been written (or was refused).
unsigned char *written_to = storage;

// The hand-overs since the last sync, and the stream as it was then.
struct log_entry {
    unsigned char *data;
    std::size_t n;
    const char *failure;
};
log_entry log_entries[MAX_LOG];
std::size_t log_count;
stream_state at_sync;
bool replaying;
bool refused;

// The stream's buffer size, which the C library takes from the device. A
// pipe is also widened where the system allows, so that ploxa and its reader
// take turns less often; what the reader sees is the same.
std::size_t device_block_size()
{
    struct stat st;
    if (fstat(1, &st) != 0)
        return 8192;
    if (S_ISFIFO(st.st_mode)) {
        gather_size = PIPE_GATHER_SIZE;
#ifdef F_SETPIPE_SZ
        fcntl(1, F_SETPIPE_SZ, static_cast<int>(PIPE_GATHER_SIZE));
#endif
    }
    if (st.st_blksize > 0 && st.st_blksize < 8192)
        return static_cast<std::size_t>(st.st_blksize);
    return 8192;
}

// Writes all n bytes unless the system refuses; returns how many went out.
std::size_t write_all(const unsigned char *p, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = write(1, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

// One write the stream decides on. Gathered unless replaying, when it is made
// at once, less what an earlier large write already got out.
bool stream_write(unsigned char *p, std::size_t n)
{
    if (!replaying) {
        if (pending_begin == pending_end)
            pending_begin = p;
        pending_end = p + n;
        return true;
    }
    bool in_storage = p >= storage && p < storage + STORAGE_SIZE;
    if (in_storage && p < written_to) {
        std::size_t skip = std::min(n, static_cast<std::size_t>(written_to - p));
        p += skip;
        n -= skip;
    }
    std::size_t done = write_all(p, n);
    if (in_storage)
        written_to = p + done;
    return done == n;
}

// The stream's own buffer gets bytes that lie outside the storage.
void copy_in(unsigned char *&at, const unsigned char *s, std::size_t n)
{
    std::memcpy(tail, s, n);
    at = tail;
    tail += n;
}

// One call of the stream's write. `data` is at the tail when `outside` is null.
bool put(unsigned char *data, std::size_t n, const unsigned char *outside)
{
    std::size_t space = stream.allocated ? block_size - stream.buffered : 0;
    std::size_t fill = std::min(space, n);
    if (fill) {
        unsigned char *at;
        if (outside)
            copy_in(at, outside, fill);
        else
            at = data;
        if (stream.buffered == 0)
            stream.buf = at;
        stream.buffered += fill;
    }
    std::size_t rest = n - fill;
    if (rest == 0)
        return true;
    if (stream.allocated) {
        bool ok = stream_write(stream.buf, stream.buffered);
        stream.buffered = 0;
        if (!ok)
            return false;
    }
    stream.allocated = true;
    std::size_t direct = rest - rest % block_size;
    if (direct) {
        unsigned char *from = outside ? const_cast<unsigned char *>(outside) + fill : data + fill;
        if (!stream_write(from, direct))
            return false;
    }
    if (std::size_t left = rest - direct) {
        if (outside)
            copy_in(stream.buf, outside + fill + direct, left);
        else
            stream.buf = data + fill + direct;
        stream.buffered = left;
    }
    return true;
}

void report_refused(const char *failure, int error_number)
{
    refused = true;
    errno = error_number;
    report_error("%s", failure);
}

// The gathered write failed: decide again from the last sync, one write at a time.
void replay(int error_number)
{
    stream = at_sync;
    replaying = true;
    for (std::size_t i = 0; i < log_count; i++) {
        errno = error_number;
        if (!put(log_entries[i].data, log_entries[i].n, nullptr))
            report_refused(log_entries[i].failure, errno);
    }
    replaying = false;
}

void start_gathering()
{
    pending_begin = pending_end = nullptr;
    log_count = 0;
    at_sync = stream;
}

}  // namespace

unsigned char *stream_tail()
{
    return tail;
}

void stream_sync()
{
    // Callers keep their errno: a read error may be waiting to be reported.
    int saved = errno;
    // Bytes written ahead (eager) are not written again.
    unsigned char *from = pending_begin ? std::max(pending_begin, written_to) : nullptr;
    if (from && pending_end > from) {
        std::size_t n = static_cast<std::size_t>(pending_end - from);
        std::size_t done = write_all(from, n);
        written_to = from + done;
        if (done < n)
            replay(errno);
    }
    start_gathering();
    errno = saved;
}

void stream_make_room(std::size_t held, std::size_t need)
{
    if (tail + held + need <= storage + gather_size)
        return;
    stream_sync();
    unsigned char *keep = stream.buffered ? stream.buf : tail;
    std::size_t kept = static_cast<std::size_t>(tail - keep);
    std::memmove(storage, keep, kept + held);
    written_to = storage + (written_to > keep ? written_to - keep : 0);
    stream.buf = storage;
    tail = storage + kept;
    at_sync = stream;
}

// The stream learns its buffer size at its first write, as the C library's does.
void learn_block_size()
{
    if (block_size == 0)
        block_size = device_block_size();
}

void stream_hand_over(std::size_t n, const char *failure)
{
    learn_block_size();
    if (log_count == MAX_LOG)
        stream_sync();
    log_entries[log_count++] = {tail, n, failure};
    unsigned char *data = tail;
    tail += n;
    put(data, n, nullptr);
}

void stream_hand_over_from(const unsigned char *s, std::size_t n, const char *failure)
{
    learn_block_size();
    stream_sync();
    stream_make_room(0, 2 * block_size);
    replaying = true;
    int saved = errno;
    if (!put(nullptr, n, s))
        report_refused(failure, errno);
    errno = saved;
    replaying = false;
    start_gathering();
}

bool stream_flush()
{
    stream_sync();
    if (stream.buffered == 0)
        return true;
    replaying = true;
    bool ok = stream_write(stream.buf, stream.buffered);
    replaying = false;
    stream.buffered = 0;
    start_gathering();
    if (!ok)
        refused = true;
    return ok;
}

bool stream_failed()
{
    return refused;
}
