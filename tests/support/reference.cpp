/*
 * Converts input one byte at a time through a scanner, and checks kernels against that result.
 * reference_convert leaves its final state in the caller's scanner, so compare_with_reference can
 * compare state as well as output. Each kernel starts from the bits of the same scanner, and the
 * bits it leaves are put back into a copy for the check.
 */
#include "reference.hpp"

static void append_replacement(std::string &out, const char *repl)
{
    out += repl ? repl : " ";
}

reference_result reference_convert(const conversion_settings &settings, scanner &scan, const unsigned char *in,
                                   std::size_t n)
{
    reference_result r;
    scan.out_delim = settings.out_delim;
    scan.in_sep = settings.in_sep;
    for (std::size_t i = 0; i < n; i++) {
        unsigned char b = in[i];
        // The output delimiter skips this check, so that classify_byte decides whether it stops
        // the conversion.
        if (settings.strict && b != scan.out_delim && scan.check_byte(b) != NO_FAULT) {
            r.stopped_at = i;
            return r;
        }
        // Read before classify_byte moves the quote state on, since follow_byte is told which side
        // of the quotes the byte began on.
        bool was_outside = !scan.in_quotes;
        switch (scan.classify_byte(b)) {
        case EMIT: r.out += static_cast<char>(b); break;
        case DROP: break;
        case QUOTED_CR: append_replacement(r.out, settings.cr_repl); break;
        case QUOTED_LF: append_replacement(r.out, settings.lf_repl); break;
        case FOUND_DELIM: r.stopped_at = i; return r;
        }
        if (settings.strict)
            scan.follow_byte(in[i], was_outside);
    }
    r.stopped_at = n;
    return r;
}

std::vector<const engine *> kernels_here()
{
    std::vector<const engine *> kernels;
    // compare_with_reference calls kernel without a null check, so engines that have none are left
    // out.
    for (const engine &e : all_engines())
        if (e.kernel && runs_here(e))
            kernels.push_back(&e);
    return kernels;
}

std::string compare_with_reference(const std::vector<const engine *> &kernels, const conversion_settings &settings,
                                   const unsigned char *in, std::size_t n, const scanner &start)
{
    // What every kernel must give: the reference up to the chunk it stops in.
    scanner scan = start;
    // The first pass only finds the stop, which is then rounded down to a whole chunk: were CHUNK
    // 64, a stop at 130 would give 128. The second pass starts afresh over that prefix, so want
    // and scan hold what a kernel must leave.
    std::size_t stop = reference_convert(settings, scan, in, n).stopped_at;
    std::size_t expect_used = stop - stop % CHUNK;
    scan = start;
    reference_result want = reference_convert(settings, scan, in, expect_used);

    kernel_settings ks;
    // The message is not empty, so the caller sees a failure rather than a comparison that never
    // ran.
    if (!kernel_settings_for(settings, &ks))
        return "replacement too long for the kernels";
    std::vector<unsigned char> out(n + CHUNK);
    for (const engine *k : kernels) {
        scan_bits bits = start.bits();
        std::size_t written = 0;
        std::size_t used = k->kernel(in, n, out.data(), &written, &bits, &ks);
        scanner got = start;
        got.take_bits(bits);
        std::string name = std::string(k->name) + ": ";
        if (used != expect_used)
            return name + "consumed " + std::to_string(used) + ", expected " + std::to_string(expect_used);
        if (std::string(out.begin(), out.begin() + static_cast<long>(written)) != want.out)
            return name + "output differs";
        if (got.in_quotes != scan.in_quotes || got.quote_pending != scan.quote_pending)
            return name + "scanner state differs";
        // Where the last section opened matters only while it is open.
        bool opened_differs = scan.in_quotes && bits.opened_at != scan.opened_at;
        // The reference calls follow_byte only when strict, so these fields are compared only
        // then.
        if (settings.strict && (bits.field_start != scan.field_start || bits.line_feeds != scan.line_feeds || opened_differs))
            return name + "strict state differs: field start " + std::to_string(bits.field_start) + " for " +
                   std::to_string(scan.field_start) + ", line feeds " + std::to_string(bits.line_feeds) + " for " +
                   std::to_string(scan.line_feeds) + ", opened at " + std::to_string(bits.opened_at) + " for " +
                   std::to_string(scan.opened_at);
    }
    return "";
}
