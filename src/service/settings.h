// Settings fixed at build time, each overridable by an ORRENTA_* environment variable.
#pragma once

#include <string>

namespace orrenta {

struct Settings {
    std::string api_base_url;       // API_BASE_URL, no trailing slash
    std::string games_json_url;     // GAMES_JSON_URL, same value
    std::string firebase_api_key;   // FIREBASE_API_KEY
    std::string firebase_auth_url;  // FIREBASE_AUTH_URL, Identity Toolkit base
    std::string support_contact;    // SUPPORT_CONTACT
};

// Built-in values with ORRENTA_API_BASE_URL, ORRENTA_FIREBASE_API_KEY,
// ORRENTA_FIREBASE_AUTH_URL and ORRENTA_SUPPORT_CONTACT applied.
Settings settings_from_environment();

// The settings in force: read from the environment on first use.
const Settings& settings();

// Replaces the settings in force; only before background threads run (tests).
void set_settings_for_testing(const Settings& s);

}  // namespace orrenta
