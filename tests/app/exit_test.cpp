// The real orrenta-games binary: exit statuses and the deep link hand-over.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace orrenta {
namespace {

using test::TempHome;
namespace fs = std::filesystem;

// Accepts connections (the kernel completes them) and never answers a byte.
class SilentServer {
  public:
    // SOCK_CLOEXEC keeps the listening socket out of the launcher that QProcess starts, so only
    // the test holds it open.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero, so bind lets the kernel pick a free loopback port; getsockname
        // below reads which one it chose.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 16);
        // len must hold the size of addr on entry; getsockname writes the real length back into
        // it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        // Converted from network byte order; url() builds every address from port_.
        port_ = ntohs(addr.sin_port);
    }
    // Closing the listener also drops any connections still waiting in its backlog, which were
    // never accepted.
    ~SilentServer() { ::close(fd_); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // True once a client has connected (and is now waiting for an answer).
    bool wait_for_client(std::chrono::milliseconds limit) const {
        // A listening socket reports POLLIN while a completed connection waits in its backlog.
        // Nothing calls accept, so once a client connects the socket stays readable.
        pollfd p{fd_, POLLIN, 0};
        // poll returns 1 when that descriptor is ready and 0 when the limit runs out.
        return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Runs build/orrenta-games offscreen with the current HOME and `extra` environment.
class Binary {
  public:
    explicit Binary(const QStringList& args, const QStringList& extra_env = {}) {
        // Starts from the test's own environment, so the HOME set by TempHome passes through, then
        // forces the offscreen platform. The extra_env entries come later and can override either.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const QString& pair : extra_env) {
            // The split is at the first '=' only. "HOME=/a=b" gives key HOME and value "/a=b", and
            // "WAYLAND_DISPLAY=" sets an empty value rather than removing the variable.
            env.insert(pair.section('=', 0, 0), pair.section('=', 1));
        }
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(ORRENTA_GAMES_BIN), args);
        EXPECT_TRUE(process.waitForStarted(10000)) << ORRENTA_GAMES_BIN;
    }
    ~Binary() {
        // Kills a binary that is still running, so a failed assertion never leaves it behind, and
        // waits so it is reaped before QProcess is destroyed.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
    // Waits until standard output holds `text`.
    bool wait_for_output(const QString& text, int limit_ms) {
        QElapsedTimer timer;
        timer.start();
        // Reads in 50 ms steps and appends each chunk to out, so text split across reads is still
        // found. The loop stops early once the process has ended.
        while (!out.contains(text)) {
            if (timer.elapsed() > limit_ms || process.state() == QProcess::NotRunning) break;
            process.waitForReadyRead(50);
            out += QString::fromUtf8(process.readAllStandardOutput());
        }
        // A last read catches output written just before the exit or the time limit.
        out += QString::fromUtf8(process.readAllStandardOutput());
        return out.contains(text);
    }
    // Waits for the end; -1 when it did not end in time.
    int wait_for_exit(int limit_ms) {
        // The results are -1 when the process still runs after limit_ms, -2 for a crash or kill,
        // and otherwise the exit code itself.
        if (!process.waitForFinished(limit_ms)) return -1;
        out += QString::fromUtf8(process.readAllStandardOutput());
        if (process.exitStatus() != QProcess::NormalExit) return -2;
        return process.exitCode();
    }
    QProcess process;
    QString out;
};

using Clock = std::chrono::steady_clock;

TEST(Binary, HomeThatIsAFileEndsWithStatusOne) {
    TempHome home;
    // HOME points at a regular file, so no data folder can be made under it.
    const fs::path file = home.path() / "not-a-folder";
    std::ofstream(file) << "x";
    Binary run(QStringList(), {"HOME=" + QString::fromStdString(file.string())});
    ASSERT_EQ(run.wait_for_exit(20000), 1) << "the launcher did not refuse to start";
    const QString err = QString::fromUtf8(run.process.readAllStandardError());
    // The refusal on standard error must name the offending path.
    EXPECT_TRUE(err.contains(QString::fromStdString(file.string()))) << err.toStdString();
    // out is empty only if nothing at all reached standard output before the refusal.
    EXPECT_EQ(run.out, "") << "something ran before the data folder existed";
}

// Without a display: the answer needs none, and leaves the home as it was.
TEST(Binary, HelpAndVersionAnswerWithoutWindowOrFolder) {
    TempHome home;
    const fs::path fresh = home.path() / "fresh-home";
    // fresh-home starts empty. The check at the end proves that no run wrote anything into it.
    fs::create_directory(fresh);
    // With xcb, a DISPLAY of ":none" and an empty WAYLAND_DISPLAY, no display can be opened, so
    // these answers must come before any window or display connection.
    const QStringList env = {"HOME=" + QString::fromStdString(fresh.string()),
                             "QT_QPA_PLATFORM=xcb", "DISPLAY=:none", "WAYLAND_DISPLAY="};
    struct Case {
        const char* label;
        QStringList args;
        QString expected;
    };
    // The last case places Qt's "-style Fusion" first, so --version must still be found after
    // arguments that Qt takes.
    const Case cases[] = {
        {"--help", {"--help"}, "Usage: orrenta-games"},
        {"-h", {"-h"}, "Usage: orrenta-games"},
        {"--version", {"--version"}, "orrenta-games " ORRENTA_VERSION "\n"},
        {"after a Qt option", {"-style", "Fusion", "--version"}, "orrenta-games " ORRENTA_VERSION},
    };
    for (const Case& c : cases) {
        Binary run(c.args, env);
        EXPECT_EQ(run.wait_for_exit(20000), 0) << c.label << ": did not exit with status 0\n"
                                               << run.process.readAllStandardError().toStdString();
        EXPECT_TRUE(run.out.startsWith(c.expected)) << c.label << ": " << run.out.toStdString();
    }
    EXPECT_TRUE(fs::is_empty(fresh)) << "the data folder was made";
}

TEST(Binary, ClosingWhileARequestHangsExitsAtOnce) {
    TempHome home;
    test::save_sign_in();
    SilentServer silent;
    // Both the catalogue URL and the sign-in URL point at the silent server, so every request the
    // launcher sends connects and then waits forever.
    Binary run(QStringList(),
               {"ORRENTA_API_BASE_URL=" + QString::fromStdString(silent.url("/games")),
                "ORRENTA_FIREBASE_AUTH_URL=" + QString::fromStdString(silent.url(""))});
    ASSERT_TRUE(run.wait_for_output("[LOG] Token valid for", 30000)) << run.out.toStdString();
    // The catalogue request is sent while the window is built; it never gets an answer.
    silent.wait_for_client(std::chrono::seconds(3));
    // A short margin so the request is in flight when the stop arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto start = Clock::now();
    // terminate() sends SIGTERM.
    run.process.terminate();  // ends the launcher as closing the window does
    const int status = run.wait_for_exit(10000);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(status, 0) << "closing the window did not end the process cleanly\n"
                         << run.out.toStdString()
                         << run.process.readAllStandardError().toStdString();
    // The 3 s bound is well below the 10 s wait, so an exit held up by the request fails here
    // rather than by timing out.
    EXPECT_LT(took, 3.0) << "a hanging request delayed the exit";
}

TEST(Binary, StopSignalDuringTheSignInDialogExitsCleanly) {
    TempHome home;  // no saved sign-in: the sign-in dialog runs its own event loop
    SilentServer silent;
    // Only the catalogue URL is silent here.
    Binary run(QStringList(),
               {"ORRENTA_API_BASE_URL=" + QString::fromStdString(silent.url("/games"))});
    ASSERT_TRUE(run.wait_for_output("[LOG] No valid auth token found - showing login", 30000))
        << run.out.toStdString();
    // A pause so that the dialog's loop is running before the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run.process.terminate();
    EXPECT_EQ(run.wait_for_exit(10000), 0) << "the launcher ignored SIGTERM at its sign-in dialog";
}

TEST(Binary, DeepLinkIsTheFirstArgumentQtLeaves) {
    TempHome home;
    test::save_sign_in();
    SilentServer silent;
    const QStringList env = {"ORRENTA_API_BASE_URL=" +
                             QString::fromStdString(silent.url("/games"))};
    {
        // Qt's own option and its value come out first; later arguments are ignored.
        Binary run({"-style", "Fusion", "orrenta:noop/game-1", "orrenta:noop/other"}, env);
        ASSERT_TRUE(
            run.wait_for_output("[LOG] Protocol URL received: orrenta:noop/game-1\n", 30000))
            << run.out.toStdString();
        // "other" must not appear anywhere in out, so the second link was neither handled nor
        // logged.
        EXPECT_FALSE(run.out.contains("other"));
        run.process.terminate();
        EXPECT_EQ(run.wait_for_exit(10000), 0);
    }
    {
        // A single empty argument, in the place a link would take.
        Binary run({""}, env);
        ASSERT_TRUE(run.wait_for_output("[LOG] Token valid for", 30000)) << run.out.toStdString();
        // This returns false after 1500 ms when the text never comes; the still-running process is
        // then ended by terminate.
        EXPECT_FALSE(run.wait_for_output("Protocol URL received", 1500))
            << "an empty argument was handled as a link";
        run.process.terminate();
        EXPECT_EQ(run.wait_for_exit(10000), 0);
    }
}

}  // namespace
}  // namespace orrenta
