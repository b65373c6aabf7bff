// The main of the test programs: libcurl set up for the process as the program sets it up.
#include "core/platform/libcurl_process.h"

#include <gtest/gtest.h>

int main(int argc, char* argv[])
{
    const libcurl_process libcurl;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
