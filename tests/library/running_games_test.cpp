#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "library/running_games.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

// A child that sleeps until it is ended; reaped by the caller.
pid_t sleeping_child() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    return child;
}

TEST(RunningGames, AGameRunsWhileItsOwnProcessLives) {
    const auto self = live_process(::getpid());
    ASSERT_TRUE(self.has_value()) << "this very process is not found";
    EXPECT_GT(self->start_ticks, 0u);
    EXPECT_FALSE(live_process(0).has_value());
    EXPECT_FALSE(live_process(-1).has_value());

    RunningGames games;
    const pid_t child = sleeping_child();
    ASSERT_GT(child, 0);
    games.add("neb", child);
    games.add("gone", 999999999);  // no such process: never remembered
    EXPECT_TRUE(games.is_running("neb"));
    EXPECT_FALSE(games.is_running("gone"));
    EXPECT_EQ(games.running(), (std::set<std::string>{"neb"}));

    // Ended but not yet reaped (a zombie) counts as ended.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(test::wait_until([&] { return !games.is_running("neb"); }))
        << "a zombie still counts as the running game";
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(games.running().empty());
}

// A start is claimed before its fork: a second claim fails until the first has added its
// process (and that process has ended) or has given its claim up.
TEST(RunningGames, OneStartOfAGameAtATime) {
    RunningGames games;
    ASSERT_TRUE(games.begin_start("neb"));
    EXPECT_FALSE(games.begin_start("neb")) << "two starts of one game under way";
    EXPECT_TRUE(games.is_running("neb")) << "a start under way does not count";
    EXPECT_TRUE(games.running().empty()) << "no process is known yet";
    EXPECT_TRUE(games.begin_start("other")) << "another game is held up";

    games.end_start("neb");  // nothing was started
    EXPECT_FALSE(games.is_running("neb"));
    ASSERT_TRUE(games.begin_start("neb"));
    const pid_t child = sleeping_child();
    ASSERT_GT(child, 0);
    games.add("neb", child);
    EXPECT_FALSE(games.begin_start("neb")) << "a second copy of a running game";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(games.begin_start("neb")) << "the ended game cannot start again";

    // A process that ended before it was added still ends the claim.
    games.add("neb", 999999999);
    EXPECT_FALSE(games.is_running("neb"));
    EXPECT_TRUE(games.begin_start("neb"));
}

TEST(RunningGames, WinePrefixIsReadyOnceItsRegistryExists) {
    test::TempHome home;
    ::unsetenv("WINEPREFIX");
    EXPECT_EQ(wine_prefix(), home.path() / ".wine");
    ::setenv("WINEPREFIX", (home.path() / "pfx").c_str(), 1);
    EXPECT_EQ(wine_prefix(), home.path() / "pfx");
    EXPECT_FALSE(wine_prefix_ready(wine_prefix()));
    std::filesystem::create_directories(wine_prefix() / "system.reg");  // a folder is not it
    EXPECT_FALSE(wine_prefix_ready(wine_prefix()));
    std::filesystem::remove(wine_prefix() / "system.reg");
    test::write_bytes(wine_prefix() / "system.reg", "");
    EXPECT_TRUE(wine_prefix_ready(wine_prefix()));
    ::unsetenv("WINEPREFIX");
}

}  // namespace
}  // namespace orrenta
