#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "data/play_records.h"
#include "library/game_process.h"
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
    test::TempHome home;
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
    test::TempHome home;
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

// A game started with start_detached as a launcher starts it: not a child of this process.
pid_t detached_sleep() { return start_detached({"/bin/sleep", "30"}, "/"); }

bool gone(pid_t pid) { return !live_process(pid).has_value(); }

// A launcher that is killed while its game runs: the next one knows the game runs, refuses a
// second copy, and counts the session once the game ends.
TEST(RunningGames, AClaimSurvivesAKilledLauncher) {
    test::TempHome home;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        RunningGames games;
        if (!games.begin_start("neb")) ::_exit(1);
        const pid_t game = detached_sleep();
        games.add("neb", game);
        ssize_t ignored = ::write(pipe_fds[1], &game, sizeof game);
        (void)ignored;
        ::pause();  // killed here, with the game running
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    pid_t game = 0;
    ASSERT_EQ(::read(pipe_fds[0], &game, sizeof game), static_cast<ssize_t>(sizeof game));
    ::close(pipe_fds[0]);
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    ::waitpid(launcher, nullptr, 0);

    RunningGames next;
    next.adopt_claims();
    EXPECT_EQ(next.running(), (std::set<std::string>{"neb"}))
        << "the game of the killed launcher is not known to run";
    EXPECT_FALSE(next.begin_start("neb")) << "a second copy of a running game would start";
    EXPECT_TRUE(load_play_records().played["neb"].sessions == 0);

    ASSERT_EQ(::kill(game, SIGTERM), 0);
    ASSERT_TRUE(test::wait_until([&] { return gone(game); }));
    EXPECT_TRUE(next.running().empty());
    EXPECT_TRUE(next.begin_start("neb")) << "the ended game cannot start again";
    next.end_start("neb");
    // A third launcher, and the second asked again, find nothing more to count.
    RunningGames third;
    third.adopt_claims();
    next.running();
    const PlayRecords records = load_play_records();
    EXPECT_EQ(records.played.at("neb").sessions, 1) << "the session was counted twice or never";
    EXPECT_TRUE(records.running.empty()) << "the claim outlived the game";
}

// The launcher quits before its game ends, and no launcher sees the end: the next one counts
// the session up to when it was last seen alive, once.
TEST(RunningGames, ASessionIsCountedOnceWhenTheLauncherQuitsFirst) {
    test::TempHome home;
    pid_t game = 0;
    {
        RunningGames games;
        ASSERT_TRUE(games.begin_start("neb"));
        game = detached_sleep();
        games.add("neb", game);
    }  // the launcher quits; its game runs on
    change_play_records([](PlayRecords& records) {
        // Seen alive 90 s after its start.
        records.running.at("neb").started_at -= 100;
        records.running.at("neb").seen_at -= 10;
        return true;
    });
    ASSERT_EQ(::kill(game, SIGTERM), 0);
    ASSERT_TRUE(test::wait_until([&] { return gone(game); }));

    for (int launcher = 0; launcher < 2; ++launcher) {
        RunningGames games;
        games.adopt_claims();
        EXPECT_TRUE(games.begin_start("neb"));
    }
    const PlayRecords records = load_play_records();
    EXPECT_EQ(records.played.at("neb").sessions, 1);
    EXPECT_EQ(records.played.at("neb").seconds, 90);
    EXPECT_TRUE(records.running.empty());
}

// A claim whose process id now names another process (this test itself, which started
// long before) is no running game: the start goes ahead.
TEST(RunningGames, AReusedProcessIdDoesNotBlockAStart) {
    test::TempHome home;
    const auto self = live_process(::getpid());
    ASSERT_TRUE(self.has_value());
    change_play_records([&](PlayRecords& records) {
        records.running["neb"] = {::getpid(), self->start_ticks + 1, 1000, 1060};
        return true;
    });
    RunningGames games;
    EXPECT_FALSE(games.is_running("neb")) << "a process that merely has the old id counts";
    EXPECT_TRUE(games.begin_start("neb")) << "a reused process id blocks the start";
    games.end_start("neb");
    const PlayRecords records = load_play_records();
    EXPECT_EQ(records.played.at("neb").seconds, 60);
    EXPECT_TRUE(records.running.empty());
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
