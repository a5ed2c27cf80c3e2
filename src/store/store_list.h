// Rows of the store list: filling them from the catalogue and filtering them by the search.
#pragma once

#include <QString>
#include <Qt>

#include "data/json.h"

class QListWidget;
class QListWidgetItem;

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

}  // namespace orrenta
