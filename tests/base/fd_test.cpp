// The descriptor toolkit that every hostile-proof read and write rests on: whatever stands at
// a name (a file, a link, a folder, a FIFO, a device), and writes cut short by signals.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "support/test_support.h"

namespace orrenta {
namespace {

namespace fs = std::filesystem;

// Does nothing. Installing a handler at all, rather than leaving SIG_IGN or the default, is what
// lets the signal break into a blocking system call.
void on_signal(int) {}

// While alive, `signal` interrupts a blocking call (EINTR or a short count) instead of
// restarting it.
class InterruptingSignal {
  public:
    // Installs on_signal with an empty mask and sa_flags of 0, so SA_RESTART is off: a blocked
    // read or write comes back with EINTR or a short count instead of restarting. The action it
    // replaces is kept in old_.
    explicit InterruptingSignal(int signal) : signal_(signal) {
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(signal_, &action, &old_);
    }
    // Puts back the action that was in place before construction, so the signal behaves as it did
    // once the scope ends.
    ~InterruptingSignal() { sigaction(signal_, &old_, nullptr); }

  private:
    int signal_;
    // Filled by sigaction in the constructor and handed back unchanged by the destructor.
    struct sigaction old_ {};
};

// A call that should return at once ends within seconds even when it blocks: an alarm breaks
// the wait (and the call then fails with EINTR's text instead of hanging the test).
template <class Call>
auto within_seconds(Call call) {
    // Installed before the alarm is set, so SIGALRM interrupts the call instead of ending the
    // process with its default action.
    InterruptingSignal alarm_signal(SIGALRM);
    ::alarm(3);
    // Declared after alarm_signal, so it is destroyed first. The alarm is cancelled on every exit,
    // including a throw, before the default SIGALRM action returns; a late alarm can then neither
    // kill the process nor hit a later test.
    struct Disarm {
        ~Disarm() { ::alarm(0); }
    } disarm;
    return call();
}

// What an operation on one name gave: "ok" or the text of its failure.
template <class Call>
std::string outcome(Call call) {
    // The call's return value is dropped; only whether it threw matters. Any std::exception's text
    // becomes the outcome, so the tables compare messages, not exception types.
    try {
        within_seconds(call);
        return "ok";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// Sorted because directory_iterator gives entries in no set order, and callers compare the result
// with a fixed vector.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failed lstat is
// recorded as a test failure, and the zeroed mode is returned.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// A scratch folder with a target file and a folder beside the name under test.
class Names : public ::testing::Test {
  protected:
    // Also called again by EachHelperAtEveryKindOfName after remove_all(dir()), so each case
    // starts with only target and folder present.
    void SetUp() override {
        test::write_bytes(dir() / "target", "target bytes");
        fs::create_directory(dir() / "folder");
    }
    // Every path the tests touch lies below this folder inside the temporary home. Wiping it
    // resets the scene without touching home itself.
    fs::path dir() const { return home.path() / "names"; }
    std::string at(const std::string& name) const { return (dir() / name).string(); }

    // Puts a thing of `kind` at "name".
    void plant(const std::string& kind) {
        // Each link points at target or folder, so the checks after each helper can tell whether
        // anything was written through the name to them.
        const fs::path name = dir() / "name";
        if (kind == "file") {
            test::write_bytes(name, "old bytes");
        } else if (kind == "link to a file") {
            fs::create_symlink(dir() / "target", name);
        } else if (kind == "link to a folder") {
            fs::create_symlink(dir() / "folder", name);
        } else if (kind == "dangling link") {
            fs::create_symlink(dir() / "nowhere", name);
        } else if (kind == "folder") {
            fs::create_directory(name);
        } else if (kind == "FIFO") {
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        } else if (kind == "hard link") {
            fs::create_hard_link(dir() / "target", name);
        } else {
            // Any kind not listed must be "nothing", so a misspelled kind in a table fails here
            // instead of quietly planting nothing.
            ASSERT_EQ(kind, "nothing");
        }
    }

    test::TempHome home;
};

// Whatever stands at the name: readers open only a regular file, never through a link and
// never blocking; the lock opens only a regular file; the replacement takes the name's place
// without writing through it.
TEST_F(Names, EachHelperAtEveryKindOfName) {
    // Wanted texts are matched as parts of the failure message, and "ok" means nothing was thrown.
    // loop is the text of ELOOP, which a symbolic link gives when it is opened without following
    // links.
    const std::string not_regular = "name is not a regular file";
    const std::string loop = "Too many levels of symbolic links";
    struct Case {
        const char* kind;
        std::string open_refusing;   // open_regular_file(Links::refuse)
        std::string open_following;  // open_regular_file(Links::follow)
        std::string lock;            // lock_file
        std::string replace;         // replace_file
    };
    // Example, the dangling link: the refusing open meets the link itself (ELOOP), the following
    // open finds no target (ENOENT), the lock refuses the link, and replace still succeeds because
    // it takes the name's place.
    const std::vector<Case> cases = {
        {"nothing", "No such file or directory", "No such file or directory", "ok", "ok"},
        {"file", "ok", "ok", "ok", "ok"},
        {"hard link", "ok", "ok", "ok", "ok"},
        {"link to a file", loop, "ok", loop, "ok"},
        {"link to a folder", loop, not_regular, loop, "ok"},
        {"dangling link", loop, "No such file or directory", loop, "ok"},
        {"folder", not_regular, not_regular, "Is a directory", "Is a directory"},
        {"FIFO", not_regular, not_regular, not_regular, "ok"},
    };
    // Each case starts from a fresh scene: the folder is wiped, rebuilt by SetUp, and then given
    // the one kind of name under test.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        fs::remove_all(dir());
        SetUp();
        plant(c.kind);
        const std::string name = at("name");
        // A wanted "ok" needs exactly "ok". Any other want only has to appear inside the message,
        // because messages also carry the path.
        auto matches = [](const std::string& got, const std::string& want) {
            return want == "ok" ? got == "ok" : got.find(want) != std::string::npos;
        };
        std::string got = outcome([&] { return open_regular_file(name, Links::refuse); });
        EXPECT_TRUE(matches(got, c.open_refusing)) << "open, links refused: " << got;
        got = outcome([&] { return open_regular_file(name, Links::follow); });
        EXPECT_TRUE(matches(got, c.open_following)) << "open, links followed: " << got;
        got = outcome([&] { return lock_file(name); });
        EXPECT_TRUE(matches(got, c.lock)) << "lock: " << got;
        // Without this removal, replace_file would meet a file the lock left behind instead of an
        // empty name.
        if (std::string(c.kind) == "nothing") fs::remove(name);  // the lock made it

        // Runs after the three opens, so the planted thing is still in place when it gets
        // replaced.
        got = outcome([&] {
            replace_file(name, "new bytes", NewFileMode::usual);
            return 0;
        });
        EXPECT_TRUE(matches(got, c.replace)) << "replace: " << got;
        // Never written through: the target of a link or a hard link keeps its bytes.
        EXPECT_EQ(test::read_bytes(dir() / "target"), "target bytes");
        // An empty folder shows that replacing through a link to the folder created nothing inside
        // it.
        EXPECT_TRUE(fs::is_empty(dir() / "folder"));
        if (c.replace == "ok") {
            // mode_of uses lstat, so a link left at the name would show as a link here, not as a
            // regular file.
            EXPECT_TRUE(S_ISREG(mode_of(name))) << "the name now holds a file of its own";
            EXPECT_EQ(test::read_bytes(name), "new bytes");
        }
        // A failed replacement leaves no temporary file behind.
        for (const std::string& left : names_in(dir())) {
            // Runs after every case, the successful ones too, so a temporary that lingered after a
            // rename would also show.
            EXPECT_EQ(left.find(".tmp."), std::string::npos) << left;
        }
    }
}

// A character device passes the link check but fails the regular-file check. The message names the
// path exactly as it was given.
TEST_F(Names, ADeviceIsNotARegularFile) {
    EXPECT_EQ(outcome([] { return open_regular_file("/dev/null"); }),
              "/dev/null is not a regular file");
    EXPECT_EQ(outcome([] { return try_lock_file("/dev/null"); }),
              "/dev/null is not a regular file");
}

TEST_F(Names, OpenRelativeToAFolderDescriptor) {
    const UniqueFd folder(::open(dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.valid());
    // With a folder descriptor, the relative name "target" is looked up in that folder, not in the
    // working directory.
    const UniqueFd file = open_regular_file("target", Links::refuse, folder.get());
    // The 12 bytes of target fit well under the limit of 100.
    EXPECT_EQ(read_all(file.get(), 100, "target"), "target bytes");
}

// The umask belongs to the whole process, so the test sets it explicitly and puts 022 back at the
// end for the tests that follow.
TEST_F(Names, ReplacementModes) {
    ::umask(022);
    // The old file is made 0644, so the owner_only case shows that the new mode does not come from
    // the file being replaced.
    test::write_bytes(dir() / "name", "old");
    ::chmod(at("name").c_str(), 0644);
    replace_file(at("name"), "secret", NewFileMode::owner_only);
    EXPECT_EQ(mode_of(dir() / "name") & 0777, 0600u) << "owner-only whatever was there";
    replace_file(at("name"), "plain", NewFileMode::usual);
    // With umask 022: 0666 & ~022 = 0644.
    EXPECT_EQ(mode_of(dir() / "name") & 0777, 0644u) << "0666 less the umask";

    // The umask takes bits away but never makes an owner-only file readable to others.
    ::umask(0);
    // Under umask 0 the owner-only replacement still comes out 0600, so this mode is fixed rather
    // than 0666 less the umask.
    replace_file(at("name"), "secret", NewFileMode::owner_only);
    EXPECT_EQ(mode_of(dir() / "name") & 0777, 0600u);
    ::umask(022);
}

TEST_F(Names, AReplacementIntoAMissingFolderFailsCleanly) {
    EXPECT_NE(outcome([&] {
                  replace_file(at("missing/name"), "x", NewFileMode::usual);
                  return 0;
              }).find("No such file or directory"),
              std::string::npos);
    // Only the two names from SetUp remain. The failed replacement created neither the missing
    // folder nor a temporary file.
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"folder", "target"}));
}

// A file exactly at the limit is returned whole. One byte more throws "<path> is larger than
// <limit> bytes", so a limit of 0 still accepts an empty file.
TEST(ReadAll, HoldsAtMostTheLimit) {
    test::TempHome home;
    const fs::path file = home.path() / "file";
    struct Case {
        size_t size;
        size_t limit;
        bool fits;
    };
    // Around the piece size of one read too, so the limit is checked across pieces.
    const std::vector<Case> cases = {
        {0, 0, true},       {1, 0, false},       {10, 10, true},       {11, 10, false},
        {8192, 8192, true}, {8193, 8192, false}, {20000, 20000, true}, {20000, 19999, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string bytes(c.size, 'b');
        // The letters cycle from a to z, so a piece returned twice or out of order no longer
        // compares equal.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        test::write_bytes(file, bytes);
        const std::string got = outcome([&] {
            // When the read throws, this expectation never runs, so only the cases that fit
            // compare the bytes.
            EXPECT_EQ(read_regular_file(file.string(), c.limit), bytes);
            return 0;
        });
        if (c.fits) {
            EXPECT_EQ(got, "ok");
        } else {
            EXPECT_EQ(got, file.string() + " is larger than " + std::to_string(c.limit) + " bytes");
        }
    }
}

// Writes cut short by a signal (a short count, or EINTR before the first byte) go on where
// they stopped: every byte arrives once and in order.
TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
    // SIGUSR1 must interrupt rather than restart, so the writer meets both short writes and EINTR.
    InterruptingSignal usr1(SIGUSR1);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

    // 4 << 20 is 4194304 bytes, far more than a pipe holds. The writer therefore blocks many
    // times, and each block can be cut short by a signal.
    std::string bytes(4 << 20, '\0');
    // The pattern shifts every 4096 bytes, so bytes repeated or skipped at a piece boundary break
    // the final comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::atomic<bool> written{false};
    std::string failure;
    std::thread writer([&] {
        try {
            write_all(write_end.get(), bytes, "pipe");
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Closing the write end makes the reader's read return 0 and ends its loop. written is set
        // after this, and once it is set the reader stops sending signals.
        write_end.reset();
        written = true;
    });
    const pthread_t writer_thread = writer.native_handle();

    std::string received;
    char piece[3000];
    for (;;) {
        // A signal before every read keeps interrupting the writer for as long as it runs.
        if (!written) pthread_kill(writer_thread, SIGUSR1);
        const ssize_t n = ::read(read_end.get(), piece, sizeof piece);
        // An interrupted read is retried instead of being treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GE(n, 0);
        if (n == 0) break;
        received.append(piece, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(failure, "");
    // Compared with == rather than EXPECT_EQ, so a mismatch prints only the two sizes and not
    // megabytes of bytes.
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size();
}

// A write that stops part way for good reports why, after writing what it could.
TEST(WriteAll, ReportsTheErrorThatStoppedIt) {
    test::TempHome home;
    const fs::path file = home.path() / "file";
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    // Beyond the size limit a write is cut short, then fails with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored just above; otherwise passing the limit would end the process instead of
    // failing the write.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    // With a 5000-byte limit and 12000 bytes to write, the first write stops at 5000 and the next
    // one fails with EFBIG. write_all reports this as "write <label>: <reason>".
    small.rlim_cur = 5000;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::string got = outcome([&] {
        write_all(fd.get(), std::string(12000, 'x'), "file");
        return 0;
    });
    // The limit and the signal action are restored before any expectation, so a failure does not
    // leave them set for later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(got, "write file: File too large");
    EXPECT_EQ(fs::file_size(file), 5000u) << "the bytes that fitted are written";
}

// Walks one descriptor through move construction, move assignment, self-move, reset and release.
// fcntl checks whether the raw descriptor is still open at each step.
TEST(UniqueFdTest, ClosesOnceAndReportsAFailedClose) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd a(pipe_fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), pipe_fds[0]);
    a = std::move(b);
    EXPECT_EQ(a.get(), pipe_fds[0]);
    a = std::move(a);  // self-move keeps the descriptor
    EXPECT_EQ(a.get(), pipe_fds[0]);
    a.reset(pipe_fds[1]);
    // fcntl with F_GETFD fails on a closed descriptor.
    EXPECT_EQ(::fcntl(pipe_fds[0], F_GETFD), -1) << "reset closed the old descriptor";
    const int raw = a.release();
    EXPECT_FALSE(a.valid());
    EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "release leaves it open";
    ::close(raw);

    // raw was closed just above, so close() gets EBADF. It throws with the label and still leaves
    // the object invalid.
    UniqueFd closed(raw);  // already closed: close() reports EBADF
    EXPECT_EQ(outcome([&] {
                  closed.close("pipe");
                  return 0;
              }),
              "close pipe: Bad file descriptor");
    EXPECT_FALSE(closed.valid());
}

// The lock file is created 0600. While it is held, try_lock_file returns an invalid descriptor
// instead of waiting.
TEST(Locks, ASecondHolderWaitsOrIsTurnedAway) {
    test::TempHome home;
    const std::string path = (home.path() / "lock").string();
    UniqueFd held = lock_file(path);
    EXPECT_EQ(mode_of(path) & 0777, 0600u);
    EXPECT_FALSE(try_lock_file(path).valid()) << "held by another open";
    held.reset();
    EXPECT_TRUE(try_lock_file(path).valid()) << "free once the holder closed";
}

TEST(Folders, WalkNeverFollowsALink) {
    test::TempHome home;
    const fs::path root = home.path() / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(home.path() / "elsewhere");
    fs::create_directory_symlink(home.path() / "elsewhere", root / "a" / "link");
    test::write_bytes(root / "a" / "file", "x");
    const UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd.valid());

    // where is the full path at which the walk stopped. through_link tells a link apart from a
    // missing name or a file.
    struct Case {
        std::vector<std::string> names;
        bool create;
        std::string where;  // of the failure; empty: opened
        bool through_link;
    };
    const std::string r = root.string();
    // Example, {"a", "link", "x"} with create: the walk stops at the link itself rather than
    // creating x inside elsewhere, which the check at the end confirms.
    const std::vector<Case> cases = {
        {{}, false, "", false},
        {{"a", "b"}, false, "", false},
        {{"a", "missing"}, false, r + "/a/missing", false},
        {{"a", "new", "deeper"}, true, "", false},
        {{"a", "link"}, false, r + "/a/link", true},
        {{"a", "link", "x"}, true, r + "/a/link", true},
        {{"a", "file"}, false, r + "/a/file", false},
        {{"a", "file", "x"}, true, r + "/a/file", false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& name : c.names) label += "/" + name;
        SCOPED_TRACE(label + (c.create ? " (create)" : ""));
        try {
            const UniqueFd dir = open_folder_below(root_fd.get(), r, c.names, c.create);
            EXPECT_EQ(c.where, "") << "opened";
            EXPECT_TRUE(dir.valid());
        } catch (const FolderWalkError& error) {
            EXPECT_EQ(error.where, c.where);
            EXPECT_EQ(error.through_link, c.through_link);
            // The message must contain where, so a log shows the path that failed.
            EXPECT_NE(std::string(error.what()).find(c.where), std::string::npos) << error.what();
        }
    }
    EXPECT_TRUE(fs::is_directory(root / "a" / "new" / "deeper"));
    EXPECT_TRUE(fs::is_empty(home.path() / "elsewhere")) << "nothing made through the link";
}

TEST(Folders, ReadFolderListsEveryKindAndLeavesTheDescriptorAlone) {
    test::TempHome home;
    const fs::path dir = home.path() / "listing";
    fs::create_directories(dir / "sub");
    test::write_bytes(dir / "file", "x");
    fs::create_symlink(dir / "nowhere", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    // A directory cannot be listed through an O_PATH descriptor directly, yet read_folder must
    // succeed with both kinds the caller may hold.
    for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH | O_DIRECTORY}) {
        SCOPED_TRACE(flags & O_PATH ? "O_PATH" : "O_RDONLY");
        const UniqueFd fd(::open(dir.c_str(), flags | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        // Two rounds with the same result show that read_folder does not use up the caller's
        // directory offset.
        for (int round = 0; round < 2; ++round) {  // the same again: no offset moved
            auto entries = read_folder(fd.get());
            ASSERT_TRUE(entries.has_value());
            std::map<std::string, unsigned char> kinds;
            for (const FolderEntry& entry : *entries) kinds[entry.name] = entry.type;
            const std::map<std::string, unsigned char> want = {
                {"fifo", DT_FIFO}, {"file", DT_REG}, {"link", DT_LNK}, {"sub", DT_DIR}};
            // A file system may leave the kind unknown; the names are always all there.
            ASSERT_EQ(kinds.size(), want.size());
            for (const auto& [name, type] : want) {
                ASSERT_EQ(kinds.count(name), 1u) << name;
                if (kinds[name] != DT_UNKNOWN) {
                    EXPECT_EQ(kinds[name], type) << name;
                }
            }
        }
        EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1) << "the caller's descriptor stays open";
    }
}

TEST(Folders, ReadFolderFailsWithErrno) {
    test::TempHome home;
    test::write_bytes(home.path() / "file", "x");
    const fs::path locked = home.path() / "locked";
    fs::create_directory(locked);
    struct Case {
        const char* label;
        std::function<int()> open;
        int error;
    };
    // 1000 is used as a descriptor number the test never opened.
    const std::vector<Case> cases = {
        {"a file", [&] { return ::open((home.path() / "file").c_str(), O_RDONLY | O_CLOEXEC); },
         ENOTDIR},
        {"a closed descriptor", [] { return 1000; }, EBADF},
        {"a folder without read permission",
         [&] {
             ::chmod(locked.c_str(), 0);
             // O_PATH needs no read permission on the folder, so the descriptor is valid and the
             // failure comes from reading it.
             return ::open(locked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         },
         EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Root is not held back by permission bits, so the EACCES case would not fail for it.
        if (c.error == EACCES && ::geteuid() == 0) continue;  // root reads anything
        const UniqueFd fd(c.open());
        // errno is cleared first, so the check shows that read_folder itself set it.
        errno = 0;
        EXPECT_FALSE(read_folder(fd.get()).has_value());
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    ::chmod(locked.c_str(), 0700);
}

// The text is the action, a colon and a space, then the strerror text of the current errno.
TEST(ErrnoText, NamesTheActionAndTheReason) {
    errno = ENOENT;
    EXPECT_EQ(errno_text("open /x"), "open /x: No such file or directory");
}

}  // namespace
}  // namespace orrenta
