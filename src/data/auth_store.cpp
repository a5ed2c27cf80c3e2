#include "data/auth_store.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace {

std::mutex save_mutex;
double (*test_clock)() = nullptr;

std::string one_decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Rounded to a whole number, halves to even (2.5 reads 2), without a decimal point.
std::string whole_seconds(double seconds) {
    double whole = std::nearbyint(seconds);
    if (whole == 0) whole = 0;  // no "-0"
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", whole);
    return buffer;
}

double number_member(const Json& record, const char* key, double fallback) {
    auto it = record.find(key);
    if (it == record.end()) return fallback;
    if (!it->is_number()) throw std::runtime_error(std::string(key) + " is not a number");
    return it->get<double>();
}

}  // namespace

double wall_clock_seconds() {
    if (test_clock != nullptr) return test_clock();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool has_user(const Json& user) { return !user.is_null() && !(user.is_object() && user.empty()); }

void set_wall_clock_for_testing(double (*clock)()) { test_clock = clock; }

bool save_auth_data(const std::string& id_token, const Json& user_data, bool remember_me) {
    std::lock_guard<std::mutex> lock(save_mutex);
    try {
        const long long lifetime = remember_me ? TOKEN_EXPIRY_LONG : TOKEN_EXPIRY_SHORT;
        Json record = Json::object();
        record["idToken"] = id_token;
        record["timestamp"] = wall_clock_seconds();
        record["remember_me"] = remember_me;
        record["expiry_duration"] = lifetime;
        write_private_file(auth_token_file(), dump_one_line(record));
        write_private_file(user_data_file(), dump_one_line(user_data));
        log(std::string("Auth data saved (valid for ") + (remember_me ? "30 days" : "1 hour") +
            ")");
        return true;
    } catch (const std::exception& e) {
        log(std::string("Failed to save auth: ") + e.what());
        return false;
    }
}

Json load_auth_data() {
    const fs::path token_file = auth_token_file();
    std::error_code ec;
    if (!fs::exists(token_file, ec)) {
        log("No auth token file found");
        return nullptr;
    }
    try {
        Json record = read_json_file(token_file);
        if (!record.is_object()) throw std::runtime_error("auth token file is not a JSON object");
        const double lifetime = number_member(record, "expiry_duration", TOKEN_EXPIRY_SHORT);
        const double saved_at = number_member(record, "timestamp", 0.0);
        const double elapsed = wall_clock_seconds() - saved_at;
        if (!std::isfinite(elapsed)) throw std::runtime_error("timestamp is out of range");
        if (elapsed > lifetime) {
            log("Token expired (" + whole_seconds(elapsed) + "s elapsed, limit was " +
                number_text(member_or(record, "expiry_duration", TOKEN_EXPIRY_SHORT)) + "s)");
            return nullptr;
        }
        Json user = read_json_file(user_data_file());
        const double hours = (lifetime - elapsed) / 3600.0;
        if (hours > 24) {
            log("Token valid for " + one_decimal(hours / 24) + " more days");
        } else {
            log("Token valid for " + one_decimal(hours) + " more hours");
        }
        auto token = record.find("idToken");
        if (token == record.end()) throw std::runtime_error("auth token file has no idToken");
        Json auth = Json::object();
        auth["idToken"] = *token;
        auth["user"] = user;
        auth["remember_me"] = record.value("remember_me", Json(false));
        return auth;
    } catch (const std::exception& e) {
        log(std::string("Failed to load auth data: ") + e.what());
        return nullptr;
    }
}

void clear_auth_data() {
    try {
        for (const fs::path& file : {auth_token_file(), user_data_file()}) {
            if (fs::exists(file)) fs::remove(file);
        }
        log("Auth data cleared");
    } catch (const std::exception& e) {
        log(std::string("Failed to clear auth data: ") + e.what());
    }
}

}  // namespace orrenta
