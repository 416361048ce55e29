// output_stream: the standard output stream beneath the output buffer.
//
// It decides exactly as the C library's stream on standard output does: a
// buffer of the device's block size (at most 8192 bytes) takes what fits;
// when a write does not fit, the full buffer is written, then whole blocks of
// the write straight from the caller, and the rest is buffered. A failed
// write refuses the rest of that call and empties the buffer. Which pieces a
// full disk or a closed pipe refuses, and so which messages appear, follows
// from that.
//
// Only the system calls differ. While none fails, the writes the stream
// decides on are contiguous, so they are gathered and made as one large write
// at the next sync. Should that write stop short, the decisions since the last
// sync are made again, one write at a time: those the large write got out
// count as made, the one it stopped in has failed with its error and is not
// tried again (the stream would not try it again either), and each later one
// is really made. So no byte is written twice, and the device sees the same
// bytes and the same failed attempts as under the C library's stream.

#include "output_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "io_sizes.hpp"
#include "report.hpp"

namespace {

// Gathered bytes between two syncs, and room for one more output buffer, the
// converter's overshoot and a refilled stream buffer. Elsewhere than into a
// pipe, a span of GATHER_SIZE saves system calls and stays in cache.
constexpr std::size_t GATHER_SIZE = 256 * 1024;
constexpr std::size_t MIN_GATHER_SIZE = 32 * 1024;
constexpr std::size_t MAX_GATHER_SIZE = 1024 * 1024;
constexpr std::size_t STORAGE_SIZE = MAX_GATHER_SIZE + 32 * 1024;

// Hand-overs logged between two syncs. The storage is synced before it holds
// more than gather_size bytes, and hand-overs come at most two to a block:
// whole blocks, and a block cut short to make room for a replacement string,
// which it then holds with more than a block's worth. The last one before a
// sync may be short. A full log is synced early all the same: that makes
// only writes already decided.
constexpr std::size_t MAX_LOG = 1024;
static_assert(MAX_LOG > 2 * (MAX_GATHER_SIZE / BLOCK_SIZE) + 1);

// The C library stream's buffer: `buffered` bytes at `buf`, which always end
// at the tail of the storage.
struct stream_buffer {
    bool allocated;           // the stream sets its buffer up at its first write
    std::size_t buffered;
    unsigned char *buf;
};

struct log_entry {
    unsigned char *data;
    std::size_t n;
    const char *failure;
};

// The memory of the standard output stream: the bytes it holds and the log
// of the hand-overs since the last sync, zero until used.
unsigned char storage[STORAGE_SIZE];
log_entry log_entries[MAX_LOG];

// The standard output stream, one for the process and owned by this file,
// for the whole run: standard output is never closed before the process ends.
// Constant from the start, since output.cpp takes the tail while the program
// starts.
struct output_stream {
    std::size_t gather_size = GATHER_SIZE;
    unsigned char *tail = storage;   // the output buffer's bytes start here
    // Where the bytes gathered since the last sync may start: in the storage,
    // or in memory of the caller's that the stream has moved onto.
    unsigned char *window = storage;
    bool home = true;
    stream_buffer stream{};
    std::size_t buffer_size = 0;     // from the device's block size, learnt at the first write

    // Decided writes not yet made: [pending_begin, pending_end), empty when null.
    unsigned char *pending_begin = nullptr;
    unsigned char *pending_end = nullptr;

    // How many hand-overs the log holds, and the stream as it was at the last sync.
    std::size_t log_count = 0;
    stream_buffer at_sync{};

    bool refused = false;
    // Standard output is a pipe whose reader has gone, on a system without
    // SIGPIPE: nothing is written or reported after the write that found it.
    bool reader_gone = false;
    bool reader_gone_reported = false;
};
constinit output_stream out;

// How the writes that one call of the stream decides are made: gathered,
// to be made at the next sync; or at once, for calls that are rare enough not
// to need gathering, and while deciding again after a gathered write stopped
// short. Then the first `already_out` bytes decided count as made (the
// gathered write got them out), and the write it stopped in fails with
// `stopped_by`.
struct making {
    bool now;
    std::size_t already_out = 0;
    int stopped_by = 0;
};
constexpr making GATHERED{false}, AT_ONCE{true};

// Into a pipe, one write fills it at most, so that ploxa converts the next
// piece while its reader drains the pipe: that keeps it ahead of cat. The
// pipe is not widened, since pipe buffers count against a quota shared by
// all of the user's programs.
std::size_t pipe_gather_size()
{
    long capacity = 64 * 1024;
#ifdef F_GETPIPE_SZ
    if (int got = fcntl(1, F_GETPIPE_SZ); got > 0)
        capacity = got;
#endif
    return std::clamp(static_cast<std::size_t>(capacity), MIN_GATHER_SIZE, MAX_GATHER_SIZE);
}

// The stream's buffer size, which the C library takes from the device's
// block size, up to 8192 bytes. Windows tells no block size; its C library
// buffers 4096 bytes.
std::size_t buffer_size_for(const struct stat *st)
{
#ifdef _WIN32
    (void)st;
    return 4096;
#else
    if (st && st->st_blksize > 0 && st->st_blksize < 8192)
        return static_cast<std::size_t>(st->st_blksize);
    return 8192;
#endif
}

// Below this buffer size the C library writes the whole of a call that does
// not fit straight to the device, rather than whole blocks of it and keeping
// the rest.
constexpr std::size_t MIN_BLOCK_ALIGNED = 128;

// One system call's worth of a write, in the counts the system takes.
long write_some(const unsigned char *p, std::size_t n)
{
#ifdef _WIN32
    return _write(1, p, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
#else
    return write(1, p, std::min<std::size_t>(n, SSIZE_MAX));
#endif
}

#ifdef _WIN32
// Windows ends no program whose pipe has lost its reader: a write refused
// there ends the run as SIGPIPE would. A pipe refuses a write for nothing
// else (a full one waits), and how the refusal reads differs: a broken,
// closing or disconnected pipe, EPIPE or EINVAL, and a write cut short when
// the reader went mid-way.
bool output_is_pipe()
{
    return GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(1))) == FILE_TYPE_PIPE;
}
#endif

// Writes all n bytes unless the system refuses; returns how many went out.
std::size_t write_all(const unsigned char *p, std::size_t n)
{
    if (out.reader_gone)
        return n;
    std::size_t done = 0;
    while (done < n) {
        long r = write_some(p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // A device that takes nothing and tells no error would be asked
            // for ever.
            if (r == 0)
                errno = EIO;
#ifdef _WIN32
            if (r < 0 && output_is_pipe())
                out.reader_gone = true;
#endif
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    return done;
}

// One write the stream decides on, made as `how` says. False (with errno
// set) when it fails.
bool stream_write(unsigned char *p, std::size_t n, making &how)
{
    if (!how.now) {
        if (!out.pending_begin)
            out.pending_begin = p;
        out.pending_end = p + n;
        return true;
    }
    if (how.already_out >= n) {
        how.already_out -= n;
        return true;
    }
    if (how.stopped_by) {
        errno = how.stopped_by;
        how.already_out = 0;
        how.stopped_by = 0;
        return false;
    }
    if (out.reader_gone)
        return true;
    p += how.already_out;
    n -= how.already_out;
    how.already_out = 0;
    return write_all(p, n) == n;
}

// The stream's own buffer gets bytes that lie outside the storage.
void copy_in(unsigned char *&at, const unsigned char *s, std::size_t n)
{
    std::memcpy(out.tail, s, n);
    at = out.tail;
    out.tail += n;
}

// One call of the stream's write. `data` is at the tail when `outside` is null.
bool put(unsigned char *data, std::size_t n, const unsigned char *outside, making &how)
{
    stream_buffer &stream = out.stream;
    const std::size_t buffer_size = out.buffer_size;
    std::size_t space = stream.allocated ? buffer_size - stream.buffered : 0;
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
        bool ok = stream_write(stream.buf, stream.buffered, how);
        stream.buffered = 0;
        if (!ok)
            return false;
    }
    stream.allocated = true;
    std::size_t direct = buffer_size >= MIN_BLOCK_ALIGNED ? rest - rest % buffer_size : rest;
    if (direct) {
        unsigned char *from = outside ? const_cast<unsigned char *>(outside) + fill : data + fill;
        if (!stream_write(from, direct, how))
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
    out.refused = true;
    if (out.reader_gone) {
        if (out.reader_gone_reported)
            return;
        out.reader_gone_reported = true;
    }
    errno = error_number;
    report_error("%s", failure);
}

// The gathered write got `out` bytes out, then met `error_number`: decide
// again from the last sync, one write at a time.
void decide_again(std::size_t got_out, int error_number)
{
    out.stream = out.at_sync;
    making replay{true, got_out, error_number};
    for (std::size_t i = 0; i < out.log_count; i++)
        if (!put(log_entries[i].data, log_entries[i].n, nullptr, replay))
            report_refused(log_entries[i].failure, errno);
}

void start_gathering()
{
    out.pending_begin = out.pending_end = nullptr;
    out.log_count = 0;
    out.at_sync = out.stream;
}

// The stream learns its buffer size at its first write, as the C library's
// does, and how much to gather into one write from the same look.
void learn_device()
{
    if (out.buffer_size != 0)
        return;
    struct stat st;
    bool known = fstat(1, &st) == 0;
    out.buffer_size = buffer_size_for(known ? &st : nullptr);
    if (known && S_ISFIFO(st.st_mode))
        out.gather_size = pipe_gather_size();
}

}  // namespace

unsigned char *stream_tail()
{
    return out.tail;
}

void stream_sync()
{
    // Callers keep their errno: a read error may be waiting to be reported.
    int saved = errno;
    if (out.pending_begin) {
        std::size_t n = static_cast<std::size_t>(out.pending_end - out.pending_begin);
        std::size_t done = write_all(out.pending_begin, n);
        if (done < n)
            decide_again(done, errno);
    }
    start_gathering();
    errno = saved;
}

namespace {

// Once the writes decided so far are made: puts what the stream buffers and
// the `held` bytes at the tail at `to`, where gathering starts anew.
void move_to(unsigned char *to, std::size_t held)
{
    unsigned char *keep = out.stream.buffered ? out.stream.buf : out.tail;
    std::size_t kept = static_cast<std::size_t>(out.tail - keep);
    std::memmove(to, keep, kept + held);
    out.stream.buf = to;
    out.tail = to + kept;
    out.window = to;
    out.at_sync = out.stream;
}

}  // namespace

void stream_make_room(std::size_t held, std::size_t need)
{
    if (out.tail + held + need <= out.window + out.gather_size)
        return;
    stream_sync();
    if (out.home) {
        move_to(storage, held);
        return;
    }
    // On the caller's memory, what follows is there already: only the
    // window moves on.
    out.window = out.stream.buffered ? out.stream.buf : out.tail;
}

// What the stream buffers after the sync is known only then: a refused
// write empties the buffer.
void stream_move_before(unsigned char *data, std::size_t held)
{
    stream_sync();
    move_to(data - held - out.stream.buffered, held);
    out.home = false;
}

void stream_move_home(std::size_t held)
{
    stream_sync();
    move_to(storage, held);
    out.home = true;
}

void stream_hand_over(std::size_t n, const char *failure)
{
    learn_device();
    if (out.log_count == MAX_LOG)
        stream_sync();
    log_entries[out.log_count++] = {out.tail, n, failure};
    unsigned char *data = out.tail;
    out.tail += n;
    making gathered = GATHERED;
    put(data, n, nullptr, gathered);
}

void stream_hand_over_from(const unsigned char *s, std::size_t n, const char *failure)
{
    learn_device();
    stream_sync();
    stream_make_room(0, 2 * out.buffer_size);
    int saved = errno;
    making at_once = AT_ONCE;
    if (!put(nullptr, n, s, at_once))
        report_refused(failure, errno);
    errno = saved;
    start_gathering();
}

bool stream_flush()
{
    stream_sync();
    if (out.stream.buffered == 0)
        return true;
    making at_once = AT_ONCE;
    bool ok = stream_write(out.stream.buf, out.stream.buffered, at_once);
    out.stream.buffered = 0;
    start_gathering();
    if (!ok)
        out.refused = true;
    return ok;
}

bool stream_failed()
{
    return out.refused;
}

bool stream_reader_gone()
{
    return out.reader_gone;
}

void stream_report_refused(const char *failure)
{
    report_refused(failure, errno);
}
