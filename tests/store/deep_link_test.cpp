#include <gtest/gtest.h>

#include "store/deep_link.h"

namespace orrenta {
namespace {

struct LinkCase {
    const char* url;
    bool valid;
    const char* action;
    const char* game_id;
};

// Every shape a link may take; the scheme never matters.
const LinkCase kLinks[] = {
    {"orrenta:install/nebula", true, "install", "nebula"},
    {"orrenta:/install/nebula", true, "install", "nebula"},
    {"orrenta:///install/nebula", true, "install", "nebula"},
    {"orrenta://store/install/nebula", true, "install", "nebula"},
    {"orrenta://anything.at:99/install/nebula", true, "install", "nebula"},
    {"other+x.y-z://h/play/nebula", true, "play", "nebula"},
    {"orrenta://h/library/nebula", true, "library", "nebula"},
    {"orrenta://h/install/nebula?ref=mail#top", true, "install", "nebula"},
    {"orrenta://h/install/nebula#/play/other", true, "install", "nebula"},
    {"orrenta://h/install/nebula/extra/segments", true, "install", "nebula"},
    {"orrenta://h?x=/install/nebula", false, "", ""},
    {"orrenta://h#/install/nebula", false, "", ""},
    // "install" is the authority here; the path holds one segment only.
    {"orrenta://install/nebula", false, "", ""},
    {"orrenta://h/install", false, "", ""},
    {"orrenta://h", false, "", ""},
    {"orrenta:", false, "", ""},
    {"", false, "", ""},
    {"orrenta://h/install/", true, "install", ""},
    {"orrenta://h//install//nebula", true, "install", ""},
    {"orrenta://h/INSTALL/nebula", true, "INSTALL", "nebula"},
    {"orrenta://h/install/My%20Game", true, "install", "My%20Game"},
    {"orrenta://h/install/caf\u00e9", true, "install", "caf\u00e9"},
    // No scheme: a first character that is not a letter makes the colon part of the path.
    {"1x:install/nebula", true, "1x:install", "nebula"},
    {"/install/nebula", true, "install", "nebula"},
    {"install/nebula", true, "install", "nebula"},
    {"//h/install/nebula", true, "install", "nebula"},
};

TEST(DeepLinkTest, LinksNameTheRightActionAndGame) {
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.url);
        const auto link = parse_deep_link(QString::fromUtf8(c.url));
        ASSERT_EQ(link.has_value(), c.valid) << "the link would be handled wrongly";
        if (!link) continue;
        EXPECT_EQ(link->action, QString::fromUtf8(c.action)) << "the link would do another thing";
        EXPECT_EQ(link->game_id, QString::fromUtf8(c.game_id)) << "the link would pick another game";
    }
}

TEST(DeepLinkTest, EmptySegmentsAreKept) {
    EXPECT_EQ(deep_link_segments(QStringLiteral("orrenta://h//install//nebula")),
              (QStringList{QStringLiteral("install"), QString(), QStringLiteral("nebula")}));
    EXPECT_EQ(deep_link_segments(QStringLiteral("orrenta://h")), QStringList{QString()});
}

}  // namespace
}  // namespace orrenta
