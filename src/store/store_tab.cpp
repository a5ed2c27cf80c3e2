#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/launcher.h"
#include "service/thumbnail_widget.h"

namespace orrenta {

void Launcher::_build_store_ui() {
    auto* row = new QHBoxLayout(store_tab);

    auto* left = new QVBoxLayout();
    auto* search_row = new QHBoxLayout();
    search = new QLineEdit();
    search->setPlaceholderText(QStringLiteral("Search games, tags..."));
    connect(search, &QLineEdit::textChanged, this, &Launcher::_filter_store);
    refresh_btn = new QPushButton(QStringLiteral("Refresh"));
    refresh_btn->setObjectName(QStringLiteral("ghostBtn"));
    connect(refresh_btn, &QPushButton::clicked, this,
            [this] { background.start([this] { load_store_index(); }); });
    search_row->addWidget(search);
    search_row->addWidget(refresh_btn);
    left->addLayout(search_row);

    store_list = new QListWidget();
    store_list->setIconSize(QSize(220, 120));
    connect(store_list, &QListWidget::itemClicked, this, &Launcher::_on_store_selected);
    left->addWidget(store_list);
    row->addLayout(left, 1);

    auto* card = new QFrame();
    card->setObjectName(QStringLiteral("detailCard"));
    auto* card_layout = new QVBoxLayout(card);

    store_linux_label = new QLabel(QString());
    store_linux_label->setWordWrap(true);
    card_layout->addWidget(store_linux_label);

    thumb = new ThumbnailWidget(260, QStringLiteral("16:9"));
    card_layout->addWidget(thumb);

    title = new QLabel(QStringLiteral("Select a game"));
    title->setFont(QFont(QStringLiteral("sans-serif"), 14, QFont::Bold));
    card_layout->addWidget(title);

    store_author = new QLabel(QString());
    store_author->setStyleSheet(QStringLiteral("color: #8ef0ff; font-size: 16px;"));
    card_layout->addWidget(store_author);

    store_metadata = new QLabel(QString());
    store_metadata->setStyleSheet(QStringLiteral("color: #9fb3c8; font-size: 14px;"));
    card_layout->addWidget(store_metadata);

    desc = new QTextEdit();
    desc->setReadOnly(true);
    desc->setFixedHeight(140);
    desc->setTextColor(Qt::white);
    card_layout->addWidget(desc);

    auto* buttons = new QHBoxLayout();
    install_btn = new QPushButton(QStringLiteral("Install"));
    install_btn->setObjectName(QStringLiteral("primary"));
    install_btn->setEnabled(false);
    connect(install_btn, &QPushButton::clicked, this, &Launcher::_on_install);
    buttons->addStretch();
    buttons->addWidget(install_btn);
    buttons->addStretch();
    card_layout->addLayout(buttons);

    row->addWidget(card, 1);
}

// Placeholders until the store tab's behaviour lands.
void Launcher::load_store_index() {}
void Launcher::_populate_store_list(const Json&) {}
void Launcher::_filter_store(const QString&) {}
void Launcher::_on_store_selected(QListWidgetItem*) {}
void Launcher::_fetch_manifest_size(const std::string&, const QString&) {}

}  // namespace orrenta
