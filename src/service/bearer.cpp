/*
 * Decides when a request carries a bearer token: only when the URL lies under the configured API
 * base and the auth data's `idToken` is non-empty text.
 */
#include "service/bearer.h"

#include "service/settings.h"

namespace orrenta {

bool url_under_base(const std::string& url, const std::string& base) {
    if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
    if (url.size() == base.size()) return true;
    // Boundary check: with base "/api", "/api/x" passes but "/apix" fails at 'x'.
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> token_of(const Json& auth_data) {
    if (!auth_data.is_object()) return std::nullopt;
    auto it = auth_data.find("idToken");
    if (it == auth_data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Headers bearer_header(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Headers bearer_headers(const std::string& url, const std::optional<std::string>& token) {
    // An empty configured base also gives no headers, since url_under_base refuses it.
    if (!token || token->empty() || !url_under_base(url, settings().api_base_url)) return {};
    return bearer_header(*token);
}

}  // namespace orrenta
