// engines: every way ploxa can convert, in one table (engines.cpp): each
// engine's name, what it needs of the CPU and the system, its kernel, and the
// order of preference. The program, the tests, the benchmarks and the fuzz
// target all read it.
#pragma once

#include <span>
#include <string_view>

#include "convert_kernels.hpp"

// What an engine needs of an x86-64 CPU, asked in one way for all: feature
// bits that CPUID reports (leaf 1 ECX, leaf 7 EBX and ECX), and the register
// state (XCR0 bits) that the OS must save on a task switch, which XGETBV
// reports. Nothing set: it runs on every CPU of its family.
struct cpu_needs {
    unsigned leaf1_ecx = 0;
    unsigned leaf7_ebx = 0;
    unsigned leaf7_ecx = 0;
    unsigned os_saves = 0;
};

struct engine {
    const char *name;
    kernel_fn kernel;   // null: the byte-at-a-time scanner converts everything
    count_fn count;     // null with the kernel
    cpu_needs needs;
    const char *needs_text;   // what a CPU without it lacks, for reports
};

// Every engine of this build, fastest first; the byte path, which every CPU
// runs and which defines the output, last.
std::span<const engine> all_engines();

// Whether this CPU and its OS give the engine what it needs.
bool runs_here(const engine &e);

// The engine named so, or null.
const engine *find_engine(std::string_view name);

// The fastest engine that runs here, or the one a test build is fixed to.
const engine &default_engine();
