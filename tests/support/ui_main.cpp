// Entry of the widget tests: one QApplication (offscreen in CTest) for every test.
#include <gtest/gtest.h>

#include <QApplication>

#include "data/json.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    orrenta::register_meta_types();
    return RUN_ALL_TESTS();
}
