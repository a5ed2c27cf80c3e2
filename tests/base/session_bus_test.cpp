// The look at the session bus before the window starts: a bus that takes the connection and
// never answers is told apart, within the bound, from one that answers and from none.
#include "base/session_bus.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.h"

namespace orrenta {
namespace {

// Only the first ;-separated entry is considered, only with the unix transport and a path or
// abstract key, and %xx escapes are decoded; anything else gives no address. Example:
// "unix:guid=9f,path=/tmp/b%2cus" skips guid, turns %2c into a comma, and yields /tmp/b,us.
TEST(SessionBus, TheFirstUnixAddressOfTheList) {
    struct Case {
        const char* label;
        const char* address;
        const char* name;  // nullptr: none
        bool abstract;
    };
    const Case cases[] = {
        {"a path", "unix:path=/run/user/1000/bus", "/run/user/1000/bus", false},
        {"abstract, with a guid", "unix:abstract=/tmp/dbus-x1,guid=9f", "/tmp/dbus-x1", true},
        {"the key after another", "unix:guid=9f,path=/tmp/b%2cus", "/tmp/b,us", false},
        {"only the first entry", "unix:path=/a;unix:path=/b", "/a", false},
        {"tcp is not tried", "tcp:host=localhost,port=4000", nullptr, false},
        {"a server-only key", "unix:tmpdir=/tmp", nullptr, false},
        {"a broken escape", "unix:path=/tmp/%z1", nullptr, false},
        {"a cut escape", "unix:path=/tmp/%2", nullptr, false},
        {"empty", "", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = first_unix_bus_address(c.address);
        if (c.name == nullptr) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->name, c.name);
        EXPECT_EQ(got->abstract, c.abstract);
    }
}

// A listening unix socket in the temporary home; `answer` makes it reply to the first bytes.
class FakeBus {
  public:
    // Binds and listens at path. A silent bus never calls accept, yet a client's connect still
    // completes through the listen backlog, so the client can only tell it apart by waiting for a
    // reply.
    FakeBus(const std::string& path, bool answer) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        if (answer) {
            // Serves one client only: it reads the client's first bytes, answers with a line
            // beginning "OK ", and closes.
            server_ = std::thread([this] {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0) return;
                char buffer[256];
                if (::recv(client, buffer, sizeof buffer, 0) > 0) {
                    ::send(client, "OK 0123456789abcdef\r\n", 21, MSG_NOSIGNAL);
                }
                ::close(client);
            });
        }
    }
    // Shutting down the listening socket wakes a server thread still blocked in accept on Linux.
    // accept then fails and the thread returns, so the join does not hang.
    ~FakeBus() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (server_.joinable()) server_.join();
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::thread server_;
};

// Each probe is bounded at 300 ms. The five-second check catches a probe that waits on the silent
// socket far beyond that bound.
TEST(SessionBus, ASilentBusIsToldApartWithinTheBound) {
    test::TempHome home;
    const std::string silent_path = (home.path() / "silent").string();
    const std::string talking_path = (home.path() / "talking").string();
    FakeBus silent(silent_path, false);
    FakeBus talking(talking_path, true);
    struct Case {
        const char* label;
        std::string path;
        BusAnswer expected;
    };
    const Case cases[] = {
        {"takes the connection, never answers", silent_path, BusAnswer::silent},
        {"answers", talking_path, BusAnswer::answered},
        {"no socket there", (home.path() / "none").string(), BusAnswer::absent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto start = std::chrono::steady_clock::now();
        // false: the path names a socket in the file system, not an abstract name.
        EXPECT_EQ(probe_bus(UnixBusAddress{c.path, false}, 300), c.expected);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5))
            << "the look at the bus did not keep to its bound";
    }

    // Found the way the start finds it: the session bus's address in the environment.
    const char* saved = ::getenv("DBUS_SESSION_BUS_ADDRESS");
    // The old value is copied before setenv, which may change the string that getenv pointed to.
    const std::string before = saved ? saved : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + silent_path).c_str(), 1);
    EXPECT_EQ(probe_session_bus(300), BusAnswer::silent);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=1", 1);
    // A tcp address gives no unix address to check, so the probe reports answered instead of
    // holding up the start.
    EXPECT_EQ(probe_session_bus(300), BusAnswer::answered) << "an address not tried is left to Qt";
    if (saved) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", before.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

}  // namespace
}  // namespace orrenta
