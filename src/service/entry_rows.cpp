#include "service/entry_rows.h"

#include <QListWidgetItem>

namespace orrenta {

QString author_text(const Json& entry) {
    return QStringLiteral("by ") + qtext_of(member_or(entry, "developer", "Unknown"));
}

Json row_entry(const QListWidgetItem* item) {
    if (item == nullptr) return Json::object();
    const QVariant data = item->data(Qt::UserRole);
    if (!data.canConvert<Json>()) return Json::object();
    return data.value<Json>();
}

}  // namespace orrenta
