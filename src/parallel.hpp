// parallel: the whole segments of a large regular file, read and converted
// by several workers at once and handed to the conversion in order. Private to
// convert.cpp, which converts what the workers do not: the first segment,
// where the input's first bytes may hold a byte-order mark, any segment that
// no worker had taken when the conversion came to it, and the rest of any
// segment after a chunk that ends the run (the delimiter, malformed CSV).
#pragma once

#include <cstddef>
#include <cstdint>

#include "convert_kernels.hpp"
#include "dialect.hpp"
#include "io_sizes.hpp"

// A segment is four reads of a lone reader, so that a segment's pieces are
// the pieces it would read, and a failed read or an early end falls on the
// same piece. Segments of 1 MiB were as fast on large files, but their
// buffers' first touch cost more than the workers gained on files below
// 64 MiB.
constexpr std::size_t SEGMENT_SIZE = 4 * READ_SIZE;

// What the workers convert: `segments` whole segments of the file `fd` from
// `start` on, with the engine's kernel and counter and the run's dialect.
struct parallel_job {
    int fd;
    long long start;
    std::size_t segments;
    kernel_fn kernel;
    count_fn count;
    const dialect *rules;
};

// A segment, read and converted.
struct converted_segment {
    const unsigned char *in;
    std::size_t got;    // less than a segment: a read failed or the file ended there, after whole pieces
    int error;          // the failed read's errno; 0: the file ended
    // Read only, for the conversion to convert, which then hands on its
    // state after the segment (parallel_counted); and so since its worker
    // was late.
    bool read_only;
    bool taken_over;
    unsigned char *out;   // with OUTPUT_ROOM before it and after all a segment can become
    std::size_t written;
    // in[head, used) was converted into out[0, written): head is 0 but where
    // the worker converted whole records alone (reading quotes at field
    // starts), from the first record start it found.
    std::size_t head;
    std::size_t used;
    std::uint64_t kernel_bytes;   // of those, by the kernel
    // The state the worker converted from, and the state after in[0, used);
    // their line feeds count from the segment's start, and opened_at is
    // OPENED_BEFORE where no section opened in it.
    scan_bits start;
    scan_bits end;
};

// A section open at the end of a segment opened before it, in a segment
// whose worker knew where.
constexpr std::uint64_t OPENED_BEFORE = ~std::uint64_t{0};

// How many workers to start for a regular file of `segments` whole segments
// here, given whether the output goes to a device such as /dev/null: 0 where
// they do not pay (fewer than three CPUs to run on, a file below 8 MiB,
// output into a pipe or a file) or cannot run (Windows).
unsigned parallel_workers(std::size_t segments, bool to_a_device);

// Starts `workers` workers on the job; false where no thread could be had.
bool parallel_begin(const parallel_job &job, unsigned workers);

// The next segment in order, once read and converted, from the state in
// `start`, which the conversion holds to its own; or read only, where no
// worker had claimed it or its worker was late: the first always, and any
// other when the workers fall behind, as when busy programs have their CPUs,
// so that converting with workers is never much slower than alone. Releases
// the segment before the one before, which the output has moved off: the
// output moves onto each segment's converted bytes in turn.
converted_segment parallel_next();

// After segment k, read only, converted by the conversion: whether an odd
// number of quotes came before it, and after it, which the workers of the
// segments after it may go on from.
void parallel_counted(std::size_t k, bool odd_before, bool odd_after);

// Stops the workers, and waits for them to end: reads of a regular file end
// by themselves.
void parallel_end();
