// engines: every way ploxa can convert, in one table (engines.cpp): each
// engine's name, what it needs of the CPU and the system, its kernel, and the
// order of preference. The program, the tests, the benchmarks and the fuzz
// target all read it.
#pragma once

#include <span>
#include <string_view>

#include "convert_kernels.hpp"

struct engine {
    const char *name;
    kernel_fn kernel;   // null: the byte-at-a-time scanner converts everything
    count_fn count;     // null with the kernel
    const cpu_needs *needs;
};

// Every engine of this build, fastest first; the byte path, which every CPU
// runs and which defines the output, last.
std::span<const engine> all_engines();

// Whether this CPU and its OS give the engine what it needs.
bool runs_here(const engine &e);

// The engine named so, or null.
const engine *find_engine(std::string_view name);

// The fastest engine that runs here.
const engine &default_engine();
