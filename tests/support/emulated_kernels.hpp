// Kernels built for the tests against a portable emulation of the
// instructions they use, so that their logic is compared on CPUs that lack
// those instructions: each as an engine of its own, which this CPU runs.
// Empty where this build has none.
#pragma once

#include <vector>

#include "engines.hpp"

std::vector<const engine *> emulated_kernels();
