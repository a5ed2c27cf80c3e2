// The database and the saved sign-in with a second process on the same data folder, and
// with processes killed (SIGKILL) in the middle of a save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "base/lock_wait.h"
#include "data/auth_store.h"
#include "data/installed_db.h"
#include "data/json_io.h"
#include "data/owned_games.h"
#include "data/paths.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

using test::StdoutCapture;
using test::TempHome;

// Runs `work` in a child process with its output discarded; returns the child's id. The
// child ends with status 0 when `work` returns true.
pid_t spawn(const std::function<bool()>& work) {
    // fork returns 0 in the child, which runs work there. _exit ends the child without running
    // atexit handlers or flushing the stdio buffers it copied from the parent.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's stdout goes to /dev/null so its log lines do not mix into the test output.
        // Its stderr is left as it is.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::_exit(work() ? 0 : 1);
    }
    // In the parent this is the child's id, or -1 when fork failed.
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1 instead of an exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Kills a child that loops over `save` at a random moment, `trials` times; after each kill
// `check` looks at what is on disk.
void kill_during_saves(int trials, const std::function<void(int round)>& save,
                       const std::function<void()>& check) {
    // A fixed seed gives the same kill delays, 0 to 4000 microseconds, on every run.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> micros(0, 4000);
    for (int trial = 0; trial < trials; ++trial) {
        const pid_t pid = spawn([&] {
            // The child saves forever, so only the SIGKILL below ends it, at whatever point of a
            // save it has reached.
            for (int round = 0;; ++round) save(round);
            return true;
        });
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(micros(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        check();
        // An ASSERT failing inside check only returns from that lambda, so the loop stops here
        // rather than running the remaining trials.
        if (::testing::Test::HasFailure()) return;
    }
}

Json records(const std::string& tag, int count) {
    Json db = Json::object();
    for (int i = 0; i < count; ++i) {
        db[tag + std::to_string(i)] = Json{{"title", tag + " game " + std::to_string(i)}};
    }
    return db;
}

TEST(Processes, TwoProcessesAddingRecordsKeepEveryRecord) {
    TempHome home;
    constexpr int kEach = 40;
    auto adder = [](const std::string& tag) {
        return [tag] {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                // The add comes first in the expression, so after one failed add the later ones
                // still run and the failure is kept.
                ok = add_game_to_db(tag + std::to_string(i), Json{{"title", tag}}) && ok;
            }
            return ok;
        };
    };
    const pid_t a = spawn(adder("a")), b = spawn(adder("b"));
    EXPECT_EQ(exit_status(a), 0) << "a save reported failure";
    EXPECT_EQ(exit_status(b), 0) << "a save reported failure";

    // Keeps the loader's console output out of the test log.
    StdoutCapture quiet;
    const Json db = load_installed_db();
    // The children add ids a0..a39 and b0..b39. 80 records means neither process overwrote the
    // other's saves.
    EXPECT_EQ(db.size(), 2u * kEach) << "one process saved over records it never read";
}

TEST(Processes, TwoProcessesRememberingOrdersKeepEveryOrder) {
    TempHome home;
    constexpr int kEach = 100;
    auto buyer = [](const std::string& tag) {
        return [tag] {
            // An exception becomes a false result, which spawn turns into exit status 1.
            try {
                for (int i = 0; i < kEach; ++i) {
                    remember_order("ann@b.test", tag + std::to_string(i), "ORDER-" + tag);
                }
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
    };
    const pid_t a = spawn(buyer("a")), b = spawn(buyer("b"));
    EXPECT_EQ(exit_status(a), 0) << "remembering an order failed";
    EXPECT_EQ(exit_status(b), 0) << "remembering an order failed";

    const Json owned = read_json_file(owned_games_file());
    // All 200 game ids sit under one account key, so the count drops if either process wrote its
    // file without the other's latest entries.
    EXPECT_EQ(owned["ann@b.test"].size(), 2u * kEach)
        << "one launcher saved over orders it never read: paid games would be sold again";
}

TEST(Processes, KilledDatabaseSaveLeavesTheOldOrTheNewDatabase) {
    TempHome home;
    // The two databases have different names and sizes, so a file mixing parts of both equals
    // neither.
    const Json old_db = records("old", 1500), new_db = records("new", 1200);
    {
        StdoutCapture quiet;
        save_installed_db(old_db);
    }
    // Even rounds save the new database and odd rounds the old one, so a kill can land in the
    // middle of a switch either way.
    kill_during_saves(
        150, [&](int round) { save_installed_db(round % 2 == 0 ? new_db : old_db); },
        [&] {
            Json db;
            // Reading with read_json_file makes a file that does not parse show up here as a
            // throw.
            ASSERT_NO_THROW(db = read_json_file(installed_games_db()))
                << "the database does not parse after a kill";
            EXPECT_TRUE(db == old_db || db == new_db) << "a mix of two saves";
        });
}

TEST(Processes, KilledSignInSaveLeavesOneWholeSignIn) {
    TempHome home;
    const Json ana = Json{{"localId", "ana"}, {"email", "ana@orrenta.test"}};
    const Json bo = Json{{"localId", "bo"}, {"email", "bo@orrenta.test"}};
    {
        StdoutCapture quiet;
        ASSERT_TRUE(save_auth_data("token-ana", ana, true));
    }
    kill_during_saves(
        150,
        [&](int round) {
            // Alternating users means a sign-in built from two different saves would pair a token
            // with the wrong localId.
            if (round % 2 == 0) {
                save_auth_data("token-bo", bo, true);
            } else {
                save_auth_data("token-ana", ana, true);
            }
        },
        [&] {
            StdoutCapture quiet;
            const Json auth = load_auth_data();
            ASSERT_TRUE(auth.is_object()) << "no readable sign-in after a kill";
            // Each token is "token-" plus its user's localId, so the pairing can be checked from
            // the loaded data alone.
            const std::string token = auth["idToken"].get<std::string>();
            EXPECT_EQ(token, "token-" + auth["user"]["localId"].get<std::string>())
                << "a token paired with another user's record";
            // The directory is scanned after load_auth_data. The test expects no .tmp. or
            // .pending- file from a killed save to remain by then.
            for (const auto& e : fs::directory_iterator(launcher_data_dir())) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name.find(".tmp.") == std::string::npos &&
                            name.find(".pending-") == std::string::npos)
                    << "a killed save left " << name << " after the next load";
            }
            // Both sign-in files must stay readable and writable by the owner alone after every
            // kill.
            for (const fs::path& file : {auth_token_file(), user_data_file()}) {
                EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
            }
        });
}

TEST(Processes, UnreadableDatabasesSetAsideWithinOneSecondKeepTheirOwnNames) {
    TempHome home;
    StdoutCapture quiet;
    // Two broken files are set aside in quick succession, within one second. Both copies must
    // survive, so their set-aside names have to differ.
    for (const std::string broken : {"{\"first\": ", "{\"second\": "}) {
        std::ofstream(installed_games_db(), std::ios::binary) << broken;
        // add_game_to_db still succeeds over a broken file. The broken content is kept in a file
        // named installed_games.json.corrupt- with a suffix.
        ASSERT_TRUE(add_game_to_db("g", Json{{"title", "G"}}));
    }
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(launcher_data_dir())) {
        if (e.path().filename().string().rfind("installed_games.json.corrupt-", 0) == 0) {
            kept.push_back(read_file(e.path()));
        }
    }
    // Directory order is unspecified, so the kept contents are sorted before they are compared.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"{\"first\": ", "{\"second\": "}));
}

TEST(Processes, LocksHeldByAnotherProcessAreGivenUpAfterTheBoundWithNothingChanged) {
    TempHome home;
    StdoutCapture out;
    test::save_sign_in("tok");
    ASSERT_TRUE(add_game_to_db("kept", Json{{"title", "Kept"}}));
    const std::string db_before = read_file(installed_games_db());
    const std::string token_before = read_file(auth_token_file());

    // Both .lock files are held for the whole test, so every lock wait below has to run out.
    test::LockHolder sign_in(auth_token_file().string() + ".lock");
    test::LockHolder database(installed_games_db().string() + ".lock");
    const auto started = std::chrono::steady_clock::now();
    try {
        load_auth_data();
        FAIL() << "the sign-in was read while another process held its lock";
    } catch (const LockBusy& e) {
        EXPECT_STREQ(e.what(), "Another Orrenta Games process is using your sign-in");
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    // The wait must last at least kLockWaitBound less 100 ms of slack, and end within 3 seconds
    // past it.
    EXPECT_GE(waited, kLockWaitBound - std::chrono::milliseconds(100));
    EXPECT_LT(waited, kLockWaitBound + std::chrono::seconds(3)) << "the wait was not bounded";
    // Logout needs the same lock, so it throws LockBusy and the token file keeps its bytes.
    EXPECT_THROW(clear_auth_data(), LockBusy);
    EXPECT_EQ(read_file(auth_token_file()), token_before) << "a busy logout removed the sign-in";

    // Adding a game reports false instead of throwing, logs the busy message and leaves the
    // database file unchanged.
    EXPECT_FALSE(add_game_to_db("new", Json{{"title", "New"}}));
    EXPECT_EQ(read_file(installed_games_db()), db_before);
    const std::string log = out.text();
    EXPECT_NE(log.find("[LOG] Waiting for another Orrenta Games process to finish with your "
                       "sign-in...\n"),
              std::string::npos);
    EXPECT_NE(log.find("[LOG] ✗ Failed to add game to DB: Another Orrenta Games process is using "
                       "your list of installed games\n"),
              std::string::npos);
}

TEST(Processes, ALockWaitOnTheUiThreadKeepsTheEventLoopRunning) {
    TempHome home;
    StdoutCapture quiet;
    test::save_sign_in("tok");
    for (const fs::path& lock : {fs::path(auth_token_file().string() + ".lock"),
                                 fs::path(installed_games_db().string() + ".lock")}) {
        test::LockHolder holder(lock);
        // Only the event loop can let go of the lock: a wait that blocks it never ends well.
        QTimer::singleShot(300, [&holder] { holder.release(); });
        // The sign-in lock is exercised through load_auth_data and the database lock through
        // add_game_to_db. Each call must succeed once the 300 ms timer has released its lock.
        if (lock.filename() == "auth_token.json.lock") {
            EXPECT_EQ(member_or(load_auth_data(), "idToken", nullptr), "tok");
        } else {
            EXPECT_TRUE(add_game_to_db("g", Json{{"title", "G"}}));
        }
    }
}

}  // namespace
}  // namespace orrenta
