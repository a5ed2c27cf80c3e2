/*
 * Decides, within a time bound, whether a session bus is present and talking. probe_session_bus
 * finds the address as libdbus would, first_unix_bus_address parses a unix entry from it, and
 * probe_bus connects with a non-blocking socket and sends the first authentication line, counting
 * any reply or hang-up as answered. One deadline, set at the start of probe_bus, covers both the
 * connect and the wait for a reply.
 */
#include "base/session_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace orrenta {

namespace {

using Clock = std::chrono::steady_clock;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// D-Bus escapes bytes of a value as %XX.
std::optional<std::string> unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A '%' needs two characters after it: "a%4" ends too soon and yields nothing, while
        // "a%2F" decodes to "a/".
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = hex_digit(value[i + 1]);
        const int low = hex_digit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Waits until `fd` is ready for `events` or the deadline passes; false on the deadline.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    // The poll timeout is recomputed from the deadline after each EINTR, so interruptions never
    // stretch the total wait.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // the next call reports the error
    }
}

}  // namespace

std::optional<UnixBusAddress> first_unix_bus_address(const std::string& address) {
    // Only the first ';'-separated entry is looked at: "unix:path=/run/bus,guid=1;tcp:host=h"
    // gives "unix:path=/run/bus,guid=1", whose pairs are scanned in order until one starts with
    // path= or abstract=, here giving {"/run/bus", false}.
    const std::string entry = address.substr(0, address.find(';'));
    const std::string prefix = "unix:";
    if (entry.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    size_t start = prefix.size();
    // After the last pair start becomes size + 1, ending the loop; a trailing comma gives one
    // empty pair that matches no key.
    while (start <= entry.size()) {
        size_t end = entry.find(',', start);
        if (end == std::string::npos) end = entry.size();
        const std::string pair = entry.substr(start, end - start);
        for (const char* key : {"path=", "abstract="}) {
            const size_t length = std::strlen(key);
            if (pair.compare(0, length, key) != 0) continue;
            auto value = unescape(pair.substr(length));
            // An empty or malformed value rejects the whole address rather than trying a later
            // pair.
            if (!value || value->empty()) return std::nullopt;
            return UnixBusAddress{*value, key[0] == 'a'};
        }
        start = end + 1;
    }
    return std::nullopt;
}

BusAnswer probe_bus(const UnixBusAddress& address, int wait_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // An abstract name is marked by a leading zero byte in sun_path, already there from the zeroed
    // `sa`, so the name starts one byte in.
    const size_t offset = address.abstract ? 1 : 0;
    // A path needs its terminating zero; an abstract name does not.
    if (address.name.size() + offset + (address.abstract ? 0 : 1) > sizeof sa.sun_path) {
        return BusAnswer::absent;
    }
    std::memcpy(sa.sun_path + offset, address.name.data(), address.name.size());
    // The length counts exactly the bytes used, since for an abstract name every byte within it
    // belongs to the name: name "x" gives the offset of sun_path plus 2 in both cases.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               address.name.size() + (address.abstract ? 0 : 1));

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return BusAnswer::answered;  // nothing known: Qt tries as before
    // With a non-blocking socket, connect may report EINPROGRESS or EAGAIN instead of finishing;
    // the socket turns writable once the attempt ends, and SO_ERROR tells whether it succeeded.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
        // A full backlog: a bus too busy to accept is as good as silent once the bound is over.
        if (errno != EAGAIN && errno != EINPROGRESS) return BusAnswer::absent;
        if (!wait_for(fd.get(), POLLOUT, deadline)) return BusAnswer::silent;
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return BusAnswer::absent;
        }
    }
    // The client's first bytes: a zero byte, then an authentication request, which a bus
    // answers at once with OK or REJECTED.
    std::string uid_hex;
    // The uid is sent as the hex of its decimal digits' character codes: uid 1000 becomes
    // "31303030".
    for (char c : std::to_string(::getuid())) {
        static const char digits[] = "0123456789abcdef";
        uid_hex += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
        uid_hex += digits[static_cast<unsigned char>(c) & 0xf];
    }
    const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n";
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE; EAGAIN goes on to the wait
    // for a reply.
    if (::send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        return BusAnswer::answered;  // it hung up: libdbus fails fast too
    }
    // Readable means a reply or the peer closing, both counted as answered; nothing is read.
    if (!wait_for(fd.get(), POLLIN, deadline)) return BusAnswer::silent;
    return BusAnswer::answered;
}

BusAnswer probe_session_bus(int wait_ms) {
    // A set address decides alone: a non-unix one cannot be probed here and counts as answered,
    // and $XDG_RUNTIME_DIR is not tried.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        const auto unix_address = first_unix_bus_address(address);
        return unix_address ? probe_bus(*unix_address, wait_ms) : BusAnswer::answered;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return BusAnswer::absent;
    const std::string path = std::string(runtime) + "/bus";
    struct stat st {};
    // Only a socket at $XDG_RUNTIME_DIR/bus is probed; a missing file or any other kind of file
    // means absent.
    if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return BusAnswer::absent;
    return probe_bus(UnixBusAddress{path, false}, wait_ms);
}

}  // namespace orrenta
