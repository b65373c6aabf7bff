// Runs the main window's tests on Qt's offscreen platform, with no display needed.
#include "core/libcurl_process.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <stdlib.h>

int main(int argc, char* argv[])
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const libcurl_process libcurl;
    QApplication application(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
