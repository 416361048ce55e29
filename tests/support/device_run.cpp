/*
 * Runs a ploxa build with its output on a chosen device, and describes how two outputs differ.
 * run_on_device turns the request into a run_setup for run_ploxa, with the fault library preloaded
 * when a schedule is given. The availability probe takes the same path, so it tries the setup that
 * later runs with faults use.
 */
#include "device_run.hpp"

#include <cstdlib>

const char *ploxa_stdio_binary() { return PLOXA_STDIO_BIN; }

run_result run_on_device(const device_run &run)
{
    run_setup setup;
    setup.binary = run.binary;
    setup.stdin_path = run.stdin_path;
    setup.stdin_pieces = run.stdin_pieces;
    setup.stdout_path = run.stdout_path;
    setup.stdout_fd = run.stdout_fd;
    setup.ignore_sigpipe = run.ignore_sigpipe;
    setup.one_cpu = run.one_cpu;
    // An empty schedule still counts as set and preloads the library, which the probe below relies
    // on.
    if (run.faults) {
        // A sanitizer runtime would refuse to start behind a preloaded library.
        const char *asan = std::getenv("ASAN_OPTIONS");
        setup.environment = {"LD_PRELOAD=" WRITE_FAULTS_LIB, "WRITE_FAULTS=" + *run.faults,
                             std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan ? std::string(":") + asan : "")};
        if (run.block_size)
            setup.environment.push_back("WRITE_FAULTS_BLOCK_SIZE=" + std::to_string(run.block_size));
    }
    run_result r = run_ploxa(run.args, setup);
    if (!run.stdout_path.empty())
        r.out = read_file(run.stdout_path);
    return r;
}

const std::string &fault_device_unavailable()
{
    // Probed once, on the first call. Stderr must be empty too, because the dynamic loader only
    // warns about a library it cannot preload and runs the program anyway.
    static const std::string why = [] {
        device_run probe;
        probe.binary = ploxa_stdio_binary();
        probe.faults = "";
        run_result r = run_on_device(probe);
        return r.status == 0 && r.err.empty() ? std::string()
                                               : "status " + std::to_string(r.status) + ", " + r.err;
    }();
    return why;
}

namespace {

std::string excerpt(const std::string &s, std::size_t from)
{
    std::string shown;
    for (char c : s.substr(from, 48)) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    return "\"" + shown + "\"";
}

}  // namespace

std::string difference(const std::string &got, const std::string &want)
{
    if (got == want)
        return "";
    // If one is a prefix of the other, this stops at the shorter length: "ab" against "abc" gives
    // 2.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        at++;
    return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) + " were wanted; from byte " +
           std::to_string(at) + ": " + excerpt(got, at) + " where " + excerpt(want, at) + " was wanted";
}
