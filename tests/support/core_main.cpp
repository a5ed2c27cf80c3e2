// Entry of the core tests: a QCoreApplication, so they run without any display or widget.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "data/json.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    orrenta::register_meta_types();
    return RUN_ALL_TESTS();
}
