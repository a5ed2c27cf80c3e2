#include <gtest/gtest.h>

#include "library/verification.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Play refuses a manifest that could never settle before it fetches, removes or launches
// anything: otherwise every Play would update the same files again and never start the game.
TEST(UnsettledManifest, PlayRefusesItBeforeDecidingAnything) {
    test::TempHome home;
    const fs::path folder = home.path() / "g";
    fs::create_directories(folder);
    test::write_bytes(folder / "x", "installed");
    const Json local = {{"files", Json::array({{{"path", "x"}}, {{"path", "old"}}})}};
    const std::vector<std::pair<Json, std::string>> cases = {
        {{{"files", Json::array({{{"path", "x"}, {"md5", "a"}}, {{"path", "/x"}, {"md5", "b"}}})}},
         "duplicate file path /x (same place as x)"},
        {{{"files", Json::array({{{"path", "x"}}, {{"path", "x.part"}}})}},
         "file path x.part is the part file of x"},
        {{{"files", Json::array({{{"path", std::string(300, 'n')}}})}},
         "file name too long: " + std::string(300, 'n')},
    };
    for (const auto& [remote, refusal] : cases) {
        bool digested = false;
        try {
            plan_verification(remote, local, folder, "http://files.test/", [&](const fs::path&) {
                digested = true;
                return std::string();
            });
            ADD_FAILURE() << refusal << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), refusal);
        }
        EXPECT_FALSE(digested) << refusal;
    }
}

}  // namespace
}  // namespace orrenta
