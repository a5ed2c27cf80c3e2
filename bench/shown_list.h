// The store list as the store tab sets it up, shown, for the benchmarks that fill it.
#pragma once

#include <QApplication>
#include <QListWidget>
#include <QSize>

namespace orrenta::bench {

struct ShownList {
    ShownList() {
        list.setIconSize(QSize(220, 120));
        list.resize(500, 700);
        list.show();
        QApplication::processEvents();
    }
    QListWidget list;
};

}  // namespace orrenta::bench
