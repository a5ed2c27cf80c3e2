/*
 * Builds the Settings form from saved UserSettings and converts the download limit between bytes
 * per second and a number with a KiB/s or MiB/s unit. On Save, accept() checks the folder and the
 * limit, writes the settings itself and closes only after the write succeeds. On any problem it
 * shows a message in the dialog and stays open. saved_ always holds the settings that were last
 * written.
 */
#include "app/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <exception>

#include "data/game_places.h"
#include "data/paths.h"

namespace orrenta {

namespace {

constexpr long long kKiB = 1024;
constexpr long long kMiB = 1024 * 1024;

}  // namespace

// Examples: 10485760 is an exact MiB multiple and gives 10 MiB/s. 1536000 gives 1500 KiB/s. 1000
// rounds up to 1 KiB/s. Zero or a negative limit gives the defaults, 10 MiB/s.
LimitFields limit_fields(long long bytes) {
    if (bytes <= 0) return {};
    // The bound of 1000000 matches the spin box maximum and keeps the cast to int in range; a
    // larger MiB multiple falls through to KiB and is capped there.
    if (bytes % kMiB == 0 && bytes / kMiB <= 1000000) return {static_cast<int>(bytes / kMiB), true};
    // Ceiling division, so a limit below one KiB shows 1 rather than 0, which is under the spin
    // box minimum.
    const long long kib = (bytes + kKiB - 1) / kKiB;
    return {static_cast<int>(std::min<long long>(kib, 1000000)), false};
}

long long limit_bytes(int value, bool mib) {
    // The widening happens before the multiply, so 1000000 MiB/s (about 10^12) does not overflow
    // int.
    return static_cast<long long>(value) * (mib ? kMiB : kKiB);
}

SettingsDialog::SettingsDialog(const UserSettings& current, QWidget* parent)
    : QDialog(parent), saved_(current) {
    setWindowTitle(QStringLiteral("Settings"));
    setModal(true);
    auto* root = new QVBoxLayout(this);
    auto* form = new QFormLayout();

    // Where games go: the field takes a typed path too, so the keyboard alone will do.
    folder_edit = new QLineEdit(QString::fromStdString(
        current.install_dir.empty() ? library_dir().string() : current.install_dir));
    folder_edit->setAccessibleName(QStringLiteral("Install games to"));
    folder_edit->setObjectName(QStringLiteral("installFolder"));
    choose_btn = new QPushButton(QStringLiteral("Choose…"));
    choose_btn->setAccessibleName(QStringLiteral("Choose the install folder"));
    connect(choose_btn, &QPushButton::clicked, this, &SettingsDialog::_choose);
    auto* folder_row = new QHBoxLayout();
    folder_row->addWidget(folder_edit, 1);
    folder_row->addWidget(choose_btn);
    form->addRow(QStringLiteral("Install games to"), folder_row);

    const LimitFields limit = limit_fields(current.download_limit);
    limit_check = new QCheckBox(QStringLiteral("Limit download speed"));
    limit_check->setAccessibleName(QStringLiteral("Limit download speed"));
    // The tick follows the stored limit, not limit_fields: a limit of 0 shows 10 MiB/s unticked.
    limit_check->setChecked(current.download_limit > 0);
    limit_value = new QSpinBox();
    limit_value->setRange(1, 1000000);
    limit_value->setValue(limit.value);
    limit_value->setAccessibleName(QStringLiteral("Download speed limit"));
    limit_unit = new QComboBox();
    limit_unit->addItems({QStringLiteral("KiB/s"), QStringLiteral("MiB/s")});
    limit_unit->setCurrentIndex(limit.mib ? 1 : 0);
    limit_unit->setAccessibleName(QStringLiteral("Download speed limit unit"));
    // Sets the initial enabled state and then follows every toggle.
    const auto follow_check = [this](bool on) {
        limit_value->setEnabled(on);
        limit_unit->setEnabled(on);
    };
    follow_check(limit_check->isChecked());
    connect(limit_check, &QCheckBox::toggled, this, follow_check);
    auto* limit_row = new QHBoxLayout();
    limit_row->addWidget(limit_check);
    limit_row->addWidget(limit_value, 1);
    limit_row->addWidget(limit_unit);
    form->addRow(QStringLiteral("Download limit"), limit_row);

    connections = new QComboBox();
    connections->addItem(QStringLiteral("Automatic"), 0);
    for (int n = 1; n <= kMaxConnections; ++n) connections->addItem(QString::number(n), n);
    // findData gives -1 for a stored count that is not in the list; clamping to 0 then selects
    // Automatic.
    connections->setCurrentIndex(std::max(0, connections->findData(current.connections)));
    connections->setAccessibleName(QStringLiteral("Connections per download"));
    form->addRow(QStringLiteral("Connections per download"), connections);
    root->addLayout(form);

    message = new QLabel();
    message->setWordWrap(true);
    message->setStyleSheet(QStringLiteral("color: #ff8a8a;"));
    message->setAccessibleName(QStringLiteral("Settings message"));
    root->addWidget(message);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Save goes through the overridden accept(), which can refuse to close.
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
    folder_edit->setFocus(Qt::OtherFocusReason);
}

void SettingsDialog::_choose() {
    const QString start = folder_edit->text();
    const QString chosen = choose_folder ? choose_folder(start)
                                         : QFileDialog::getExistingDirectory(
                                               this, QStringLiteral("Install games to"), start);
    if (!chosen.isEmpty()) folder_edit->setText(chosen);
}

void SettingsDialog::accept() {
    // Starting from saved_ keeps any UserSettings fields that the dialog does not show.
    UserSettings next = saved_;
    const std::filesystem::path folder =
        std::filesystem::path(folder_edit->text().trimmed().toStdString()).lexically_normal();
    const std::filesystem::path library = library_dir().lexically_normal();
    // Comparing with both library and library / "" catches the default folder with or without a
    // trailing separator; install_dir is then cleared.
    if (folder.empty() || folder == library || folder == library / "") {
        next.install_dir.clear();  // the default place, wherever the data folder is
    } else {
        if (const auto problem = install_folder_problem(folder)) {
            message->setText(QString::fromStdString(*problem));
            folder_edit->setFocus(Qt::OtherFocusReason);
            return;
        }
        std::filesystem::path stored = folder;
        // A trailing separator is dropped: "/home/u/Games/" becomes "/home/u/Games", while "/" has
        // no relative path and stays as it is.
        if (stored.filename().empty() && stored.has_relative_path()) stored = stored.parent_path();
        next.install_dir = stored.string();
    }
    next.download_limit = limit_check->isChecked()
                              ? limit_bytes(limit_value->value(), limit_unit->currentIndex() == 1)
                              : 0;
    // Only a KiB value can fall below the minimum; focus moves to the number field so it can be
    // corrected.
    if (next.download_limit > 0 && next.download_limit < kMinDownloadLimit) {
        message->setText(
            QStringLiteral("The lowest download limit is %1 KiB/s.").arg(kMinDownloadLimit / kKiB));
        limit_value->setFocus(Qt::OtherFocusReason);
        return;
    }
    next.connections = connections->currentData().toInt();
    try {
        save_user_settings(next);
    } catch (const std::exception& e) {
        message->setText(QStringLiteral("The settings could not be saved: ") +
                         QString::fromStdString(e.what()));
        return;
    }
    // saved_ changes only after a successful write, so saved() matches settings.json.
    saved_ = next;
    QDialog::accept();
}

}  // namespace orrenta
