// Bounded waits for the advisory locks that launchers of one data folder share: a process
// stopped in a debugger or hung on a dead drive must never stall another one for good.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/fd.h"

namespace orrenta {

// How long a lock is waited for before the user is told who holds it.
inline constexpr std::chrono::milliseconds kLockWaitBound{5000};

// A lock still held when its wait ended; what() names the holder for the user
// ("Another Orrenta Games process is using your sign-in").
struct LockBusy : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One lock and what its wait means.
struct LockWait {
    std::string path;     // the lock file
    std::string waiting;  // why it waits, for the log and the status line
    std::string busy;     // who holds it: the text of LockBusy
};

// Takes the lock, trying again every 50 ms for at most `bound` (zero: one try). Throws
// LockBusy after that, std::runtime_error when the lock file cannot be used. When the first
// try finds the lock held, `waiting` is logged and handed to the wait reporter. Any thread:
// on the UI thread the pauses run the event loop without user input, so the window keeps
// painting and a stop signal still ends the process; elsewhere they sleep.
UniqueFd take_lock(const LockWait& wait, std::chrono::milliseconds bound = kLockWaitBound);

// The text of a box about a lock that stayed held: who holds it, that the wait has ended, and
// `what_now`, what the user can do.
std::string lock_busy_message(const LockBusy& busy, const std::string& what_now);

// Where `waiting` texts go besides the log (the window's status line); called on the waiting
// thread. Empty: the log only.
void set_lock_wait_reporter(std::function<void(const std::string&)> reporter);

}  // namespace orrenta
