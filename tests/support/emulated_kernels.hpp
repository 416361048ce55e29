// Kernels built for the tests against a portable emulation of the
// instructions they use, so that their logic is compared on CPUs that lack
// those instructions. Empty where this build has none.
#pragma once

#include <vector>

#include "reference.hpp"

std::vector<named_kernel> emulated_kernels();
