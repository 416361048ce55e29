// Test main taking --engine=NAME, the ploxa build the whole-binary tests run.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "run_ploxa.hpp"

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--engine=", 9) == 0 && !select_engine(argv[i] + 9)) {
            std::fprintf(stderr, "unknown engine %s\n", argv[i] + 9);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
