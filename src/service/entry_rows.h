// What both tabs show of an entry in their lists and cards.
#pragma once

#include <QString>

#include "data/json.h"

class QListWidgetItem;

namespace orrenta {

// "by {developer}", "by Unknown" without a developer key.
QString author_text(const Json& entry);

// The entry a list row keeps under Qt::UserRole: an empty object when it holds none.
Json row_entry(const QListWidgetItem* item);

}  // namespace orrenta
