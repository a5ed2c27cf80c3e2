// The Settings dialog: what it saves, and the folders it refuses with its message.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/launcher.h"
#include "app/settings_dialog.h"
#include "data/paths.h"
#include "data/user_settings.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

TEST(SettingsDialog, ItSavesWhatItShowsAndTheDefaultsKeepTodaysBehaviour) {
    test::TempHome home;
    {
        // A fresh home shows the defaults: the library folder, no limit and Automatic connections.
        // Accepting them must store settings equal to UserSettings{}.
        SettingsDialog dialog(load_user_settings());
        EXPECT_EQ(dialog.folder_edit->text().toStdString(), library_dir().string());
        EXPECT_FALSE(dialog.limit_check->isChecked());
        EXPECT_EQ(dialog.connections->currentText(), "Automatic");
        dialog.accept();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(load_user_settings(), UserSettings{}) << "saving the defaults changed them";
    }
    const fs::path games = home.path() / "games";
    fs::create_directory(games);
    SettingsDialog dialog(load_user_settings());
    // Replacing choose_folder lets a click on choose_btn fill in the folder without a real file
    // picker.
    dialog.choose_folder = [&](const QString&) { return QString::fromStdString(games.string()); };
    dialog.choose_btn->click();
    dialog.limit_check->setChecked(true);
    dialog.limit_value->setValue(512);
    dialog.limit_unit->setCurrentText("KiB/s");
    dialog.connections->setCurrentText("4");
    dialog.accept();
    const UserSettings saved = load_user_settings();
    EXPECT_EQ(saved.install_dir, games.string());
    // A limit entered in KiB/s is saved as bytes per second: 512 × 1024 = 524288.
    EXPECT_EQ(saved.download_limit, 512 * 1024);
    EXPECT_EQ(saved.connections, 4);

    // Shown again as saved; 16 MiB/s stays in MiB/s.
    EXPECT_EQ(limit_fields(16 << 20).value, 16);
    EXPECT_TRUE(limit_fields(16 << 20).mib);
    SettingsDialog again(saved);
    EXPECT_EQ(again.limit_value->value(), 512);
    EXPECT_EQ(again.limit_unit->currentText(), "KiB/s");
}

TEST(SettingsDialog, AFolderThatCannotTakeGamesIsToldAndNothingIsSaved) {
    test::TempHome home;
    const fs::path file = home.path() / "a-file";
    test::write_bytes(file, "x");
    const struct {
        const char* label;
        fs::path folder;
        const char* says;
    } cases[] = {
        {"missing", home.path() / "gone", "does not exist"},
        {"a file", file, "is a file, not a folder"},
        {"unwritable", "/proc", "cannot be written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SettingsDialog dialog(load_user_settings());
        dialog.folder_edit->setText(QString::fromStdString(c.folder.string()));
        dialog.connections->setCurrentText("2");
        dialog.accept();
        // A refused folder keeps the dialog open. It is not accepted, and only the message line
        // explains why.
        EXPECT_NE(dialog.result(), QDialog::Accepted);
        EXPECT_TRUE(dialog.message->text().contains(c.says))
            << dialog.message->text().toStdString();
        // No settings file may appear, since this home started without one.
        EXPECT_FALSE(fs::exists(user_settings_file())) << "a refused folder was saved";
    }
    SettingsDialog dialog(load_user_settings());
    dialog.limit_check->setChecked(true);
    dialog.limit_value->setValue(8);
    dialog.limit_unit->setCurrentText("KiB/s");
    dialog.accept();
    // 8 KiB/s is under the lowest rate the dialog takes, so it refuses with the "lowest" message
    // and saves nothing.
    EXPECT_TRUE(dialog.message->text().contains("lowest")) << "a limit below 16 KiB/s was taken";
    EXPECT_FALSE(fs::exists(user_settings_file()));
}

TEST(SettingsDialog, TheWindowsSettingsButtonOpensItAndSavingAppliesIt) {
    test::TempHome home;
    test::LoopbackServer store;
    store.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    store.start();
    test::ScopedSettings settings(store.url("/games"));
    auto window = test::open_signed_in_window();
    QPushButton* button = inside(window).settings_btn();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->accessibleName(), "Settings");
    // The handler returns false for any other modal. accept is queued so that it runs inside the
    // dialog's own event loop after the handler has returned.
    test::ModalDriver driver({[](QWidget* modal) {
        auto* dialog = dynamic_cast<SettingsDialog*>(modal);
        if (dialog == nullptr) return false;
        dialog->connections->setCurrentText("3");
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        return true;
    }});
    button->click();
    // Fails if no modal was a SettingsDialog, for example if the button opened nothing.
    EXPECT_TRUE(driver.finished()) << "no Settings dialog came up";
    EXPECT_EQ(load_user_settings().connections, 3);
    // Accepting must both write the file and report "Settings saved" on the window's status line.
    EXPECT_EQ(inside(window).status_label()->text(), "Settings saved");
}

}  // namespace
}  // namespace orrenta
