/*
 * Reads and writes the user's settings as a JSON object. Each known member is checked on its own,
 * so one bad value falls back to its default without losing the others. Saving rereads the file
 * and overwrites only the four known members, so any other members of the object stay.
 */
#include "data/user_settings.h"

#include <exception>

#include "base/log.h"
#include "data/json_io.h"
#include "data/paths.h"

namespace orrenta {

namespace {

bool valid_sort(const std::string& sort) {
    return sort == "name" || sort == "last_played" || sort == "playtime";
}

// The file as an object, or an empty one (with a log line when it is there but unusable).
Json read_settings_object() {
    return read_json_object_or_empty(user_settings_file(), "settings file");
}

void ignore_member(const char* name) {
    log(std::string("Ignoring setting ") + name + ": not a valid value");
}

}  // namespace

bool UserSettings::operator==(const UserSettings& other) const {
    return download_limit == other.download_limit && connections == other.connections &&
           install_dir == other.install_dir && library_sort == other.library_sort;
}

std::filesystem::path user_settings_file() { return launcher_data_dir() / "settings.json"; }

UserSettings load_user_settings() {
    UserSettings settings;
    const Json all = read_settings_object();
    if (const auto it = all.find("download_limit"); it != all.end()) {
        // 0 means no limit and is kept. Any value below kMinDownloadLimit, such as 1000 or a
        // negative one, is ignored with a log line.
        if (it->is_number_integer() &&
            (it->get<long long>() == 0 || it->get<long long>() >= kMinDownloadLimit))
            settings.download_limit = it->get<long long>();
        else
            ignore_member("download_limit");
    }
    if (const auto it = all.find("connections"); it != all.end()) {
        // The range is checked as long long before get<int>, so a value too large for int never
        // reaches the narrowing read.
        if (it->is_number_integer() && it->get<long long>() >= 0 &&
            it->get<long long>() <= kMaxConnections)
            settings.connections = it->get<int>();
        else
            ignore_member("connections");
    }
    if (const auto it = all.find("install_dir"); it != all.end()) {
        // Empty stands for the default library folder. A relative path such as "games" is refused.
        if (it->is_string() && (it->get<std::string>().empty() ||
                                std::filesystem::path(it->get<std::string>()).is_absolute()))
            settings.install_dir = it->get<std::string>();
        else
            ignore_member("install_dir");
    }
    if (const auto it = all.find("library_sort"); it != all.end()) {
        if (it->is_string() && valid_sort(it->get<std::string>()))
            settings.library_sort = it->get<std::string>();
        else
            ignore_member("library_sort");
    }
    return settings;
}

void save_user_settings(const UserSettings& settings) {
    // A file that cannot be read starts from an empty object here, so any unknown members it held
    // are lost on this save.
    Json all = read_settings_object();
    all["download_limit"] = settings.download_limit;
    all["connections"] = settings.connections;
    all["install_dir"] = settings.install_dir;
    all["library_sort"] = settings.library_sort;
    write_private_file(user_settings_file(), dump_indented(all));
}

}  // namespace orrenta
