/*
 * Checks two row helpers. author_text builds a "by" caption from an entry's developer field and
 * uses Unknown only when that key is absent. row_entry reads the Json kept under Qt::UserRole of a
 * list item and gives an empty object for a null item, missing data or data that is not Json.
 */
#include <gtest/gtest.h>

#include <QListWidgetItem>

#include "service/entry_rows.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

TEST(EntryRows, AuthorText) {
    EXPECT_EQ(author_text({{"developer", "Orbit"}}), "by Orbit");
    EXPECT_EQ(author_text(Json::object()), "by Unknown");
    // An empty developer is kept as it is, so the fallback depends on the key being absent, not on
    // its value.
    EXPECT_EQ(author_text({{"developer", ""}}), "by ");
}

TEST(EntryRows, RowEntryIsTheKeptEntryOrAnEmptyObject) {
    QListWidgetItem item;
    EXPECT_EQ(row_entry(nullptr), Json::object());
    EXPECT_EQ(row_entry(&item), Json::object()) << "a row without an entry";
    item.setData(Qt::UserRole, QStringLiteral("text"));
    EXPECT_EQ(row_entry(&item), Json::object()) << "a row holding something else";
    item.setData(Qt::UserRole, QVariant::fromValue(Json{{"id", "a"}}));
    EXPECT_EQ(row_entry(&item), (Json{{"id", "a"}}));
}

}  // namespace
}  // namespace orrenta
