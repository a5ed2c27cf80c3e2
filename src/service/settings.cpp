/*
 * Builds the launcher's Settings from built-in values and lets each non-empty ORRENTA_*
 * environment variable replace its value. One copy serves the whole process: it is read on the
 * first call to settings() or set_settings_for_testing, and later environment changes are not
 * seen.
 */
#include "service/settings.h"

#include <cstdlib>

#include "build_settings.h"

namespace orrenta {

namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset, so the built-in value applies.
    return (value != nullptr && *value != '\0') ? value : fallback;
}

// Read from the environment once, on first use (thread-safe static initialisation).
Settings& current() {
    static Settings s = settings_from_environment();
    return s;
}

}  // namespace

Settings settings_from_environment() {
    Settings s;
    s.api_base_url = env_or("ORRENTA_API_BASE_URL", ORRENTA_BUILD_API_BASE_URL);
    while (!s.api_base_url.empty() && s.api_base_url.back() == '/') s.api_base_url.pop_back();
    s.games_json_url = s.api_base_url;
    s.firebase_api_key = env_or("ORRENTA_FIREBASE_API_KEY", ORRENTA_BUILD_FIREBASE_API_KEY);
    s.firebase_auth_url = env_or("ORRENTA_FIREBASE_AUTH_URL", ORRENTA_BUILD_FIREBASE_AUTH_URL);
    while (!s.firebase_auth_url.empty() && s.firebase_auth_url.back() == '/') {
        s.firebase_auth_url.pop_back();
    }
    s.support_contact = env_or("ORRENTA_SUPPORT_CONTACT", ORRENTA_BUILD_SUPPORT_CONTACT);
    return s;
}

const Settings& settings() { return current(); }

void set_settings_for_testing(const Settings& s) { current() = s; }

}  // namespace orrenta
