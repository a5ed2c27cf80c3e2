/*
 * Tests play records. finish_session folds a running claim into the played totals for a game.
 * change_play_records edits the stored records through a callback and writes them back only when
 * the callback returns true. load_play_records reads the file, leaving out members that do not
 * fit. Played entries are brace-built as seconds, last_played, sessions, and running ones as pid,
 * start_ticks, started_at, seen_at, as the checks read them.
 */
#include "data/play_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace orrenta {
namespace {

using test::TempHome;
using test::write_bytes;

TEST(PlayRecords, ASessionIsCountedOnceAndNeverBackwards) {
    PlayRecords records;
    records.played["neb"] = {600, 1000, 1};
    records.running["neb"] = {42, 7, 2000, 2100};
    records.running["back"] = {43, 8, 5000, 5000};

    // The session ran from started_at 2000 to 2300. That adds 300 seconds to the 600 already
    // played, giving 900, and sessions goes from 1 to 2. The claim is then removed, which is why
    // finishing it again returns false and adds nothing.
    ASSERT_TRUE(finish_session(records, "neb", 2300));
    EXPECT_EQ(records.played["neb"].seconds, 900);
    EXPECT_EQ(records.played["neb"].sessions, 2);
    EXPECT_EQ(records.played["neb"].last_played, 2300);
    EXPECT_FALSE(finish_session(records, "neb", 9999)) << "one session was counted twice";
    EXPECT_EQ(records.played["neb"].seconds, 900);

    // The clock was set back while the game ran: nothing is counted, nothing taken away.
    ASSERT_TRUE(finish_session(records, "back", 4000));
    // started_at 5000 is later than the end time 4000. The negative span adds nothing, but the
    // session is still counted.
    EXPECT_EQ(records.played["back"].seconds, 0);
    EXPECT_EQ(records.played["back"].sessions, 1);
}

TEST(PlayRecords, StoredPrivatelyAndBadMembersAreLeftOut) {
    TempHome home;
    change_play_records([](PlayRecords& records) {
        records.played["neb"] = {11520, 1700000000, 3};
        records.running["run"] = {42, 99, 1700000100, 1700000200};
        return true;
    });
    const PlayRecords back = load_play_records();
    EXPECT_EQ(back.played.at("neb").seconds, 11520);
    EXPECT_EQ(back.running.at("run").start_ticks, 99u);
    EXPECT_EQ(back.running.at("run").seen_at, 1700000200);
    struct stat st {};
    ASSERT_EQ(::stat(play_records_file().c_str(), &st), 0);
    // Only the owner may read or write the records file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write_bytes(play_records_file(),
                R"({"played": {"a": {"seconds": -5, "sessions": "2"}, "b": 3},
                    "running": {"x": {"pid": 1}, "y": {"pid": 2, "start_ticks": 3,
                    "started_at": 4}, "z": {"pid": 1e99, "start_ticks": 1, "started_at": 1}}})");
    const PlayRecords hostile = load_play_records();
    // A negative seconds value loads as 0, and b is dropped because it is not an object. In
    // running, x lacks start_ticks and started_at, and z's pid 1e99 does not fit a process id, so
    // only y is kept.
    EXPECT_EQ(hostile.played.at("a").seconds, 0);
    EXPECT_EQ(hostile.played.count("b"), 0u);
    EXPECT_EQ(hostile.running.size(), 1u) << "a claim without its process was taken";
    EXPECT_EQ(hostile.running.at("y").seen_at, 4) << "a claim never seen counts from its start";

    // A file that cannot be read is never replaced by a change.
    write_bytes(play_records_file(), "[1, 2");
    EXPECT_TRUE(load_play_records().played.empty());
    // A change needs a file it can parse first, so it throws instead of writing, and the bytes on
    // disk stay as they were.
    EXPECT_THROW(change_play_records([](PlayRecords&) { return true; }), std::runtime_error);
    EXPECT_EQ(test::read_bytes(play_records_file()), "[1, 2");
}

}  // namespace
}  // namespace orrenta
