// The bearer-token rule: which calls carry "Authorization: Bearer {idToken}".
#pragma once

#include <optional>
#include <string>

#include "data/json.h"
#include "service/http_client.h"

namespace orrenta {

// True when `url` lies under `base`: it equals the base, or the base is followed by "/", "?"
// or "#", so a look-alike host never matches.
bool url_under_base(const std::string& url, const std::string& base);

// The token of auth data: its `idToken` exactly as held when it is text (an empty one too: the
// game's hand-off file gets it as held), or nothing. An empty token is never sent as a bearer.
std::optional<std::string> token_of(const Json& auth_data);

// {"Authorization": "Bearer {token}"} when a token is held and `url` lies under
// API_BASE_URL; no headers otherwise.
Headers bearer_headers(const std::string& url, const std::optional<std::string>& token);

// The header itself, for the calls that send it whatever the URL.
Headers bearer_header(const std::string& token);

}  // namespace orrenta
