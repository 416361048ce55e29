// Test main taking --engine=NAME, the ploxa build the whole-binary tests run.
// A build this CPU cannot run is not tested: the run says so in the form
// ctest takes for a skipped test, and runs nothing.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "run_ploxa.hpp"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--engine=", 9) != 0)
            continue;
        const char *name = argv[i] + 9;
        switch (select_engine(name)) {
        case selection::selected:
            break;
        case selection::not_on_this_cpu:
            // Listing the tests still lists them all, under every engine.
            if (GTEST_FLAG_GET(list_tests))
                break;
            std::printf("[  SKIPPED ] the %s build is not tested: this CPU lacks %s\n", name, cpu_lacks(name));
            return 0;
        case selection::unknown:
            std::fprintf(stderr, "unknown engine %s\n", name);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
