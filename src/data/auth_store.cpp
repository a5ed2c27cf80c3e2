#include "data/auth_store.h"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/fd.h"
#include "base/lock_wait.h"
#include "base/log.h"
#include "base/text.h"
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

// The two files form one sign-in, so they change as one. A save writes the user record to
// "user_data.json.pending-<hash of the new token file>", then renames the new token file into
// place (the moment the new sign-in takes over) and then the pending record. A process killed
// between the two renames leaves a pending record that names the token file it belongs to;
// the next load or save finds it and completes the switch, so a token is never read with
// another save's record. Saves, loads and clears of all processes take "auth_token.json.lock".
fs::path pending_user_file(const std::string& token_text) {
    fs::path file = user_data_file();
    file += ".pending-" + fnv1a_hex(token_text);
    return file;
}

// A pending record or a temporary file of a save; under the sign-in lock every one of them
// is a leftover of a save that was cut short.
bool is_leftover_of_a_save(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::string user = user_data_file().filename().string();
    const std::string token = auth_token_file().filename().string();
    for (const std::string& prefix : {user + ".pending-", user + ".tmp.", token + ".tmp."}) {
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Holds the sign-in lock; nothing is held when there is no data folder (nothing to guard).
// Throws LockBusy when another process keeps it past the bound.
UniqueFd sign_in_lock() {
    std::error_code ec;
    if (!fs::is_directory(launcher_data_dir(), ec)) return UniqueFd();
    return take_lock({auth_token_file().string() + ".lock",
                      "Waiting for another Orrenta Games process to finish with your sign-in...",
                      kSignInBusyText});
}

// Under the sign-in lock: completes a save cut short after its token file was in place and
// removes what saves that never got that far left behind.
void settle_sign_in() {
    std::error_code ec;
    if (fs::exists(auth_token_file(), ec)) {
        std::string token_text;
        try {
            token_text = read_file(auth_token_file());
        } catch (const std::exception&) {
            // An unreadable token file: the load reports it; nothing belongs to it.
        }
        const fs::path pending = pending_user_file(token_text);
        if (!token_text.empty() && ::rename(pending.c_str(), user_data_file().c_str()) != 0 &&
            errno != ENOENT) {
            throw std::runtime_error(errno_text("rename " + pending.string()));
        }
    }
    for (const auto& entry : fs::directory_iterator(launcher_data_dir(), ec)) {
        if (is_leftover_of_a_save(entry.path())) fs::remove(entry.path(), ec);
    }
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
        const std::string token_text = dump_one_line(record);
        const UniqueFd held = sign_in_lock();
        settle_sign_in();
        const fs::path pending = pending_user_file(token_text);
        const std::string user_tmp = write_temporary_beside(
            user_data_file().string(), dump_one_line(user_data), NewFileMode::owner_only);
        if (::rename(user_tmp.c_str(), pending.c_str()) != 0) {
            const std::string error = errno_text("rename " + user_tmp);
            ::unlink(user_tmp.c_str());
            throw std::runtime_error(error);
        }
        try {
            write_private_file(auth_token_file(), token_text);
        } catch (...) {
            ::unlink(pending.c_str());  // the old sign-in stays whole
            throw;
        }
        if (::rename(pending.c_str(), user_data_file().c_str()) != 0) {
            throw std::runtime_error(errno_text("rename " + pending.string()));
        }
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
        const UniqueFd held = sign_in_lock();
        settle_sign_in();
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
    } catch (const LockBusy&) {
        throw;  // not a missing sign-in: the caller tells the user
    } catch (const std::exception& e) {
        log(std::string("Failed to load auth data: ") + e.what());
        return nullptr;
    }
}

void clear_auth_data() {
    try {
        const UniqueFd held = sign_in_lock();
        // The token file first: without it nothing is signed in, whatever else stays.
        for (const fs::path& file : {auth_token_file(), user_data_file()}) {
            if (fs::exists(file)) fs::remove(file);
        }
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(launcher_data_dir(), ec)) {
            if (is_leftover_of_a_save(entry.path())) fs::remove(entry.path(), ec);
        }
        log("Auth data cleared");
    } catch (const LockBusy&) {
        throw;
    } catch (const std::exception& e) {
        log(std::string("Failed to clear auth data: ") + e.what());
    }
}

}  // namespace orrenta
