// What both tabs show of an entry in their lists and cards.
#pragma once

#include <QString>

#include "data/json.h"

class QLabel;
class QListWidgetItem;
class QVBoxLayout;

namespace orrenta {

// "by {developer}", "by Unknown" without a developer key.
QString author_text(const Json& entry);

// The three text lines of a details card, under its picture: the title in bold, the author
// line and the metadata line. Added to `layout` in that order.
struct CardLabels {
    QLabel* title;
    QLabel* author;
    QLabel* metadata;
};
CardLabels add_card_labels(QVBoxLayout* layout, const QString& title_text, int title_points);

// The entry a list row keeps under Qt::UserRole: an empty object when it holds none.
Json row_entry(const QListWidgetItem* item);

}  // namespace orrenta
