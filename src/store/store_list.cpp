#include "store/store_list.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <utility>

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
                // The text keeps its layout space; a screen reader reads the name without it.
                const QString text = item->text();
                const QString name = text.trimmed();
                if (name != text) item->setData(Qt::AccessibleTextRole, name);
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

namespace {

struct Slices {
    QPointer<QObject> context;
    int count = 0;
    int slice_ms = 0;
    std::function<bool()> go_on;
    std::function<void(int)> step;
    std::function<void()> done;
    int next = 0;
};

void run_slice(const std::shared_ptr<Slices>& slices) {
    if (!slices->context || !slices->go_on()) return;
    QElapsedTimer timer;
    timer.start();
    while (slices->next < slices->count) {
        slices->step(slices->next++);
        if (timer.elapsed() >= slices->slice_ms) break;
    }
    if (slices->next < slices->count) {
        // Queued behind the events already waiting (input, paint), which run first.
        QTimer::singleShot(0, slices->context, [slices] { run_slice(slices); });
    } else if (slices->done) {
        slices->done();
    }
}

}  // namespace

void for_each_in_slices(QObject* context, int count, int slice_ms, std::function<bool()> go_on,
                        std::function<void(int i)> step, std::function<void()> done) {
    auto slices = std::make_shared<Slices>();
    slices->context = context;
    slices->count = std::max(count, 0);
    slices->slice_ms = slice_ms;
    slices->go_on = std::move(go_on);
    slices->step = std::move(step);
    slices->done = std::move(done);
    run_slice(slices);
}

}  // namespace orrenta
