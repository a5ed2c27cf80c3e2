/*
 * Checks three library helpers by their output: library_entry puts the id first and keeps the
 * record's own key order, library_row_text picks a row's label, and installed_size_text reports
 * Unknown for any id unfit to name a folder.
 */
#include <gtest/gtest.h>

#include "library/library_entry.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

TEST(LibraryEntry, IdComesFirstThenTheRecordInItsOrder) {
    const Json record = {{"title", "Nebula"}, {"version", "1.0"}, {"exe", "neb.exe"}};
    EXPECT_EQ(library_entry("neb", record).dump(),
              R"({"id":"neb","title":"Nebula","version":"1.0","exe":"neb.exe"})");

    const Json with_id = {{"title", "Nebula"}, {"id", "other"}, {"exe", "e"}};
    // An id inside the record wins over the argument, yet it still stands first.
    EXPECT_EQ(library_entry("neb", with_id).dump(), R"({"id":"other","title":"Nebula","exe":"e"})");

    EXPECT_EQ(library_entry("neb", Json::array()).dump(), R"({"id":"neb"})");
}

TEST(LibraryEntry, RowTextIsTitleOrId) {
    EXPECT_EQ(library_row_text("neb", {{"title", "Nebula"}}), "Nebula");
    EXPECT_EQ(library_row_text("neb", Json::object()), "neb");
    // An empty title is kept as it is; only a missing title falls back to the id.
    EXPECT_EQ(library_row_text("neb", {{"title", ""}}), "");
}

TEST(LibraryEntry, InstalledSizeTextIsUnknownForAnUnsafeId) {
    for (const Json& id : {Json(".."), Json(""), Json("a/b"), Json(5), Json(nullptr)}) {
        EXPECT_EQ(installed_size_text({{"id", id}}), "Installed: Unknown") << id.dump();
    }
}

}  // namespace
}  // namespace orrenta
