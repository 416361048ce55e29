/*
 * Converts input one byte at a time through the scanner to get a plain expected result, and holds
 * the block-wise kernels to it. The comparison runs the reference twice from the same starting
 * state: once to find where it stops, then over the whole chunks before that point, for the output
 * and scanner state a kernel must leave. Each kernel then starts from a fresh copy of that state.
 * A separate helper runs the full span conversion into a string, with the kernel its caller picks.
 */
#include "reference.hpp"

#include <algorithm>

namespace {

// Escaping writes the replacement as data.
void append_replacement(std::string &out, const char *text, const dialect &d)
{
    // An empty text writes nothing; a null one must not get here, as the loop reads it at once.
    for (; *text; text++) {
        // A letter of 0 means the byte goes out as it is. If escape_of gives 'n' for an LF, the LF
        // becomes a backslash and an n.
        unsigned char letter = d.escapes ? d.escape_of(static_cast<unsigned char>(*text)) : 0;
        if (letter)
            out += {'\\', static_cast<char>(letter)};
        else
            out += *text;
    }
}

}  // namespace

reference_result reference_convert(const dialect &d, scanner &scan, const unsigned char *in, std::size_t n)
{
    reference_result r;
    bool strict = d.reading == quote_reading::strict;
    bool at_field_start = d.reading == quote_reading::at_field_start;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = in[i];
        // Checked before classification, so a faulty byte writes nothing and stopped_at is its own
        // offset. A byte the dialect refuses skips this check and is left to the switch.
        if (strict && !d.refuses(b) && scan.check_byte(b, d) != NO_FAULT) {
            r.stopped_at = i;
            return r;
        }
        // Taken before classification, which can change in_quotes; follow_byte needs the state the
        // byte was met in.
        bool was_outside = !scan.in_quotes;
        switch (at_field_start ? scan.classify_byte_at_field_start(b, d) : scan.classify_byte(b, d)) {
        case EMIT: r.out += static_cast<char>(b); break;
        case DROP: break;
        case ESCAPED: r.out += {'\\', static_cast<char>(b)}; break;
        case QUOTED_CR: append_replacement(r.out, d.cr_text, d); break;
        case QUOTED_LF: append_replacement(r.out, d.lf_text, d); break;
        case IS_DELIMITER:
        case AFTER_STRAY_QUOTE: r.stopped_at = i; return r;
        }
        if (d.reading != quote_reading::lenient)
            scan.follow_byte(in[i], was_outside, d);
        // Tests in[i], the byte as read, whatever classification did to b. After a CR LF outside
        // quotes, record_from ends up past the LF.
        if (!scan.in_quotes && (in[i] == '\r' || in[i] == '\n'))
            r.record_from = i + 1;
    }
    r.stopped_at = n;
    return r;
}

std::vector<const engine *> kernels_here()
{
    std::vector<const engine *> kernels;
    // Engines without a kernel are passed over. The result points at the elements of all_engines()
    // and holds no copies.
    for (const engine &e : all_engines())
        if (e.kernel && runs_here(e))
            kernels.push_back(&e);
    return kernels;
}

// Returns an empty string when all kernels agree, otherwise the first difference, led by the
// kernel's name. An empty list of kernels compares nothing and so also gives an empty string.
std::string compare_with_reference(const std::vector<const engine *> &kernels, const dialect &d,
                                   const unsigned char *in, std::size_t n, const scanner &start)
{
    if (!d.kernels_can)
        return "replacement too long for the kernels";
    // A kernel checking quoting stops where strict checking would, whatever
    // reading asked for it; before that, every reading gives the same.
    dialect checking = d;
    if (d.kernel.check_quoting) {
        checking.strict = true;
        // reference_convert looks at reading, not at strict, so the change counts only once the
        // dialect is settled again.
        checking.settle();
    }
    // What every kernel must give: the reference up to the chunk it stops in.
    scanner scan = start;
    reference_result whole = reference_convert(checking, scan, in, n);
    // Kernels take whole chunks only. Were CHUNK 64, a stop at 130 of 200 bytes would give 128,
    // with a full chunk left that holds the reason; a stop at 195 would give 192, with too little
    // left for a chunk, so the reason is end.
    std::size_t stop = whole.stopped_at;
    std::size_t expect_used = stop - stop % CHUNK;
    // Before a chunk with the delimiter anywhere in it, a kernel gives that
    // as the reason, whatever else the chunk holds.
    kernel_stop expect_why = kernel_stop::end;
    if (expect_used + CHUNK <= n)
        expect_why = !d.escapes && std::find(in + expect_used, in + expect_used + CHUNK, d.out_delim) !=
                                       in + expect_used + CHUNK
                         ? kernel_stop::delimiter
                         : kernel_stop::quoting;
    // The first run took scan past the chunk boundary, so it starts over and ends exactly where
    // the kernels should.
    scan = start;
    reference_result want = reference_convert(checking, scan, in, expect_used);

    std::vector<unsigned char> out(kernel_room(n, d.kernel));
    for (const engine *k : kernels) {
        scan_bits bits = start.bits();
        kernel_result r = k->kernel(in, n, out.data(), &bits, &d.kernel);
        scanner got = start;
        got.take_bits(bits);
        std::string name = std::string(k->name) + ": ";
        if (r.used != expect_used)
            return name + "consumed " + std::to_string(r.used) + ", expected " + std::to_string(expect_used);
        // Where the record after the last record end starts, found from the
        // kernel's end backwards.
        std::size_t record_from =
            record_start_in_checked(in, r.used, got.in_quotes && !got.quote_pending);
        if (d.kernel.check_quoting && record_from != want.record_from)
            return name + "the last record ends at " + std::to_string(record_from) + ", expected " +
                   std::to_string(want.record_from);
        if (r.why != expect_why)
            return name + "stopped for reason " + std::to_string(static_cast<int>(r.why)) + ", expected " +
                   std::to_string(static_cast<int>(expect_why));
        if (std::string(out.begin(), out.begin() + static_cast<long>(r.written)) != want.out)
            return name + "output differs";
        if (got.in_quotes != scan.in_quotes || got.quote_pending != scan.quote_pending ||
            (d.lf_record_ends && got.cr_before != scan.cr_before))
            return name + "scanner state differs";
        // Where the last section opened matters only while it is open.
        bool opened_differs = scan.in_quotes && bits.opened_at != scan.opened_at;
        if (d.kernel.check_quoting &&
            (bits.field_start != scan.field_start || bits.line_feeds != scan.line_feeds || opened_differs))
            return name + "checking state differs: field start " + std::to_string(bits.field_start) + " for " +
                   std::to_string(scan.field_start) + ", line feeds " + std::to_string(bits.line_feeds) + " for " +
                   std::to_string(scan.line_feeds) + ", opened at " + std::to_string(bits.opened_at) + " for " +
                   std::to_string(scan.opened_at);
    }
    return "";
}

span_result convert_span_to_string(const dialect &d, kernel_fn kernel, const unsigned char *in, std::size_t n,
                                   const scanner &start)
{
    span_result r;
    // The conversion works on this copy, so the caller can use start again for another run.
    r.after = start;
    string_sink sink;
    r.end = convert_span(in, n, r.after, d, kernel, sink, r.kernel_bytes);
    r.out = std::move(sink.out);
    return r;
}
