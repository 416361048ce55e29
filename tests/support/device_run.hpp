// Runs a ploxa build with standard output on a chosen device: a file, an fd
// (a pipe), and optionally the fault-injecting device beneath it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run_ploxa.hpp"

struct device_run {
    ploxa_program binary;
    std::vector<std::string> args;
    std::string stdin_path;                 // standard input from this file, or
    std::vector<std::string> stdin_pieces;  // a pipe that gets these one by one,
                                            // each once the last has been read
    std::string stdout_path;                // standard output to this file, or
    int stdout_fd = -1;                     // to this fd
    std::optional<std::string> faults;      // the device's schedule (see write_faults.cpp)
    long block_size = 0;                    // with faults: the block size it tells, or 0
    bool ignore_sigpipe = false;
    bool one_cpu = false;                   // on one CPU of those the test may use
};

// `out` is what the stdout file holds afterwards.
run_result run_on_device(const device_run &run);

// The plain C library build, which the others must match.
const char *ploxa_stdio_binary();

// Why the device with faults cannot run here (no seccomp, say), or empty.
const std::string &fault_device_unavailable();

// Empty if got == want; else their sizes and both from where they first differ.
std::string difference(const std::string &got, const std::string &want);
