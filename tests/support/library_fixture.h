// A signed-in window over a fake store service, for the launch and Play tests.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <memory>
#include <optional>
#include <string>

#include "app/launcher.h"
#include "data/paths.h"
#include "support/fake_store.h"
#include "support/ui_support.h"

namespace orrenta::test {

// A signed-in window whose API_BASE_URL is the fake store's "/games".
class LibraryFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_ = std::make_unique<ScopedSettings>(store.url("/games"));
        save_sign_in(kToken);
        window = std::make_unique<Launcher>();
        ASSERT_FALSE(window->gate_refused()) << "the window did not open for a signed-in user";
        // Let the catalogue load of the start finish, so its status texts don't mix in.
        finish_background();
        inside(window).status_label()->clear();
    }
    void TearDown() override {
        if (window) {
            inside(window).background().wait_all();
            QCoreApplication::processEvents();
        }
        window.reset();
        settings_.reset();
    }

    fs::path game_folder(const std::string& id) const { return library_dir() / id; }

    // Waits until every verification thread has ended and its posts to the UI have run.
    void finish_background() {
        ASSERT_TRUE(wait_until([&] { return inside(window).background().running() == 0; },
                               std::chrono::seconds(20)))
            << "the verification never finished";
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }

    // Runs the launch as Play does: on a background thread.
    void launch(const fs::path& folder, const Json& meta,
                std::optional<std::string> token = kToken) {
        const QString path = QString::fromStdString(folder.string());
        inside(window).background().start(
            [this, path, meta, token] { inside(window)._launch_game(path, meta, token); });
        finish_background();
    }

    // The record of a started stand-in game in `folder`, once it has written it.
    GameRecord wait_for_record(const fs::path& folder) {
        const fs::path file = folder / "stand_in_record.txt";
        EXPECT_TRUE(wait_until([&] { return fs::exists(file); }, std::chrono::seconds(10)))
            << "the game was never started (no record in " << folder << ")";
        return parse_record(read_bytes(file));
    }

    QString status() const { return inside(window).status_label()->text(); }

    TempHome home;
    FakeStore store;
    BoxRecorder boxes;
    std::unique_ptr<Launcher> window;

  private:
    std::unique_ptr<ScopedSettings> settings_;
};

}  // namespace orrenta::test
