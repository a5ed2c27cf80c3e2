// The saved sign-in: auth_token.json and user_data.json, one-line layout, mode 0600.
#pragma once

#include <string>

#include "data/json.h"

namespace orrenta {

constexpr long long TOKEN_EXPIRY_SHORT = 3600;    // one hour
constexpr long long TOKEN_EXPIRY_LONG = 2592000;  // thirty days

// What LockBusy says when another process keeps the sign-in lock ("auth_token.json.lock")
// past kLockWaitBound.
inline constexpr const char* kSignInBusyText =
    "Another Orrenta Games process is using your sign-in";

// Saves a new sign-in; true when both files were written. Each file goes through a 0600
// temporary file and a rename, in an order that a kill at any moment leaves the old sign-in
// or the new one, never a token with another save's user record. Saves of all processes
// never interleave; a save that cannot take the sign-in lock within the bound fails.
bool save_auth_data(const std::string& id_token, const Json& user_data, bool remember_me = false);

// {"idToken", "user", "remember_me"} of a valid saved sign-in, or null. Throws LockBusy
// (kSignInBusyText) when another process keeps the sign-in lock past the bound: the sign-in
// may well be valid, so the caller tells the user instead of asking for a new one.
Json load_auth_data();

// Deletes both files. Throws LockBusy as load_auth_data does, with both files still there.
void clear_auth_data();

// True when a user record is held: anything but null and the empty object.
bool has_user(const Json& user);

// Wall-clock seconds since the epoch, with fraction (replaceable in tests).
double wall_clock_seconds();
void set_wall_clock_for_testing(double (*clock)());

}  // namespace orrenta
