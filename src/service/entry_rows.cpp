/*
 * Builds what list rows and details cards share of an entry: its author line, the card's three
 * styled labels, and the entry that a row keeps.
 */
#include "service/entry_rows.h"

#include <QFont>
#include <QLabel>
#include <QListWidgetItem>
#include <QVBoxLayout>

namespace orrenta {

QString author_text(const Json& entry) {
    // A developer of "Ana" gives "by Ana"; without that member the fallback "Unknown" is used.
    return QStringLiteral("by ") + qtext_of(member_or(entry, "developer", "Unknown"));
}

CardLabels add_card_labels(QVBoxLayout* layout, const QString& title_text, int title_points) {
    // The author and metadata lines start empty for the caller to fill.
    CardLabels labels{new QLabel(title_text), new QLabel(QString()), new QLabel(QString())};
    labels.title->setFont(QFont(QStringLiteral("sans-serif"), title_points, QFont::Bold));
    labels.author->setStyleSheet(QStringLiteral("color: #8ef0ff; font-size: 16px;"));
    labels.metadata->setStyleSheet(QStringLiteral("color: #9fb3c8; font-size: 14px;"));
    layout->addWidget(labels.title);
    layout->addWidget(labels.author);
    layout->addWidget(labels.metadata);
    return labels;
}

Json row_entry(const QListWidgetItem* item) {
    if (item == nullptr) return Json::object();
    const QVariant data = item->data(Qt::UserRole);
    // A missing item, or row data that is no Json, gives an empty object, so callers can read
    // members without a check.
    if (!data.canConvert<Json>()) return Json::object();
    return data.value<Json>();
}

}  // namespace orrenta
