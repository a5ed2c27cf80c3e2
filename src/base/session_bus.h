// A bounded look at the session bus before anything waits on it without a bound (Qt's
// accessibility start-up inside QApplication does).
#pragma once

#include <optional>
#include <string>

namespace orrenta {

// A unix socket address of a bus: a path, or a name in the abstract namespace.
struct UnixBusAddress {
    std::string name;
    bool abstract = false;
};

// The first entry of a D-Bus address list (entries split by ';', "unix:path=..." or
// "unix:abstract=...", values %-escaped) when it is a unix socket; nothing otherwise.
std::optional<UnixBusAddress> first_unix_bus_address(const std::string& address);

enum class BusAnswer {
    answered,  // the bus replied (or refused), or cannot be tried here: not a unix socket
    absent,    // no bus: no address, or nothing takes the connection
    silent,    // a socket took the connection and said nothing within the bound
};

// Connects to the session bus the way libdbus would find it (DBUS_SESSION_BUS_ADDRESS, else
// $XDG_RUNTIME_DIR/bus) and starts its authentication; waits at most `wait_ms` in all.
BusAnswer probe_session_bus(int wait_ms);

// The same for the bus at `address`, for tests.
BusAnswer probe_bus(const UnixBusAddress& address, int wait_ms);

}  // namespace orrenta
