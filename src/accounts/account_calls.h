// The account calls of the store service and the display-name lookup. Blocking: each runs
// on the request thread of a sign-in or registration dialog.
#pragma once

#include <optional>
#include <string>

#include "data/json.h"

namespace orrenta {

// The user's display name from Firebase Authentication (accounts:lookup), or nothing.
// Failures are logged, never thrown.
std::optional<std::string> get_display_name_from_firebase(const std::string& id_token);

// What a dialog shows after its request: the sign-in response (display name applied, sign-in
// saved) on success, else the text for its status line.
struct AccountOutcome {
    bool ok = false;
    Json response;
    std::string message;
};

// POST {API_BASE_URL}/account/login; on 200 looks up the display name and saves the sign-in.
AccountOutcome sign_in(const std::string& email, const std::string& password, bool remember_me);

// POST {API_BASE_URL}/account/register, then signs in as sign_in does; the typed `name`
// stands in for a display name the lookup does not give.
AccountOutcome register_account(const std::string& name, const std::string& email,
                                const std::string& password, bool remember_me);

}  // namespace orrenta
