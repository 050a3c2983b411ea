// The main of every widget test program: the QApplication must exist before any widget, and the
// environment (platform, fonts, HOME) must be fixed before the QApplication reads it.

#include "qt/QtTestEnvironment.h"

#include <QApplication>
#include <gtest/gtest.h>

#ifndef TARDIGON_QT_TEST_XVFB
#define TARDIGON_QT_TEST_XVFB 0
#endif

extern "C" const char* __lsan_default_suppressions() {
    return tardigon::qttest::leakSuppressions;
}

int main(int argc, char** argv) {
    int status = 0;
    {
        tardigon::qttest::TestEnvironment environment(argv[0], TARDIGON_QT_TEST_XVFB != 0);
        QApplication app(argc, argv);
        tardigon::qttest::configureApplication();
        testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    return status;
}
