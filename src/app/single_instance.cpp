// Launcher members at the end (the window's side of a hand-over); above them, one launcher
// per data folder.
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/launcher.h"
#include "base/fd.h"
#include "base/log.h"
#include "data/paths.h"

namespace orrenta {

namespace {

namespace fs = std::filesystem;

const QByteArray kHeader = QByteArrayLiteral("orrenta-link ");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");
// The sender's confirmation that the answer reached it within its bound.
const QByteArray kConfirm = QByteArrayLiteral("go\n");
// "orrenta-link " and up to ten digits and the newline; anything longer is not a header.
constexpr int kMaxHeader = 32;

// Where Qt puts a socket of this name, for the log and for telling a stale one.
QString socket_path(const QString& name) {
    return name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
}

// What stands at a socket path: nothing, a socket of this user, or something to leave alone
// (`kind` says what).
enum class AtPath { Nothing, OurSocket, Other };

AtPath what_is_at(const QString& path, QString* kind) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT) return AtPath::Nothing;
        *kind = QStringLiteral("unreadable: ") + QString::fromLocal8Bit(std::strerror(errno));
        return AtPath::Other;
    }
    if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) return AtPath::OurSocket;
    if (S_ISLNK(st.st_mode)) {
        *kind = QStringLiteral("a symbolic link");
    } else if (S_ISDIR(st.st_mode)) {
        *kind = QStringLiteral("a folder");
    } else if (S_ISSOCK(st.st_mode)) {
        *kind = QStringLiteral("a socket of another user");
    } else if (S_ISREG(st.st_mode)) {
        *kind = QStringLiteral("a file");
    } else {
        *kind = QStringLiteral("neither a socket nor a file");
    }
    return AtPath::Other;
}

// Numbered names tried after the usual one when something else stands at its path.
constexpr int kSocketNames = 4;

// The first of `name` and its numbered fallbacks ("-2", "-3", ...) whose path holds nothing
// or a socket of this user; each start of the data folder walks the same list, so they meet
// at the same name. Every name passed over is logged with what is in its way and left alone.
// Empty when none can be used.
QString usable_socket_name(const QString& name) {
    for (int n = 1; n <= kSocketNames; ++n) {
        const QString candidate = n == 1 ? name : name + QStringLiteral("-%1").arg(n);
        const QString path = socket_path(candidate);
        if (static_cast<size_t>(QFile::encodeName(path).size()) >= sizeof(sockaddr_un::sun_path)) {
            break;
        }
        QString kind;
        if (what_is_at(path, &kind) != AtPath::Other) return candidate;
        log(path + " is not this launcher's socket (" + kind +
            ") - left alone; remove it to use that name again");
    }
    return QString();
}

// Connects `socket` to the socket at `path` without following a symbolic link: the path is
// opened as it stands (O_PATH | O_NOFOLLOW), checked to be a socket of this user, and reached
// through /proc/self/fd, so nothing swapped in after the check is connected to. False with
// `why` when something else stands there; true otherwise (the connect then reports).
// `held` keeps the opened path until the connection is made.
bool connect_without_links(QLocalSocket& socket, const QString& path, UniqueFd& held,
                           QString* why) {
    held.reset(::open(QFile::encodeName(path).constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) {
        socket.connectToServer(path);  // nothing there: the connect says so
        return true;
    }
    struct stat st {};
    if (::fstat(held.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        *why = QStringLiteral("not a socket of this user");
        return false;
    }
    const QString through = QStringLiteral("/proc/self/fd/%1").arg(held.get());
    struct stat via {};
    const bool proc = ::stat(QFile::encodeName(through).constData(), &via) == 0 &&
                      via.st_ino == st.st_ino && via.st_dev == st.st_dev;
    socket.connectToServer(proc ? through : path);
    return true;
}

// The other end runs as this user (a socket in a shared temporary folder could belong to
// anybody).
bool peer_is_this_user(qintptr descriptor) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &length) ==
               0 &&
           cred.uid == ::geteuid();
}

// Ends a connection that gets no answer.
void drop(QLocalSocket* socket) {
    socket->abort();
    socket->deleteLater();
}

// What a second start learnt from the socket.
enum class Offer {
    Taken,      // acknowledged
    NoSocket,   // nothing at the name
    Stale,      // a socket that nobody answers: its launcher crashed
    Silent,     // connected, but no acknowledgement within the bound
    Closed,     // connected, but the other end hung up without an answer
    OtherUser,  // the listener runs as another user
    Unusable,   // anything else; `why` says what
};

Offer offer_link(const QString& name, const QString& link, QString* why) {
    QElapsedTimer clock;
    clock.start();
    const auto left = [&clock] {
        return std::max(0, kHandOverBoundMs - static_cast<int>(clock.elapsed()));
    };
    QLocalSocket socket;
    UniqueFd held;
    if (!connect_without_links(socket, socket_path(name), held, why)) return Offer::Unusable;
    if (socket.state() != QLocalSocket::ConnectedState && !socket.waitForConnected(left())) {
        switch (socket.error()) {
            case QLocalSocket::ServerNotFoundError:
                return Offer::NoSocket;
            case QLocalSocket::ConnectionRefusedError:
                return Offer::Stale;
            case QLocalSocket::SocketTimeoutError:
                return Offer::Silent;
            default:
                *why = socket.errorString();
                return Offer::Unusable;
        }
    }
    if (!peer_is_this_user(socket.socketDescriptor())) return Offer::OtherUser;

    socket.write(hand_over_message(link));
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() < kAnswer.size()) {
        if (left() == 0) return Offer::Silent;
        if (socket.bytesToWrite() > 0) socket.waitForBytesWritten(left());
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(left())) {
            answer += socket.readAll();
            if (socket.state() != QLocalSocket::ConnectedState && !answer.contains('\n')) {
                return Offer::Closed;
            }
            continue;
        }
        answer += socket.read(kAnswer.size() - answer.size());
    }
    if (answer != kAnswer) {
        *why = QStringLiteral("an unexpected answer");
        return Offer::Unusable;
    }
    // The answer came in time: from here on the running launcher acts, once it reads this.
    // Nobody does when this write fails (it is gone), so this start goes on itself.
    socket.write(kConfirm);
    if (!socket.waitForBytesWritten(kHandOverBoundMs) && socket.bytesToWrite() > 0) {
        return Offer::Closed;
    }
    socket.disconnectFromServer();
    return Offer::Taken;
}

// Takes the start lock of the data folder: -1 and `busy` set when another start still held it
// after `wait_ms`; -1 with `busy` unset when the file cannot be used.
int take_start_lock(const fs::path& file, int wait_ms, bool* busy) {
    *busy = false;
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        log(errno_text("Start lock " + file.string() + " unusable"));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log("Start lock " + QString::fromStdString(file.string()) + " is not a plain file");
        ::close(fd);
        return -1;
    }
    QElapsedTimer clock;
    clock.start();
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            log(errno_text("Start lock " + file.string() + " unusable"));
            ::close(fd);
            return -1;
        }
        if (clock.elapsed() >= wait_ms) {
            ::close(fd);
            *busy = true;
            return -1;
        }
        QThread::msleep(20);
    }
    return fd;
}

}  // namespace

QString instance_socket_name(const fs::path& data_dir) {
    std::error_code ec;
    fs::path canonical = fs::canonical(data_dir, ec);
    if (ec) canonical = fs::absolute(data_dir, ec).lexically_normal();
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(canonical.string()),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(32);
    const QString name = QStringLiteral("orrenta-games-") + QString::fromLatin1(hash);

    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/' || !fs::is_directory(runtime, ec)) return name;
    const QString path = QString::fromLocal8Bit(runtime) + QLatin1Char('/') + name;
    // sun_path holds the path and its terminating NUL.
    if (static_cast<size_t>(path.toLocal8Bit().size()) >= sizeof(sockaddr_un::sun_path)) {
        return name;
    }
    return path;
}

QByteArray hand_over_message(const QString& link) {
    const QByteArray bytes = link.toUtf8();
    return kHeader + QByteArray::number(bytes.size()) + '\n' + bytes;
}

HandOverReading read_hand_over(const QByteArray& received) {
    using State = HandOverReading::State;
    HandOverReading reading;
    const int newline = received.indexOf('\n');
    if (newline < 0 || newline >= kMaxHeader) {
        reading.state =
            received.size() >= kMaxHeader || !kHeader.startsWith(received.left(kHeader.size()))
                ? State::NotAHandOver
                : State::Incomplete;
        return reading;
    }
    const QByteArray header = received.left(newline);
    const QByteArray digits = header.mid(kHeader.size());
    const bool digits_only =
        !digits.isEmpty() && digits.size() <= 10 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!header.startsWith(kHeader) || !digits_only) {
        reading.state = State::NotAHandOver;
        return reading;
    }
    const qulonglong size = digits.toULongLong();
    if (size > static_cast<qulonglong>(kMaxHandOverLink)) {
        reading.state = State::TooLong;
        return reading;
    }
    const QByteArray body = received.mid(newline + 1);
    if (static_cast<qulonglong>(body.size()) < size) return reading;  // Incomplete
    if (static_cast<qulonglong>(body.size()) > size) {
        reading.state = State::NotAHandOver;
        return reading;
    }
    const QString link = QString::fromUtf8(body);
    const bool control = std::any_of(link.begin(), link.end(),
                                     [](QChar c) { return c.category() == QChar::Other_Control; });
    if (link.toUtf8() != body || control) {
        reading.state = State::NotALink;
        return reading;
    }
    reading.state = State::Link;
    reading.link = link;
    return reading;
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance() {
    close();
    _release_lock();
}

SingleInstance::Start SingleInstance::start(const QString& link) {
    name_ = usable_socket_name(instance_socket_name(launcher_data_dir()));
    if (name_.isEmpty()) {
        log("No launcher socket name can be used - starting a separate launcher");
        started_ = Start::Separate;
        return started_;
    }
    const QString path = socket_path(name_);

    // Held while deciding and, for the first start, until it listens: a start that finds no
    // socket has the name to itself until its window is up.
    bool busy = false;
    lock_fd_ = take_start_lock(_lock_path(), kStartingLauncherWaitMs, &busy);
    if (busy) {
        log(QStringLiteral("Another start of this launcher has not opened its window within %1 s "
                           "- starting a separate launcher")
                .arg(kStartingLauncherWaitMs / 1000));
        started_ = Start::Separate;
        retry_at_listen_ = true;
        return started_;
    }

    QString why;
    switch (offer_link(name_, link, &why)) {
        case Offer::Taken:
            log(link.isEmpty() ? QStringLiteral("Handed over to the running launcher")
                               : QStringLiteral("Handed over to the running launcher: ") + link);
            _release_lock();
            started_ = Start::HandedOver;
            return started_;
        case Offer::NoSocket:
            started_ = Start::First;
            return started_;
        case Offer::Stale:
            // Only a socket of this user gets here (the name was checked), never a link.
            if (QLocalServer::removeServer(name_)) {
                log("Removed a stale launcher socket that nobody answered: " + path);
            } else {
                log("Could not remove the stale launcher socket " + path + ": " +
                    QString::fromStdString(error_text(errno)));
            }
            started_ = Start::First;
            return started_;
        case Offer::Silent:
            log(QStringLiteral("The running launcher did not answer within %1 s - starting a "
                               "separate launcher")
                    .arg(kHandOverBoundMs / 1000));
            break;
        case Offer::Closed:
            // A launcher that is ending, or one serving too many connections: either way not
            // a socket to take over.
            log("The running launcher closed the connection without an answer - starting a "
                "separate launcher");
            break;
        case Offer::OtherUser:
            log("The launcher socket " + path +
                " belongs to another user - starting a separate launcher");
            break;
        case Offer::Unusable:
            log("The launcher socket " + path + " is unusable (" + why +
                ") - starting a separate launcher");
            break;
    }
    _release_lock();
    started_ = Start::Separate;
    return started_;
}

void SingleInstance::listen(std::function<void(const QString&)> on_hand_over) {
    if (server_) return;
    if (started_ == Start::Separate && retry_at_listen_ && _claim_late()) started_ = Start::First;
    if (started_ != Start::First) return;
    on_hand_over_ = std::move(on_hand_over);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);  // owner only
    if (server_->listen(name_)) {
        QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
            while (QLocalSocket* socket = server_->nextPendingConnection()) _serve(socket);
        });
        log("Listening for second starts on " + server_->fullServerName());
    } else {
        log("Not listening for second starts: " + server_->errorString());
        server_.reset();
    }
    _release_lock();
}

bool SingleInstance::_claim_late() {
    // The start that held the lock may have ended meanwhile (nobody signed in there).
    bool busy = false;
    lock_fd_ = take_start_lock(_lock_path(), 0, &busy);
    if (lock_fd_ < 0) {
        log("Not listening for second starts: another start of this launcher is still opening");
        return false;
    }
    QLocalSocket probe;
    UniqueFd held;
    QString why;
    if (!connect_without_links(probe, socket_path(name_), held, &why)) {
        log("Not listening for second starts: " + socket_path(name_) + " is " + why);
        _release_lock();
        return false;
    }
    if (probe.state() == QLocalSocket::ConnectedState || probe.waitForConnected(kHandOverBoundMs)) {
        probe.abort();
        log("Not listening for second starts: another launcher of this data folder listens");
    } else if (probe.error() == QLocalSocket::ConnectionRefusedError) {
        QLocalServer::removeServer(name_);
        return true;
    } else if (probe.error() == QLocalSocket::ServerNotFoundError) {
        return true;
    } else {
        log("Not listening for second starts: " + probe.errorString());
    }
    _release_lock();
    return false;
}

std::filesystem::path SingleInstance::_lock_path() { return launcher_data_dir() / "instance.lock"; }

void SingleInstance::close() {
    if (server_) server_->close();  // also removes the socket
    server_.reset();
}

void SingleInstance::_release_lock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

void SingleInstance::_serve(QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (serving_ >= kMaxHandOverConnections) {
        log("Refused a connection on the launcher socket: too many at once");
        drop(socket);
        return;
    }
    if (!peer_is_this_user(socket->socketDescriptor())) {
        log("Refused a connection on the launcher socket from another user");
        drop(socket);
        return;
    }
    ++serving_;
    // Shared by the socket's handlers. A message is answered, and acted on only once the
    // sender confirms that the answer reached it in time: a sender that gave up handles its
    // link itself, so acting for it too would act twice.
    enum class Phase { Reading, Answered, Done };
    auto phase = std::make_shared<Phase>(Phase::Reading);
    auto received = std::make_shared<QByteArray>();
    auto link = std::make_shared<QString>();
    auto finish = [this, phase] {  // the count drops exactly once per connection
        if (*phase == Phase::Done) return false;
        *phase = Phase::Done;
        --serving_;
        return true;
    };
    auto given_up = [finish] {
        if (finish()) log("A second start gave up before its hand-over was confirmed; ignored");
    };
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [phase, finish, given_up] {
        if (*phase == Phase::Answered) given_up();
        finish();
    });
    QTimer::singleShot(kHandOverBoundMs, socket, [socket, phase, finish] {
        if (*phase != Phase::Reading || !finish()) return;
        log(QStringLiteral("Dropped a connection on the launcher socket: no hand-over within "
                           "%1 s")
                .arg(kHandOverBoundMs / 1000));
        drop(socket);
    });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [=] {
        using State = HandOverReading::State;
        if (*phase == Phase::Done) {
            socket->readAll();  // the rest of a refused message
            return;
        }
        if (*phase == Phase::Answered) {
            // The rest of an ignored overlong link may come first: only the last bytes count.
            *received = (*received + socket->readAll()).right(kConfirm.size());
            if (*received != kConfirm || !finish()) return;
            socket->disconnectFromServer();
            // Handled from the event loop, after this socket's handler has returned.
            QTimer::singleShot(0, server_.get(), [this, taken = *link] {
                if (on_hand_over_) on_hand_over_(taken);
            });
            return;
        }
        // Never more than a header and the longest link; the reading refuses the rest.
        *received += socket->read(kMaxHeader + kMaxHandOverLink + 1 - received->size());
        const HandOverReading reading = read_hand_over(*received);
        if (reading.state == State::Incomplete) return;
        if (reading.state == State::NotAHandOver) {
            finish();
            log("Ignored a message on the launcher socket: not a hand-over");
            drop(socket);
            return;
        }
        *link = reading.link;
        if (reading.state == State::TooLong) {
            log(QStringLiteral("Ignored the link of a second start: longer than %1 bytes")
                    .arg(kMaxHandOverLink));
        } else if (reading.state == State::NotALink) {
            log("Ignored the link of a second start: not a well-formed link");
        }
        *phase = Phase::Answered;
        received->clear();
        socket->write(kAnswer);
        QTimer::singleShot(kHandOverBoundMs, socket, [socket, phase, given_up] {
            if (*phase != Phase::Answered) return;
            given_up();
            drop(socket);
        });
        // A sender that gave up while this launcher was stopped is gone already.
        if (socket->state() != QLocalSocket::ConnectedState) {
            given_up();
            drop(socket);
        }
    });
}

// --- the window's side ---

HandOverInbox::HandOverInbox(QObject* context, std::function<void(const QString&)> handle)
    : context_(context), handle_(std::move(handle)) {}

void HandOverInbox::take(const QString& link) {
    if (QApplication::activeModalWidget() != nullptr) {
        log("A handed-over link waits until the open box is answered: " + link);
    }
    links_.push_back(link);
    _handle();
}

void HandOverInbox::_handle() {
    // A box's own event loop runs timers too: a link waits until the box is answered, and
    // never starts inside the handling of another.
    if (!handling_ && QApplication::activeModalWidget() == nullptr) {
        handling_ = true;
        while (!links_.empty() && QApplication::activeModalWidget() == nullptr) {
            const QString link = links_.front();
            links_.pop_front();
            handle_(link);
        }
        handling_ = false;
    }
    if (!links_.empty() && !retry_) {
        retry_ = true;
        QTimer::singleShot(100, context_, [this] {
            retry_ = false;
            _handle();
        });
    }
}

void Launcher::take_hand_over(const QString& link) {
    _bring_to_front();
    if (!link.isEmpty()) hand_over_inbox.take(link);
}

void Launcher::_bring_to_front() {
    log("A second start brought the window to the front");
    if (isMinimized()) setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
    // An open box stays on top of the window it belongs to.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
    }
    // A window manager may refuse focus to a window that asks for it itself; then at least
    // mark it (the urgency hint on X11).
    QTimer::singleShot(500, this, [this] {
        if (QApplication::activeWindow() == nullptr) QApplication::alert(this);
    });
}

}  // namespace orrenta
