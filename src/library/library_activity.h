// What the library tab keeps besides its widgets: the games that run and the row logos. The
// window holds one of these (a child, so it goes with the window). UI thread unless noted.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>
#include <string>

#include "library/running_games.h"

namespace orrenta {

class RowIcons;

class LibraryActivity : public QObject {
  public:
    explicit LibraryActivity(QObject* parent) : QObject(parent), watch(this) {}

    RowIcons* icons = nullptr;  // row logos
    RunningGames running;       // any thread
    // Ticks while a game runs, so that rows and card follow a game that ends.
    QTimer watch;
    // A Windows game whose first start waits for Wine to prepare its prefix: id and title.
    struct WinePreparation {
        std::string id;
        QString title;
    };
    std::optional<WinePreparation> preparing_wine;
};

}  // namespace orrenta
