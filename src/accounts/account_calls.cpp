/*
 * Calls the store service's account endpoints and the Firebase Authentication lookup over blocking
 * HTTP POSTs. sign_in posts the credentials to login; register_account posts to register and then
 * to login. Both hand a 200 login body to complete_sign_in, which asks
 * get_display_name_from_firebase for a name, writes it into the user record and saves the sign-in.
 * A non-200 reply becomes a failed outcome carrying the server's error text or a fixed fallback.
 * Exceptions from transport or parsing become "Error: " messages, so the public calls return
 * instead of throwing.
 */
#include "accounts/account_calls.h"

#include <QByteArray>
#include <QUrl>
#include <stdexcept>

#include "base/log.h"
#include "data/auth_store.h"
#include "service/http_client.h"
#include "service/settings.h"

namespace orrenta {

namespace {

// One 10-second timeout covers every account request and the lookup.
constexpr int kAccountTimeoutSeconds = 10;

AccountOutcome failure(const std::string& message) {
    AccountOutcome outcome;
    outcome.message = message;
    return outcome;
}

Json credentials(const std::string& email, const std::string& password) {
    Json body = Json::object();
    body["email"] = email;
    body["password"] = password;
    return body;
}

// The `error` of an error response, or `fallback` when it has none; throws when the body is
// no JSON object or the error is no text.
std::string error_of(const std::string& body, const std::string& fallback) {
    const Json data = parse_json(body);
    if (!data.is_object()) throw std::runtime_error("error response is not a JSON object");
    auto it = data.find("error");
    // An object without an error member yields the fallback; for example, {} from login gives
    // "Login failed".
    if (it == data.end()) return fallback;
    if (!it->is_string()) throw std::runtime_error("error message is not text");
    return it->get<std::string>();
}

// Applies the display name (or `fallback_name`) to a sign-in response and saves it.
AccountOutcome complete_sign_in(const std::string& body,
                                const std::optional<std::string>& fallback_name, bool remember_me) {
    Json response = parse_json(body);
    if (!response.is_object()) throw std::runtime_error("sign-in response is not a JSON object");
    // A missing idToken or user member throws, which the calling function turns into an "Error: "
    // message.
    const std::string id_token = response.at("idToken").get<std::string>();
    Json& user = response.at("user");
    std::optional<std::string> name = get_display_name_from_firebase(id_token);
    // An empty name from the lookup counts as none. register_account's typed name then takes its
    // place, while sign_in passes nothing, so the user record keeps its own displayName.
    if (!name || name->empty()) name = fallback_name;
    if (name) {
        // The user member is checked to be an object only when a name is about to be written into
        // it.
        if (!user.is_object()) throw std::runtime_error("user record is not a JSON object");
        user["displayName"] = *name;
    }
    // The sign-in is saved before ok is set, so if saving throws, the caller reports an error
    // instead of success.
    save_auth_data(id_token, user, remember_me);
    AccountOutcome outcome;
    outcome.ok = true;
    outcome.response = std::move(response);
    return outcome;
}

}  // namespace

std::optional<std::string> get_display_name_from_firebase(const std::string& id_token) {
    try {
        // The API key is percent-encoded because it travels in the query string.
        const QByteArray key =
            QUrl::toPercentEncoding(QString::fromStdString(settings().firebase_api_key));
        const std::string url =
            settings().firebase_auth_url + "/v1/accounts:lookup?key=" + key.toStdString();
        Json body = Json::object();
        body["idToken"] = id_token;
        const HttpResponse reply = http_post_json(url, body, {}, kAccountTimeoutSeconds, false);
        // A non-200 lookup gives no name, and nothing is logged.
        if (reply.status != 200) return std::nullopt;
        const Json data = parse_json(reply.body);
        if (!data.is_object()) throw std::runtime_error("lookup response is not a JSON object");
        Json users = Json::array();
        if (auto it = data.find("users"); it != data.end()) {
            users = *it;
        } else {
            // When the users member is absent, a single empty user stands in, so the result is no
            // name instead of an error; a users member that is empty or not an array still throws.
            users.push_back(Json::object());
        }
        if (!users.is_array() || users.empty()) {
            throw std::runtime_error("lookup response holds no user");
        }
        const Json& first = users.front();
        if (!first.is_object()) throw std::runtime_error("lookup user is not a JSON object");
        std::optional<std::string> name;
        // A null displayName counts as absent; a value that is not text throws and is logged
        // below.
        if (auto it = first.find("displayName"); it != first.end() && !it->is_null()) {
            name = it->get<std::string>();
        }
        log("Display Name from Firebase: " + (name ? *name : std::string("(none)")));
        return name;
    } catch (const std::exception& e) {
        log(std::string("Failed to get display name: ") + e.what());
        return std::nullopt;
    }
}

AccountOutcome sign_in(const std::string& email, const std::string& password, bool remember_me) {
    try {
        const HttpResponse reply =
            http_post_json(settings().api_base_url + "/account/login", credentials(email, password),
                           {}, kAccountTimeoutSeconds, false);
        if (reply.status == 200) return complete_sign_in(reply.body, std::nullopt, remember_me);
        return failure(error_of(reply.body, "Login failed"));
    } catch (const std::exception& e) {
        return failure(std::string("Error: ") + e.what());
    }
}

AccountOutcome register_account(const std::string& name, const std::string& email,
                                const std::string& password, bool remember_me) {
    try {
        Json body = Json::object();
        body["displayName"] = name;
        body["email"] = email;
        body["password"] = password;
        const std::string base = settings().api_base_url;
        const HttpResponse created =
            http_post_json(base + "/account/register", body, {}, kAccountTimeoutSeconds, false);
        // The registration error comes from the reply body, or "Registration failed" when the body
        // holds none.
        if (created.status != 200) return failure(error_of(created.body, "Registration failed"));
        const HttpResponse reply =
            http_post_json(base + "/account/login", credentials(email, password), {},
                           kAccountTimeoutSeconds, false);
        // The account was created but the follow-up login did not succeed, so the body's error
        // text is not read.
        if (reply.status != 200) return failure("Registration successful but login failed");
        return complete_sign_in(reply.body, name, remember_me);
    } catch (const std::exception& e) {
        return failure(std::string("Error: ") + e.what());
    }
}

}  // namespace orrenta
