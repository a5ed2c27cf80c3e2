#include "store/store_list.h"

#include <QListWidget>
#include <QStringList>

#include "service/row_icons.h"
#include "store/catalogue.h"

namespace orrenta {

void fill_store_rows(QListWidget* list, const Json& games) {
    // One layout pass for the whole fill instead of one per row.
    list->setUpdatesEnabled(false);
    list->clear();
    if (games.is_array() && !games.empty()) {
        // All rows go in as one insertion, and their data as one change: a screen reader's
        // bridge hears of the fill twice, not twice per row.
        QStringList texts;
        texts.reserve(static_cast<int>(games.size()));
        for (const Json& entry : games) texts.append(store_row_text(entry));
        list->addItems(texts);
        change_rows_at_once(list, 0, list->count() - 1, [&] {
            int row = 0;
            for (const Json& entry : games) {
                QListWidgetItem* item = list->item(row++);
                item->setData(Qt::UserRole, QVariant::fromValue(entry));
                item->setData(kSearchTitleRole, searchable_text(entry, "title"));
                item->setData(kSearchDescriptionRole, searchable_text(entry, "description"));
                item->setSizeHint(QSize(300, 64));
            }
        });
    }
    list->setCurrentItem(nullptr);
    list->setUpdatesEnabled(true);
}

void filter_store_rows(QListWidget* list, const QString& text) {
    const QString term = search_term(text);
    list->setUpdatesEnabled(false);
    for (int row = 0; row < list->count(); ++row) {
        const QListWidgetItem* item = list->item(row);
        const bool shown = matches_search(item->data(kSearchTitleRole).toString(),
                                          item->data(kSearchDescriptionRole).toString(), term);
        list->setRowHidden(row, !shown);
    }
    list->setUpdatesEnabled(true);
}

}  // namespace orrenta
