// Rows of the store list: filling them from the catalogue, filtering them by the search, and
// going through them a slice at a time.
#pragma once

#include <QString>
#include <Qt>
#include <functional>

#include "data/json.h"

class QListWidget;
class QListWidgetItem;
class QObject;

namespace orrenta {

// Each row keeps its entry under Qt::UserRole; the lower-cased title and description that
// the search reads are kept beside it so a keystroke does not copy entries.
constexpr int kSearchTitleRole = Qt::UserRole + 1;
constexpr int kSearchDescriptionRole = Qt::UserRole + 2;

// Replaces every row by one per entry of `games` (text, entry, size hint 300 x 64). No row
// is current afterwards and every row is visible.
void fill_store_rows(QListWidget* list, const Json& games);

// Shows the rows whose title or description contains the search term of `text`.
void filter_store_rows(QListWidget* list, const QString& text);

// Calls `step(i)` for i from 0 to `count` - 1 in order: as many as fit into `slice_ms` now,
// the rest in later passes of the event loop, one slice per pass, so a long run never holds
// the window; then `done()`. Stops for good before a slice once `go_on` says false or
// `context` is gone. UI thread.
void for_each_in_slices(QObject* context, int count, int slice_ms, std::function<bool()> go_on,
                        std::function<void(int i)> step, std::function<void()> done);

}  // namespace orrenta
