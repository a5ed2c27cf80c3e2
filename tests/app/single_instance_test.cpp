// The running window's side of the hand-over: what it reads from the socket, what it does
// with hostile peers, and when it handles a handed-over link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QTabWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/single_instance.h"
#include "data/paths.h"
#include "support/test_support.h"
#include "support/ui_support.h"

namespace orrenta {
namespace {

using test::StdoutCapture;
using test::TempHome;
using test::wait_until;
using State = HandOverReading::State;
namespace fs = std::filesystem;

TEST(HandOverReading, Table) {
    const QByteArray link = "orrenta://store/install/ID";
    // One more than kMaxHandOverLink, written as decimal text for a header.
    const QByteArray too_long = QByteArray::number(kMaxHandOverLink + 1);
    struct Row {
        const char* what;
        QByteArray received;
        State state;
        QString link;
    };
    // A message is the header "orrenta-link <n>\n" followed by exactly n bytes. "orrenta-link
    // 5\nabc" has 3 of 5 bytes, so it is Incomplete. "orrenta-link 1\nab" has one byte too many,
    // so it is NotAHandOver. A length just over kMaxHandOverLink is TooLong from the header alone,
    // before any link byte arrives. A header with no newline inside a bound shorter than 40 bytes
    // is NotAHandOver rather than Incomplete. Link bytes that are invalid UTF-8 or hold control
    // characters give NotALink.
    const std::vector<Row> rows = {
        {"a whole message", hand_over_message(link), State::Link, link},
        {"no link", "orrenta-link 0\n", State::Link, ""},
        {"non-ASCII link", hand_over_message("orrenta:install/é"), State::Link,
         "orrenta:install/é"},
        {"nothing yet", "", State::Incomplete, ""},
        {"part of the header", "orrenta-li", State::Incomplete, ""},
        {"part of the link", "orrenta-link 5\nabc", State::Incomplete, ""},
        {"the longest link", "orrenta-link " + QByteArray::number(kMaxHandOverLink) + "\n",
         State::Incomplete, ""},
        {"a longer link is refused on its header", "orrenta-link " + too_long + "\n",
         State::TooLong, ""},
        {"a huge length", "orrenta-link 99999999999999999999\n", State::NotAHandOver, ""},
        {"bytes after the link", "orrenta-link 1\nab", State::NotAHandOver, ""},
        {"another protocol", "GET / HTTP/1.1\r\n", State::NotAHandOver, ""},
        {"no digits", "orrenta-link \n", State::NotAHandOver, ""},
        {"sign before the digits", "orrenta-link +1\na", State::NotAHandOver, ""},
        {"no newline within the header bound", QByteArray(40, 'o'), State::NotAHandOver, ""},
        {"header prefix followed by junk", "orrenta-link 12345678901234567890", State::NotAHandOver,
         ""},
        {"newline in the link", "orrenta-link 3\na\nb", State::NotALink, ""},
        {"NUL in the link", QByteArray("orrenta-link 3\na\0b", 18), State::NotALink, ""},
        {"C1 control in the link", hand_over_message(QStringLiteral("a\u0085b")), State::NotALink,
         ""},
        {"invalid UTF-8", "orrenta-link 2\n\xc3\x28", State::NotALink, ""},
    };
    for (const Row& row : rows) {
        // Each row is read from scratch, as the whole of what has been received so far.
        const HandOverReading reading = read_hand_over(row.received);
        EXPECT_EQ(reading.state, row.state) << row.what;
        EXPECT_EQ(reading.link, row.link) << row.what;
    }
}

// Sets XDG_RUNTIME_DIR (nullptr: unsets it) for the object's lifetime.
class ScopedRuntimeDir {
  public:
    explicit ScopedRuntimeDir(const char* value) {
        // getenv's pointer may not survive the setenv below, so the old value is copied into a
        // std::string first.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
        set(value);
    }
    // Restores the value saved at construction, or unsets the variable if it was unset then.
    ~ScopedRuntimeDir() { set(old_ ? old_->c_str() : nullptr); }
    void set(const char* value) {
        if (value != nullptr) {
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

  private:
    std::optional<std::string> old_;
};

TEST(SocketName, BelongsToTheDataFolder) {
    TempHome home;
    const std::string dir = home.path().string();
    ScopedRuntimeDir runtime(dir.c_str());
    // With XDG_RUNTIME_DIR set, the name is a path inside it that depends on the data folder. Two
    // different folders must give different names, and "./" in a spelling must not change the
    // result.
    const QString a = instance_socket_name("/home/a/.local/share/OrrentaGamesLauncher");
    EXPECT_TRUE(a.startsWith(QString::fromStdString(dir + "/orrenta-games-"))) << a.toStdString();
    EXPECT_NE(a, instance_socket_name("/home/b/.local/share/OrrentaGamesLauncher"));
    EXPECT_EQ(a, instance_socket_name("/home/a/.local/share/./OrrentaGamesLauncher"))
        << "spellings of one folder differ";
    // Qt's own folder instead: too long for a socket address, missing, or unset.
    const fs::path deep = home.path() / std::string(100, 'r');
    // A 100-character folder makes the socket path longer than a Unix socket address holds.
    fs::create_directories(deep);
    for (const char* value :
         std::vector<const char*>{deep.c_str(), "/nonexistent-runtime-dir", "relative", nullptr}) {
        runtime.set(value);
        // A name without '/' is a bare name, which Qt places in its own socket folder.
        EXPECT_FALSE(instance_socket_name("/home/a").contains('/')) << (value ? value : "unset");
    }
}

// A listening instance on a temporary data folder; every hand-over is recorded.
class Listening : public ::testing::Test {
  protected:
    void SetUp() override {
        // Started with no link, this must be the first instance. The log line afterwards confirms
        // the server is up.
        ASSERT_EQ(instance.start(QString()), SingleInstance::Start::First) << log.text();
        instance.listen([this](const QString& link) { taken.push_back(link); });
        ASSERT_NE(log.text().find("[LOG] Listening for second starts on "), std::string::npos)
            << log.text();
    }

    // Sends `bytes`, confirms an "ok" answer with `confirmation` (nothing: hangs up at once)
    // and collects the answer until the peer closes or `limit` passes.
    QByteArray exchange(const QByteArray& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(4),
                        const QByteArray& confirmation = "go\n") {
        QLocalSocket client;
        // The name comes from launcher_data_dir(), which lies inside this fixture's temporary
        // home.
        client.connectToServer(instance_socket_name(launcher_data_dir()));
        EXPECT_TRUE(wait_until([&] { return client.state() == QLocalSocket::ConnectedState; }));
        client.write(bytes);
        QByteArray answer;
        bool confirmed = false;
        wait_until(
            [&] {
                answer += client.readAll();
                // The confirmation is sent only once, and only when the whole answer so far is
                // exactly "ok\n". An empty confirmation aborts instead, acting as a start that
                // gave up right after the answer.
                if (answer == "ok\n" && !confirmed) {
                    confirmed = true;
                    if (confirmation.isEmpty()) {
                        client.abort();
                        return true;
                    }
                    client.write(confirmation);
                }
                // Done when the server closes its side. Otherwise the wait ends at limit.
                return client.state() == QLocalSocket::UnconnectedState;
            },
            limit);
        // Adds anything that arrived after the last poll.
        return answer + client.readAll();
    }

    TempHome home;
    // Reads home.path(), which works because members are built in declaration order and home comes
    // first.
    ScopedRuntimeDir runtime{home.path().c_str()};
    StdoutCapture log;
    SingleInstance instance;
    std::vector<QString> taken;
};

TEST_F(Listening, TakesALinkAndAnswers) {
    // The answer can arrive before the link is delivered, so taken is awaited separately.
    EXPECT_EQ(exchange(hand_over_message("orrenta://store/play/ID")), "ok\n");
    ASSERT_TRUE(wait_until([&] { return taken.size() == 1; }));
    EXPECT_EQ(taken[0], "orrenta://store/play/ID");
    EXPECT_EQ(exchange(hand_over_message(QString())), "ok\n");
    ASSERT_TRUE(wait_until([&] { return taken.size() == 2; }));
    EXPECT_EQ(taken[1], "") << "a start without a link only raises the window";
}

TEST_F(Listening, BadLinksAreLoggedAndOnlyRaiseTheWindow) {
    struct Row {
        const char* what;
        QByteArray message;
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"too long",
         hand_over_message(QStringLiteral("orrenta://store/install/") +
                           QString(kMaxHandOverLink, 'x')),
         "[LOG] Ignored the link of a second start: longer than 4096 bytes"},
        {"control character", hand_over_message(QStringLiteral("orrenta://store/install/a\tb")),
         "[LOG] Ignored the link of a second start: not a well-formed link"},
    };
    for (const Row& row : rows) {
        taken.clear();
        EXPECT_EQ(exchange(row.message), "ok\n") << row.what;
        ASSERT_TRUE(wait_until([&] { return taken.size() == 1; })) << row.what;
        EXPECT_EQ(taken[0], "") << row.what;
        EXPECT_NE(log.text().find(row.logged), std::string::npos) << row.what << "\n" << log.text();
    }
}

TEST_F(Listening, HostilePeersAreDroppedUnanswered) {
    // A request in another protocol gets no bytes back at all.
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    EXPECT_NE(log.text().find("[LOG] Ignored a message on the launcher socket: not a hand-over"),
              std::string::npos)
        << log.text();

    // Connects and sends nothing: dropped after the bound, not kept open.
    const auto started = std::chrono::steady_clock::now();
    // Sends nothing. The 6 s limit is longer than the server's bound, so it is the server dropping
    // the connection that ends the wait, at least kHandOverBoundMs − 100 ms later.
    EXPECT_EQ(exchange("", std::chrono::seconds(6)), "");
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(kHandOverBoundMs - 100));
    EXPECT_NE(log.text().find("[LOG] Dropped a connection on the launcher socket: no hand-over "
                              "within 2 s"),
              std::string::npos)
        << log.text();
    EXPECT_TRUE(taken.empty()) << "a hostile peer raised the window";

    // Still serving afterwards.
    EXPECT_EQ(exchange(hand_over_message(QString())), "ok\n");
}

// A second start that gave up before the answer reached it handles its link itself: the
// running window must not act on it too.
TEST_F(Listening, AnAnswerThatIsNotConfirmedIsNeverActedOn) {
    struct Row {
        const char* what;
        QByteArray confirmation;
    };
    // Two ways of never confirming: hanging up right after "ok\n", or sending "g", which is not
    // the full "go\n".
    const std::vector<Row> rows = {
        {"hangs up after the answer", ""},
        {"never confirms", "g"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(exchange(hand_over_message("orrenta://store/play/ID"), std::chrono::seconds(4),
                           row.confirmation),
                  "ok\n")
            << row.what;
        // The always-false predicate just waits 300 ms with events running, which leaves the
        // server time to act on the link if it were going to.
        wait_until([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_TRUE(taken.empty()) << row.what << ": acted for a start that gave up";
    }
    EXPECT_NE(log.text().find("[LOG] A second start gave up before its hand-over was confirmed; "
                              "ignored"),
              std::string::npos)
        << log.text();
    // A confirmed exchange afterwards must still be delivered.
    EXPECT_EQ(exchange(hand_over_message("orrenta://store/play/ID")), "ok\n");
    ASSERT_TRUE(wait_until([&] { return taken.size() == 1; })) << "no longer serving";
}

TEST_F(Listening, ClosingRemovesTheSocket) {
    const QString path = instance_socket_name(launcher_data_dir());
    // With XDG_RUNTIME_DIR set, the socket is a file whose existence can be checked.
    ASSERT_TRUE(QFileInfo::exists(path));
    instance.close();
    EXPECT_FALSE(QFileInfo::exists(path));
}

// A start that found another one still opening (at its sign-in) does not listen while that
// one may still do so, and takes the name once it has gone.
TEST(StartLock, SeparateStartListensOnceTheOtherHasGone) {
    TempHome home;
    ScopedRuntimeDir runtime(home.path().c_str());
    StdoutCapture log;
    // An exclusive flock on instance.lock in the data folder, held the way another start still
    // opening would hold it.
    const int other =
        ::open((launcher_data_dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    SingleInstance instance;
    const auto started = std::chrono::steady_clock::now();
    // Start waits at least kStartingLauncherWaitMs for the lock holder and then reports Separate.
    EXPECT_EQ(instance.start("orrenta:install/x"), SingleInstance::Start::Separate);
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(kStartingLauncherWaitMs));
    // While the lock is held, listen only logs that it is not listening.
    instance.listen([](const QString&) {});
    EXPECT_NE(log.text().find("[LOG] Not listening for second starts: another start of this "
                              "launcher is still opening"),
              std::string::npos)
        << log.text();

    ::close(other);
    instance.listen([](const QString&) {});
    EXPECT_NE(log.text().find("[LOG] Listening for second starts on "), std::string::npos)
        << log.text();
}

// Whatever else stands at the socket's path is left alone and never connected through: the
// start takes the next name, and says truthfully why.
TEST(SocketPath, ALinkAFolderOrAFileAtThePathIsSteppedAround) {
    TempHome home;
    ScopedRuntimeDir runtime(home.path().c_str());
    const std::string usual = instance_socket_name(launcher_data_dir()).toStdString();
    // Another program's socket of this user, the target of a planted link.
    QLocalServer other;
    ASSERT_TRUE(other.listen(QString::fromStdString((home.path() / "other.sock").string())));
    struct Row {
        const char* what;
        std::function<void()> plant;
        const char* kind;
    };
    const std::vector<Row> rows = {
        {"link", [&] { fs::create_symlink(home.path() / "other.sock", usual); }, "a symbolic link"},
        {"folder", [&] { fs::create_directory(usual); }, "a folder"},
        {"file", [&] { test::write_bytes(usual, "x"); }, "a file"},
    };
    for (const Row& row : rows) {
        // Something other than this launcher's socket is placed at the usual path. Start must then
        // listen on the usual name with "-2" appended and log the kind of object it found.
        row.plant();
        StdoutCapture log;
        {
            SingleInstance first;
            ASSERT_EQ(first.start("orrenta:library/x"), SingleInstance::Start::First) << row.what;
            first.listen([](const QString&) {});
            EXPECT_NE(log.text().find("[LOG] Listening for second starts on " + usual + "-2\n"),
                      std::string::npos)
                << row.what << "\n"
                << log.text();
            EXPECT_NE(log.text().find("[LOG] " + usual + " is not this launcher's socket (" +
                                      row.kind + ") - left alone"),
                      std::string::npos)
                << log.text();
            EXPECT_EQ(log.text().find("Removed"), std::string::npos) << log.text();
            first.close();
        }
        // symlink_status does not follow links, so a planted link counts as still present even if
        // its target changed.
        EXPECT_TRUE(fs::exists(fs::symlink_status(usual))) << row.what << " was removed";
        // No connection may reach the other server within 50 ms.
        EXPECT_FALSE(other.waitForNewConnection(50)) << row.what << ": connected through the link";
        // Clears the planted object so the next row starts from an empty path. This only works for
        // the folder because it is empty.
        fs::remove(usual);
    }
}

// A handed-over link waits while a box is open and runs once it has been answered.
TEST(HandOverWindow, LinkWaitsForTheOpenBox) {
    TempHome home;
    test::LoopbackServer store;
    store.server.Get("/games", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[]", "application/json");
    });
    store.start();
    test::ScopedSettings api(store.url("/games"));
    // Saved with its defaults, so the window opens signed in.
    test::save_sign_in();
    Launcher window;
    window.show();
    QWidget* library = inside(window).library_tab();

    bool tab_while_open_was_store = false;
    test::ModalDriver driver({[&](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        if (box == nullptr) return false;
        // A link arrives while the error box waits for an answer. It asks for the library tab,
        // which lets the tab show whether it ran.
        window.take_hand_over("orrenta://store/library/none");
        // Timers keep running inside the box's own event loop.
        test::wait_until([] { return false; }, std::chrono::milliseconds(300));
        tab_while_open_was_store = inside(window).tabs()->currentWidget() != library;
        // Clicked after the handler returns, so the box closes from its own event loop.
        test::ModalDriver::click_later(box->button(QMessageBox::Ok));
        return true;
    }});
    inside(window)._show_error("Busy", "A box the user has not answered yet.");
    EXPECT_TRUE(driver.finished());
    EXPECT_TRUE(tab_while_open_was_store) << "the link ran while the box was open";
    // Once the box has closed, the held-back link runs and switches the window to the library tab.
    EXPECT_TRUE(wait_until([&] { return inside(window).tabs()->currentWidget() == library; }))
        << "the link was not handled after the box closed";
}

}  // namespace
}  // namespace orrenta
