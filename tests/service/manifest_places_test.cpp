/*
 * Checks that unsettled_manifest_text returns the text of the first problem for a manifest whose
 * files cannot all have their own place in the game folder, and nothing when they can. The table
 * covers paths that reach the same place after normalising, and a file clashing with another's
 * .part file or .part.segments record. It also covers a file that another file needs as its
 * folder, names past NAME_MAX once ".part" is added, and full paths past PATH_MAX. When a manifest
 * has two problems, the one found at the earlier path is reported. require_settled_manifest is
 * expected to throw for such a manifest.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "service/rules.h"

namespace orrenta {
namespace {

// Builds {"files": [...]} with an empty md5 for each entry, since only the paths matter to these
// rules.
Json manifest_of(std::initializer_list<std::string> paths) {
    Json files = Json::array();
    for (const auto& p : paths) files.push_back({{"path", p}, {"md5", ""}});
    return {{"files", files}};
}

TEST(ManifestPlaces, ManifestsThatCanNeverSettleAreRefusedNamingThePath) {
    const std::filesystem::path folder = "/home/u/.local/share/OrrentaGamesLauncher/library/g";
    // Worked, where NAME_MAX is 255: this 251-character name becomes 256 with ".part", one too
    // many, while the 250-character fitting_name reaches exactly 255.
    const std::string long_name(NAME_MAX - 4, 'n');  // with ".part" one past NAME_MAX
    const std::string fitting_name(NAME_MAX - 5, 'n');
    // Deep enough that the part file's full path passes PATH_MAX.
    std::string long_path;
    while (folder.string().size() + 1 + long_path.size() + 5 < PATH_MAX) long_path += "d/";
    // The loop adds "d/" until the folder, a slash, the path and the 5-character ".part" reach
    // PATH_MAX, so appending "file" puts the part file's full path past the limit.
    long_path += "file";
    struct Case {
        const char* what;
        Json manifest;
        std::string refusal;  // "" when it can settle
    };
    // The two "../x" entries expect no refusal because refused paths are not reported here as
    // duplicates.
    const std::vector<Case> cases = {
        {"distinct files and folders", manifest_of({"bin/game", "bin/lib/x.so", "data.pak"}), ""},
        {"no files", Json::object(), ""},
        {"one path listed twice", manifest_of({"a/b", "c", "a/b"}),
         "duplicate file path a/b (same place as a/b)"},
        {"same place after the path rule", manifest_of({"a/b", "//a//b"}),
         "duplicate file path //a//b (same place as a/b)"},
        {"a dot segment names the same place", manifest_of({"a/./b", "a/b"}),
         "duplicate file path a/b (same place as a/./b)"},
        {"a file and its part file", manifest_of({"x", "x.part"}),
         "file path x.part is the part file of x"},
        {"the part file listed first", manifest_of({"x.part", "x"}),
         "file path x.part is the part file of x"},
        {"a name between a file and its part file", manifest_of({"x", "x-1", "x.part"}),
         "file path x.part is the part file of x"},
        {"a file and the record of its part file", manifest_of({"x", "x.part.segments"}),
         "file path x.part.segments is the part file's record of x"},
        {"names that only start alike", manifest_of({"x-1", "x", "x.partly", "xy/z"}), ""},
        {"the earlier of two problems: a duplicate", manifest_of({"b", "b", "a/" + long_name}),
         "duplicate file path b (same place as b)"},
        {"the earlier of two problems: a long name", manifest_of({"a/" + long_name, "b", "b"}),
         "file name too long: a/" + long_name},
        {"a file that another needs as its folder", manifest_of({"bin", "bin/game"}),
         "file path bin is also the folder of bin/game"},
        {"a file inside another's part file", manifest_of({"x", "x.part/y"}),
         "file path x.part/y lies inside the part file of x"},
        {"a name past NAME_MAX with its part suffix", manifest_of({"ok", "a/" + long_name}),
         "file name too long: a/" + long_name},
        {"the longest name that fits", manifest_of({"a/" + fitting_name}), ""},
        {"a full path past PATH_MAX", manifest_of({long_path}),
         "file path too long for the file system: " + long_path},
        {"refused paths are left to their readers", manifest_of({"../x", "../x"}), ""},
    };
    for (const auto& c : cases) {
        // value_or("") turns "no problem" into the table's empty refusal.
        EXPECT_EQ(unsettled_manifest_text(c.manifest, folder).value_or(""), c.refusal) << c.what;
    }
    EXPECT_THROW(require_settled_manifest(manifest_of({"x", "x"}), folder), std::runtime_error);
    // A manifest that is not an object throws rather than yielding a refusal text.
    EXPECT_THROW(unsettled_manifest_text(Json::array(), folder), std::runtime_error);
}

}  // namespace
}  // namespace orrenta
