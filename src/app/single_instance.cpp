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
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/launcher.h"
#include "base/log.h"
#include "data/paths.h"

namespace orrenta {

namespace {

namespace fs = std::filesystem;

const QByteArray kHeader = QByteArrayLiteral("orrenta-link ");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");
// "orrenta-link " and up to ten digits and the newline; anything longer is not a header.
constexpr int kMaxHeader = 32;

// Where Qt puts a socket of this name, for the log and for telling a stale one.
QString socket_path(const QString& name) {
    return name.startsWith(QLatin1Char('/')) ? name : QDir::tempPath() + QLatin1Char('/') + name;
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

QString errno_text() { return QString::fromLocal8Bit(std::strerror(errno)); }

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
    socket.connectToServer(name);
    if (!socket.waitForConnected(left())) {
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
    if (answer == kAnswer) return Offer::Taken;
    *why = QStringLiteral("an unexpected answer");
    return Offer::Unusable;
}

// Takes the start lock of the data folder: -1 and `busy` set when another start still held it
// after `wait_ms`; -1 with `busy` unset when the file cannot be used.
int take_start_lock(const fs::path& file, int wait_ms, bool* busy) {
    *busy = false;
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        log("Start lock " + QString::fromStdString(file.string()) + " unusable: " + errno_text());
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
            log("Start lock " + QString::fromStdString(file.string()) +
                " unusable: " + errno_text());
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
    name_ = instance_socket_name(launcher_data_dir());
    const QString path = socket_path(name_);

    // Held while deciding and, for the first start, until it listens: a start that finds no
    // socket has the name to itself until its window is up.
    bool busy = false;
    lock_fd_ = take_start_lock(lock_path(), kStartingLauncherWaitMs, &busy);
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
            QLocalServer::removeServer(name_);
            log("Removed a stale launcher socket that nobody answered: " + path);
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
    lock_fd_ = take_start_lock(lock_path(), 0, &busy);
    if (lock_fd_ < 0) {
        log("Not listening for second starts: another start of this launcher is still opening");
        return false;
    }
    QLocalSocket probe;
    probe.connectToServer(name_);
    if (probe.waitForConnected(kHandOverBoundMs)) {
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

std::filesystem::path SingleInstance::lock_path() { return launcher_data_dir() / "instance.lock"; }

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
    // Shared by the socket's handlers; the count drops exactly once per connection.
    auto done = std::make_shared<bool>(false);
    auto received = std::make_shared<QByteArray>();
    auto finish = [this, done] {
        if (*done) return false;
        *done = true;
        --serving_;
        return true;
    };
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [finish] { finish(); });
    QTimer::singleShot(kHandOverBoundMs, socket, [socket, finish] {
        if (!finish()) return;
        log(QStringLiteral("Dropped a connection on the launcher socket: no hand-over within "
                           "%1 s")
                .arg(kHandOverBoundMs / 1000));
        drop(socket);
    });
    QObject::connect(
        socket, &QLocalSocket::readyRead, socket, [this, socket, done, received, finish] {
            using State = HandOverReading::State;
            if (*done) {
                socket->readAll();  // the rest of an answered or refused message
                return;
            }
            // Never more than a header and the longest link; the reading refuses the rest.
            *received += socket->read(kMaxHeader + kMaxHandOverLink + 1 - received->size());
            const HandOverReading reading = read_hand_over(*received);
            if (reading.state == State::Incomplete || !finish()) return;
            if (reading.state == State::NotAHandOver) {
                log("Ignored a message on the launcher socket: not a hand-over");
                drop(socket);
                return;
            }
            QString link = reading.link;
            if (reading.state == State::TooLong) {
                log(QStringLiteral("Ignored the link of a second start: longer than %1 bytes")
                        .arg(kMaxHandOverLink));
            } else if (reading.state == State::NotALink) {
                log("Ignored the link of a second start: not a well-formed link");
            }
            socket->write(kAnswer);
            socket->disconnectFromServer();  // after the answer has been written
            // Handled from the event loop, after this socket's handler has returned.
            QTimer::singleShot(0, server_.get(), [this, link] {
                if (on_hand_over_) on_hand_over_(link);
            });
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
