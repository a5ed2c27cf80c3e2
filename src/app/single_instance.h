// One launcher per data folder. The running window listens on a local socket named after its
// data folder; a second start hands its deep link over there and ends instead of opening a
// window of its own.
//
// Wire format (one exchange per connection): the second start sends "orrenta-link N\n"
// followed by the N bytes of its link in UTF-8 (N = 0: no link); the running window answers
// "ok\n" once it has read the message; the second start confirms with "go\n" when that
// answer came within its bound, and only then does the running window act and close the
// connection. A second start that gave up sends nothing more and handles its link itself, so
// a link is acted on at most once.
#pragma once

#include <QByteArray>
#include <QString>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;
class QObject;

namespace orrenta {

// Connect and acknowledgement together; also how long the running window waits for a
// connected second start to send its message.
inline constexpr int kHandOverBoundMs = 2000;
// How long a start waits for another start of the same data folder that is still opening its
// window (or sits at its sign-in) before it goes on as a separate launcher.
inline constexpr int kStartingLauncherWaitMs = 5000;
// Longest link that the running window takes over, in bytes.
inline constexpr int kMaxHandOverLink = 4096;
// Second starts served at the same time; further connections are closed at once.
inline constexpr int kMaxHandOverConnections = 8;

// The socket of the data folder `data_dir`: "orrenta-games-" and a hash of the folder's
// canonical path, in XDG_RUNTIME_DIR when that is set and the path fits a socket address,
// otherwise a bare name that Qt places in its temporary folder. Where anything but a socket
// of this user stands at that path (a link, a folder, a file), starts leave it alone and use
// the same name with "-2", "-3" or "-4" appended instead, and say so in the log.
QString instance_socket_name(const std::filesystem::path& data_dir);

QByteArray hand_over_message(const QString& link);

// What the running window makes of the bytes that a second start has sent so far.
struct HandOverReading {
    enum class State {
        Incomplete,    // wait for more
        Link,          // complete; `link` holds it (empty: the start had none)
        TooLong,       // announces a link over kMaxHandOverLink bytes: ignored
        NotALink,      // invalid UTF-8 or control characters: ignored
        NotAHandOver,  // not this wire format at all
    };
    State state = State::Incomplete;
    QString link;
};
HandOverReading read_hand_over(const QByteArray& received);

// Start of one process, in main. UI thread only.
class SingleInstance {
  public:
    enum class Start {
        HandedOver,  // a running launcher took the link: end with status 0, show nothing
        First,       // this start becomes the running launcher: listen() once the window shows
        Separate,    // a launcher beside a running or still starting one; the log said why
    };

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Before the sign-in gate and before any window: hands `link` (empty: none) to the
    // running launcher of this data folder, or clears the way for this start to become it.
    // Takes at most kStartingLauncherWaitMs + kHandOverBoundMs.
    Start start(const QString& link);

    // Once the window is shown: a First start listens for second starts, and so does a
    // Separate one that only found another start still opening, when that one has gone since.
    // Each second start that sends a message calls `on_hand_over` with its link (empty: none,
    // or an ignored one) from the event loop.
    void listen(std::function<void(const QString&)> on_hand_over);

    // Stops listening and removes the socket (at exit).
    void close();

  private:
    static std::filesystem::path _lock_path();
    bool _claim_late();  // a start that found the lock held: may it listen after all?
    void _release_lock();
    void _serve(QLocalSocket* socket);

    Start started_ = Start::Separate;
    bool retry_at_listen_ = false;  // separate only because another start held the lock
    QString name_;
    int lock_fd_ = -1;  // held from start() until listening, so two starts never both listen
    std::unique_ptr<QLocalServer> server_;
    std::function<void(const QString&)> on_hand_over_;
    int serving_ = 0;  // connections not yet answered
};

// The window's side: handed-over links wait while a box is open (its own event loop would
// run them inside it) and are handled one after another. UI thread only.
class HandOverInbox {
  public:
    // `handle` runs for each link; `context` (the window) bounds the retry timer and
    // outlives the inbox.
    HandOverInbox(QObject* context, std::function<void(const QString&)> handle);
    void take(const QString& link);

  private:
    void _handle();

    QObject* context_;
    std::function<void(const QString&)> handle_;
    std::deque<QString> links_;  // waiting until no box is open
    bool handling_ = false;
    bool retry_ = false;  // a retry is scheduled
};

}  // namespace orrenta
