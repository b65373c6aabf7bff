// Runs the main window's tests on Qt's offscreen platform, with no display needed.
#include "core/platform/libcurl_process.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

int main(int argc, char* argv[])
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const libcurl_process libcurl;
    testing::InitGoogleTest(&argc, argv);
    // The build lists the tests to register them with CTest, outside the tests' own temporary
    // folder; a QApplication made then would leave its runtime folder in the system's.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
