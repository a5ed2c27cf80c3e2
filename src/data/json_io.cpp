/*
 * Writes and reads the launcher's JSON files on top of the helpers from base/fd.h. safe_write_json
 * serialises with dump_indented and hands the bytes to replace_file while holding a mutex kept for
 * that path, so saves of one target from several threads run one after another. Reads go through
 * read_regular_file, bounded by kMaxJsonFileBytes, and then parse_json. read_json_object_or_empty
 * wraps that read and turns each failure into an empty object with a log line.
 */
#include "data/json_io.h"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"

namespace orrenta {

namespace {

// One mutex per target path: the saves of one file within the process land in the order
// they were made.
std::mutex& target_mutex(const std::string& target) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registry_mutex);
    // The first use of a path inserts an empty pointer, which gets its mutex here. Entries are
    // never erased, so the returned reference stays valid after registry_mutex is released.
    auto& slot = registry[target];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

void safe_write_json(const std::filesystem::path& path, const Json& value) {
    const std::string target = path.string();
    log("Writing JSON to: " + target);
    try {
        std::lock_guard<std::mutex> lock(target_mutex(target));
        replace_file(target, dump_indented(value), NewFileMode::usual);
    } catch (const std::exception& e) {
        log(std::string("JSON write failed: ") + e.what());
        // Whatever replace_file or dump_indented threw reaches the caller as std::runtime_error
        // with the same message.
        throw std::runtime_error(e.what());
    }
    log("File replaced successfully: " + target);
}

std::string read_file(const std::filesystem::path& path, Links links) {
    return read_regular_file(path.string(), kMaxJsonFileBytes, links);
}

Json read_json_file(const std::filesystem::path& path, Links links) {
    return parse_json(read_file(path, links));
}

void write_private_file(const std::filesystem::path& path, const std::string& content) {
    replace_file(path.string(), content, NewFileMode::owner_only);
}

Json read_json_object_or_empty(const std::filesystem::path& path, const std::string& what) {
    if (!exists_no_follow(path.string())) return Json::object();
    try {
        Json all = read_json_file(path, Links::refuse);
        if (all.is_object()) return all;
        log("Ignoring " + what + ": not a JSON object");
    } catch (const std::exception& e) {
        log("Ignoring " + what + ": " + e.what());
    }
    return Json::object();
}

}  // namespace orrenta
