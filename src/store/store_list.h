// Rows of the store list: filling them from the catalogue, filtering them by the search, and
// going through them a slice at a time.
#pragma once

#include <QObject>
#include <QString>
#include <Qt>
#include <functional>
#include <string>
#include <vector>

#include "data/json.h"

class QEvent;
class QListWidget;
class QListWidgetItem;

namespace orrenta {

// Each row keeps its entry under Qt::UserRole; the lower-cased title and description that
// the search reads are kept beside it so a keystroke does not copy entries.
constexpr int kSearchTitleRole = Qt::UserRole + 1;
constexpr int kSearchDescriptionRole = Qt::UserRole + 2;

// True when the entry's `id` is the text `id`; an `id` that is not text never matches.
bool has_text_id(const Json& entry, const std::string& id);

// Replaces every row by one per entry of `games` (text, entry, size hint 300 x 64). No row
// is current afterwards and every row is visible.
void fill_store_rows(QListWidget* list, const Json& games);

// Appends one row per entry (text, entry, search texts, size hint 300 x 64) as one insertion
// and one change of their data.
void append_store_rows(QListWidget* list, const std::vector<const Json*>& entries);

// Shows the rows whose title or description contains the search term of `text`.
void filter_store_rows(QListWidget* list, const QString& text);

// The whole catalogue behind the store list, handed to the list a batch at a time. An
// accessibility bridge announces every row a list holds, and a screen reader reads them all
// before it gets to anything else: a store of thousands of rows kept it away from the window
// for seconds. The list holds the entries that match the search from the top; more come as it
// is scrolled towards its end or the keyboard moves there (End lists them all). The search
// and `fetch_row_of` look at the whole catalogue. UI thread.
class StoreRows : public QObject {
  public:
    static constexpr int kBatch = 200;

    // Lives as long as `list` and watches its keys and scroll bar.
    explicit StoreRows(QListWidget* list, int batch = kBatch);

    // Replaces the catalogue and lists its first batch. Every entry matches until the search
    // text changes next. No row is current afterwards.
    void fill(const Json& games);
    // Lists the first batch of the entries that match the search term of `text`.
    void filter(const QString& text);

    bool can_fetch_more() const { return listed_ < static_cast<int>(matching_.size()); }
    // Appends the next batch of matching entries.
    void fetch_more();
    // Appends every matching entry not listed yet.
    void fetch_all();
    // How many entries match the search: the rows of the list once everything is fetched.
    int matching() const { return static_cast<int>(matching_.size()); }

    // The catalogue entry of list row `row` (listed by this object).
    const Json& entry_of_row(int row) const;
    // The row of the first matching entry whose `id` is the text `id`, listing the rows up to
    // it; nullptr when no matching entry has that id.
    QListWidgetItem* fetch_row_of(const std::string& id);
    // The first entry of the catalogue whose `id` is the text `id`, matching or not.
    const Json* find(const std::string& id) const;

    // Runs after rows `first` to `last` were listed; `rebuilt` when the list was emptied first.
    std::function<void(int first, int last, bool rebuilt)> on_rows;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _list_up_to(int count, bool rebuilt);
    void _near_end_of_scroll(int value);

    QListWidget* list_;
    int batch_;
    std::vector<Json> entries_;
    std::vector<QString> titles_;        // lower-cased, for the search
    std::vector<QString> descriptions_;  // likewise
    std::vector<int> matching_;          // catalogue index of each matching entry, in order
    int listed_ = 0;                     // how many of those the list holds
    bool rebuilding_ = false;
};

// Calls `step(i)` for i from 0 to `count` - 1 in order: as many as fit into `slice_ms` now,
// the rest in later passes of the event loop, one slice per pass, so a long run never holds
// the window; then `done()`. Stops for good before a slice once `go_on` says false or
// `context` is gone. UI thread.
void for_each_in_slices(QObject* context, int count, int slice_ms, std::function<bool()> go_on,
                        std::function<void(int i)> step, std::function<void()> done);

}  // namespace orrenta
