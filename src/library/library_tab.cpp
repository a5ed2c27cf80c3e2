#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/launcher.h"
#include "service/thumbnail_widget.h"

namespace orrenta {

void Launcher::_build_library_ui() {
    auto* row = new QHBoxLayout(library_tab);

    auto* left = new QVBoxLayout();
    left->addWidget(new QLabel(QStringLiteral("Installed")));
    lib_list = new QListWidget();
    lib_list->setIconSize(QSize(160, 80));
    connect(lib_list, &QListWidget::itemClicked, this, &Launcher::_on_lib_selected);
    left->addWidget(lib_list);
    row->addLayout(left, 1);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("detailCard"));
    auto* card_layout = new QVBoxLayout(card);

    lib_thumb = new ThumbnailWidget(220, QStringLiteral("16:9"));
    card_layout->addWidget(lib_thumb);

    lib_title = new QLabel(QStringLiteral("Select installed game"));
    lib_title->setFont(QFont(QStringLiteral("sans-serif"), 13, QFont::Bold));
    card_layout->addWidget(lib_title);

    lib_author = new QLabel(QString());
    lib_author->setStyleSheet(QStringLiteral("color: #8ef0ff; font-size: 16px;"));
    card_layout->addWidget(lib_author);

    lib_metadata = new QLabel(QString());
    lib_metadata->setStyleSheet(QStringLiteral("color: #9fb3c8; font-size: 14px;"));
    card_layout->addWidget(lib_metadata);

    lib_desc = new QTextEdit();
    lib_desc->setReadOnly(true);
    lib_desc->setFixedHeight(120);
    card_layout->addWidget(lib_desc);

    auto* buttons = new QHBoxLayout();
    play_btn = new QPushButton(QStringLiteral("Play"));
    play_btn->setObjectName(QStringLiteral("primary"));
    play_btn->setEnabled(false);
    connect(play_btn, &QPushButton::clicked, this, &Launcher::_on_play);
    uninstall_btn = new QPushButton(QStringLiteral("Uninstall"));
    uninstall_btn->setEnabled(false);
    connect(uninstall_btn, &QPushButton::clicked, this, &Launcher::_on_uninstall);
    buttons->addStretch();
    buttons->addWidget(play_btn);
    buttons->addWidget(uninstall_btn);
    buttons->addStretch();
    card_layout->addLayout(buttons);

    row->addWidget(card, 1);

    refresh_library_list();
}

// Placeholders until the library tab's behaviour lands.
void Launcher::refresh_library_list() {}
void Launcher::_on_lib_selected(QListWidgetItem*) {}
void Launcher::_show_in_library(const QString&) {}
void Launcher::_on_uninstall() {}

}  // namespace orrenta
