#include "store/store_list.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QListWidget>
#include <QPointer>
#include <QScrollBar>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <memory>
#include <utility>

#include "service/row_icons.h"
#include "store/catalogue.h"

namespace orrenta {

bool has_text_id(const Json& entry, const std::string& id) {
    if (!entry.is_object()) return false;
    const auto found = entry.find("id");
    return found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

void fill_store_rows(QListWidget* list, const Json& games) {
    // One layout pass for the whole fill instead of one per row.
    list->setUpdatesEnabled(false);
    list->clear();
    if (games.is_array()) {
        std::vector<const Json*> entries;
        entries.reserve(games.size());
        for (const Json& entry : games) entries.push_back(&entry);
        append_store_rows(list, entries);
    }
    list->setCurrentItem(nullptr);
    list->setUpdatesEnabled(true);
}

void append_store_rows(QListWidget* list, const std::vector<const Json*>& entries) {
    if (entries.empty()) return;
    // All rows go in as one insertion, and their data as one change: a screen reader's
    // bridge hears of them twice, not twice per row.
    QStringList texts;
    texts.reserve(static_cast<int>(entries.size()));
    for (const Json* entry : entries) texts.append(store_row_text(*entry));
    const int first = list->count();
    list->addItems(texts);
    change_rows_at_once(list, first, list->count() - 1, [&] {
        int row = first;
        for (const Json* entry : entries) {
            QListWidgetItem* item = list->item(row++);
            item->setData(Qt::UserRole, QVariant::fromValue(*entry));
            // The text keeps its layout space; a screen reader reads the name without it.
            const QString text = item->text();
            const QString name = text.trimmed();
            if (name != text) item->setData(Qt::AccessibleTextRole, name);
            item->setData(kSearchTitleRole, searchable_text(*entry, "title"));
            item->setData(kSearchDescriptionRole, searchable_text(*entry, "description"));
            item->setSizeHint(QSize(300, 64));
        }
    });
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

StoreRows::StoreRows(QListWidget* list, int batch)
    : QObject(list), list_(list), batch_(std::max(batch, 1)) {
    list->installEventFilter(this);
    QScrollBar* bar = list->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, &StoreRows::_near_end_of_scroll);
    // A list that shrank under a scroll bar at its end: no value changes any more.
    connect(bar, &QScrollBar::rangeChanged, this,
            [this, bar] { _near_end_of_scroll(bar->value()); });
}

void StoreRows::fill(const Json& games) {
    entries_.clear();
    titles_.clear();
    descriptions_.clear();
    if (games.is_array()) {
        entries_.reserve(games.size());
        titles_.reserve(games.size());
        descriptions_.reserve(games.size());
        for (const Json& entry : games) {
            entries_.push_back(entry);
            titles_.push_back(searchable_text(entry, "title"));
            descriptions_.push_back(searchable_text(entry, "description"));
        }
    }
    matching_.resize(entries_.size());
    for (size_t i = 0; i < matching_.size(); ++i) matching_[i] = static_cast<int>(i);
    _list_up_to(batch_, true);
}

void StoreRows::filter(const QString& text) {
    const QString term = search_term(text);
    matching_.clear();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (matches_search(titles_[i], descriptions_[i], term)) {
            matching_.push_back(static_cast<int>(i));
        }
    }
    _list_up_to(batch_, true);
}

void StoreRows::fetch_more() {
    if (can_fetch_more()) _list_up_to(listed_ + batch_, false);
}

void StoreRows::fetch_all() {
    if (can_fetch_more()) _list_up_to(matching(), false);
}

const Json& StoreRows::entry_of_row(int row) const {
    return entries_.at(static_cast<size_t>(matching_.at(static_cast<size_t>(row))));
}

QListWidgetItem* StoreRows::fetch_row_of(const std::string& id) {
    for (size_t at = 0; at < matching_.size(); ++at) {
        const Json& entry = entries_[static_cast<size_t>(matching_[at])];
        if (!has_text_id(entry, id)) continue;
        const int row = static_cast<int>(at);
        // Whole batches, as scrolling there would have listed them.
        while (listed_ <= row) fetch_more();
        return list_->item(row);
    }
    return nullptr;
}

const Json* StoreRows::find(const std::string& id) const {
    for (const Json& entry : entries_) {
        if (has_text_id(entry, id)) return &entry;
    }
    return nullptr;
}

// Lists the first `count` matching entries: the rows after those listed, or all anew.
void StoreRows::_list_up_to(int count, bool rebuilt) {
    count = std::min(count, matching());
    rebuilding_ = true;
    list_->setUpdatesEnabled(false);
    if (rebuilt) {
        list_->clear();
        list_->scrollToTop();
        listed_ = 0;
    }
    const int first = listed_;
    std::vector<const Json*> more;
    more.reserve(static_cast<size_t>(std::max(count - first, 0)));
    for (int at = first; at < count; ++at) {
        more.push_back(&entries_[static_cast<size_t>(matching_[static_cast<size_t>(at)])]);
    }
    append_store_rows(list_, more);
    listed_ = std::max(count, first);
    if (rebuilt) list_->setCurrentItem(nullptr);
    list_->setUpdatesEnabled(true);
    rebuilding_ = false;
    if (on_rows && (rebuilt || listed_ > first)) on_rows(first, listed_ - 1, rebuilt);
}

void StoreRows::_near_end_of_scroll(int value) {
    const QScrollBar* bar = list_->verticalScrollBar();
    // A list not laid out yet has no range: nothing is near its end.
    if (!rebuilding_ && bar->maximum() > 0 && value >= bar->maximum() - bar->pageStep()) {
        fetch_more();
    }
}

bool StoreRows::eventFilter(QObject* watched, QEvent* event) {
    if (watched != list_ || event->type() != QEvent::KeyPress || !can_fetch_more()) return false;
    switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_End:
            // The last entry, not the last one listed so far.
            fetch_all();
            break;
        case Qt::Key_Down:
        case Qt::Key_PageDown:
            // Rows are there before the current row gets near the end of those listed.
            if (list_->currentRow() + std::max(batch_ / 4, 1) >= list_->count()) fetch_more();
            break;
        default:
            break;
    }
    return false;  // the list moves its current row as always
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
