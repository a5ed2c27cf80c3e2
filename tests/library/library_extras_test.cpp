// The library card's launch options, play time, order and shortcuts, through the window.
#include <signal.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <cstdlib>

#include "data/installed_db.h"
#include "data/launch_options.h"
#include "data/play_records.h"
#include "data/user_settings.h"
#include "library/game_process.h"
#include "library/launch_options_dialog.h"
#include "library/shortcuts.h"
#include "support/library_fixture.h"
#include "support/ui_support.h"

namespace orrenta::test {
namespace {

// Finds the first child of type T with the given accessible name, so tests reach controls without
// knowing the window's layout. A miss records a non-fatal failure and returns null.
template <typename T>
T* named(QWidget* parent, const QString& name) {
    for (T* widget : parent->findChildren<T*>()) {
        if (widget->accessibleName() == name) return widget;
    }
    ADD_FAILURE() << "no control named " << name.toStdString();
    return nullptr;
}

// XDG_DATA_HOME set for the object's lifetime.
class ScopedDataHome {
  public:
    // Remembers any earlier value so the destructor can put it back, or unset the variable if
    // there was none.
    explicit ScopedDataHome(const fs::path& path) {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", path.c_str(), 1);
    }
    ~ScopedDataHome() {
        if (old_) {
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

  private:
    std::optional<std::string> old_;
};

// Reads the visible row texts in list order, and selects a game through the window's own
// show-in-library path.
class LibraryExtras : public LibraryFixture {
  protected:
    std::vector<QString> rows() const {
        std::vector<QString> texts;
        for (int i = 0; i < inside(window).lib_list()->count(); ++i) {
            texts.push_back(inside(window).lib_list()->item(i)->text());
        }
        return texts;
    }
    void select(const std::string& id) {
        inside(window)._show_in_library(QString::fromStdString(id));
        // Stops the test at once when the id has no row, because show-in-library then leaves the
        // selection empty.
        ASSERT_TRUE(inside(window).selected_lib().has_value());
    }
    QLabel* playtime() { return named<QLabel>(window.get(), "Play time"); }
};

TEST_F(LibraryExtras, TheDialogRefusesABadLineWithItsMessageAndStoresNothing) {
    LaunchOptionsDialog dialog("neb", "Nebula", /*windows_game=*/true, window.get());
    auto* arguments = named<QLineEdit>(&dialog, "Arguments");
    auto* environment = named<QPlainTextEdit>(&dialog, "Environment variables");
    auto* wine = named<QLineEdit>(&dialog, "Wine program");
    auto* problem = named<QLabel>(&dialog, "Launch options problem");
    struct Case {
        const char* what;
        QString arguments, environment, wine;
        QString message_part;
    };
    const std::vector<Case> cases = {
        {"an open quote", "--name \"Player", "", "", "quote opened at character 8 is not closed"},
        {"a bad name", "-x", "OK=1\nBAD NAME=2", "", "line 2: \"BAD NAME\" is not a variable name"},
        {"a missing Wine", "", "", "/nowhere/wine", "/nowhere/wine is not an executable file"},
    };
    // The cases run in turn on one dialog. If any of them stored a file, that case and every later
    // one would fail the existence check.
    for (const Case& c : cases) {
        arguments->setText(c.arguments);
        environment->setPlainText(c.environment);
        wine->setText(c.wine);
        EXPECT_FALSE(dialog.save()) << c.what;
        EXPECT_TRUE(problem->text().contains(c.message_part))
            << c.what << ": " << problem->text().toStdString();
        EXPECT_FALSE(fs::exists(launch_options_file())) << c.what << ": stored anyway";
    }
    // A closed quote, one valid variable and an empty Wine field pass, and the stored record keeps
    // the texts as typed.
    arguments->setText("--name \"Player One\"");
    environment->setPlainText("DXVK_HUD=1");
    wine->clear();
    EXPECT_TRUE(dialog.save());
    EXPECT_EQ(load_launch_options("neb"),
              (LaunchOptions{"--name \"Player One\"", "DXVK_HUD=1", "", ""}));

    // Opened again, it shows what is stored.
    LaunchOptionsDialog again("neb", "Nebula", true, window.get());
    EXPECT_EQ(named<QLineEdit>(&again, "Arguments")->text(), "--name \"Player One\"");
}

// A session through Play shows on the card once the game has ended; the order box sorts and is
// remembered.
TEST_F(LibraryExtras, PlayTimeShowsOnTheCardAndOrdersTheLibrary) {
    const fs::path folder = game_folder("long");
    // The script writes its pid under a temporary name and then renames it, so the test never
    // reads a half-written pid. exec lets sleep keep that pid, so killing it ends the game itself.
    write_bytes(folder / "run.sh",
                "#!/bin/sh\necho $$ > pid.new\nmv pid.new pid.txt\nexec sleep 30\n");
    ASSERT_TRUE(add_game_to_db("long", {{"title", "Long Night"}, {"linux_supported", true}}));
    ASSERT_TRUE(add_game_to_db("b", {{"title", "beta"}}));
    ASSERT_TRUE(add_game_to_db("a", {{"title", "Alpha"}}));
    const long long now = unix_now();
    // The first brace value is play time in seconds and the second is the last-played time: b has
    // 2 h from three days ago, and a has 11550 s from 30 s ago.
    change_play_records([&](PlayRecords& records) {
        records.played["b"] = {7200, now - 3 * 86400, 2};
        records.played["a"] = {11520 + 30, now - 30, 1};
        return true;
    });
    inside(window).refresh_library_list();
    // The default order sorts names without regard to case, so lowercase beta falls between Alpha
    // and Long Night.
    EXPECT_EQ(rows(), (std::vector<QString>{"Alpha", "beta", "Long Night"})) << "not by name";

    select("a");
    // 11550 s is 192 whole minutes plus 30 s, shown as 3 h 12 min; the leftover 30 s do not round
    // up.
    EXPECT_EQ(playtime()->text(), "Played 3 h 12 min · Last played today");
    select("long");
    EXPECT_EQ(playtime()->text(), "Never played");
    // Play starts run.sh in the background. The test waits for the pid file before it kills
    // anything.
    inside(window)._on_play();
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "pid.txt"); }))
        << "the game never started";
    finish_background();
    // SIGTERM ends the sleep, which is the game process itself, and so closes the session that
    // Play opened.
    ASSERT_EQ(::kill(std::stoi(read_bytes(folder / "pid.txt")), SIGTERM), 0);
    // The card changes only after the process has ended, and a session of a few seconds reads as
    // under a minute.
    EXPECT_TRUE(wait_until([&] {
        return playtime()->text() == "Played under a minute · Last played today";
    })) << playtime()->text().toStdString();
    EXPECT_EQ(load_play_records().played.at("long").sessions, 1);

    auto* sort = named<QComboBox>(window.get(), "Sort library by");
    // Index 1 orders by last played, newest first: long just now, a 30 s ago, b three days ago.
    sort->setCurrentIndex(1);
    EXPECT_EQ(rows(), (std::vector<QString>{"Long Night", "Alpha", "beta"}))
        << "not by last played";
    // Index 2 orders by total play time, longest first: a with 11550 s, b with 7200 s, long with
    // under a minute.
    sort->setCurrentIndex(2);
    EXPECT_EQ(rows(), (std::vector<QString>{"Alpha", "beta", "Long Night"})) << "not by play time";
    EXPECT_EQ(load_user_settings().library_sort, "playtime");
    // A fresh window must read the stored setting back into the order box.
    window = std::make_unique<Launcher>();
    finish_background();
    EXPECT_EQ(named<QComboBox>(window.get(), "Sort library by")->currentIndex(), 2)
        << "the order was not remembered";
}

// Runs desktop-file-validate on `file`: its complaints, or nothing.
std::string validation_errors(const fs::path& file) {
    // The report goes through a file beside the shortcut, so both output streams are captured. A
    // zero exit with no "error" in the text counts as valid. The trailing space keeps a failing
    // result non-empty even when the tool printed nothing.
    const fs::path out = file.parent_path() / "validate.out";
    const std::string command =
        "desktop-file-validate '" + file.string() + "' > '" + out.string() + "' 2>&1";
    const int status = std::system(command.c_str());
    const std::string text = read_bytes(out);
    fs::remove(out);
    return status == 0 && text.find("error") == std::string::npos ? "" : text + " ";
}

TEST_F(LibraryExtras, ShortcutsValidateStartTheGamesLinkAndGoOnUninstall) {
    if (!find_on_path("desktop-file-validate")) {
        GTEST_SKIP() << "desktop-file-validate is missing (desktop-file-utils)";
    }
    // Menu shortcuts are placed under XDG_DATA_HOME, so it is pointed inside the temporary home
    // and restored when the test ends.
    ScopedDataHome data_home(home.path() / "data-home");
    // The title has a backslash, quotes and a percent sign. In the written Name line only the
    // backslash is doubled.
    ASSERT_TRUE(add_game_to_db("neb", {{"title", "Nebula \\ \"Deluxe\" 100%"}}));
    inside(window).refresh_library_list();
    select("neb");
    named<QPushButton>(window.get(), "Add to desktop")->click();
    named<QPushButton>(window.get(), "Add to application menu")->click();
    // Both buttons must succeed without showing any message box.
    EXPECT_TRUE(boxes.boxes().empty());
    const fs::path on_desktop = home.path() / "Desktop/orrenta-games-neb.desktop";
    const fs::path in_menu = home.path() / "data-home/applications/orrenta-games-neb.desktop";
    for (const fs::path& file : {on_desktop, in_menu}) {
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_EQ(validation_errors(file), "") << file;
        const std::string text = read_bytes(file);
        // The Exec line starts the game through its play link, not through the game's own file.
        EXPECT_NE(text.find("\nExec=orrenta-games \"orrenta://store/play/neb\"\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("\nName=Nebula \\\\ \"Deluxe\" 100%\n"), std::string::npos) << text;
    }
    EXPECT_EQ(fs::status(on_desktop).permissions() & fs::perms::owner_exec, fs::perms::owner_exec)
        << "a desktop shortcut must be executable to start";

    // Ids that need quoting give valid entries and their own file names.
    for (const std::string id : {"a b\"$`\\%'", "ünï-code", ".hidden", "_"}) {
        const fs::path file = write_shortcut(home.path() / "odd", id, "", "", false);
        EXPECT_EQ(validation_errors(file), "") << id;
        EXPECT_EQ(file.filename().string().find_first_not_of(
                      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
                  std::string::npos)
            << file;
    }
    // Four ids giving four distinct files shows that the name mapping kept them apart.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path() / "odd"), fs::directory_iterator()),
              4)
        << "two ids share a shortcut file";

    // Another program's file of the same name in the menu stays.
    write_bytes(in_menu, "[Desktop Entry]\nType=Application\nName=Mine\nExec=mine\n");
    // Uninstall acts on neb, which is still selected from earlier in this test.
    inside(window)._on_uninstall();
    EXPECT_FALSE(fs::exists(on_desktop)) << "the desktop shortcut outlived the game";
    EXPECT_TRUE(fs::exists(in_menu)) << "a file that is not ours was removed";
}

}  // namespace
}  // namespace orrenta::test
