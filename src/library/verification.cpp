#include "library/verification.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>

#include "base/fd.h"
#include "base/log.h"
#include "data/json_io.h"
#include "library/game_folder_ops.h"
#include "service/md5.h"
#include "service/rules.h"

namespace orrenta {

namespace fs = std::filesystem;

namespace {

std::string first8(const std::string& digest) { return digest.substr(0, 8); }

// "" for no digest; the text otherwise.
std::string digest_of(const Json& record) {
    const Json md5 = member_or(record, "md5", nullptr);
    if (md5.is_null()) return {};
    if (!md5.is_string()) {
        throw std::runtime_error("md5 of " + text_of(member_or(record, "path", nullptr)) +
                                 " is not text");
    }
    return md5.get<std::string>();
}

const std::string& path_text(const Json& record) {
    const auto path = record.is_object() ? record.find("path") : record.end();
    if (path == record.end() || !path->is_string()) {
        const std::string shown = path == record.end() ? "(none)" : path->dump();
        throw std::runtime_error("file path " + shown + " is not text");
    }
    return path->get_ref<const std::string&>();
}

fs::path place_of(const std::string& path, const fs::path& game_folder) {
    auto place = manifest_place(path, game_folder);
    if (!place) throw std::runtime_error("refused file path: " + path);
    return *place;
}

}  // namespace

FileDecision decide_file(const FileCheck& check, const std::string& place,
                         const std::function<std::string()>& digest) {
    FileDecision decision;
    if (!check.exists) {
        decision.fetch = true;
        decision.reason = "missing";
        return decision;
    }
    if (check.remote_md5.empty()) return decision;
    if (check.has_local_record && !check.recorded_md5.empty()) {
        if (check.recorded_md5 != check.remote_md5) {
            decision.fetch = true;
            decision.reason = "hash mismatch (local: " + first8(check.recorded_md5) +
                              "... != remote: " + first8(check.remote_md5) + "...)";
        }
        return decision;
    }
    std::string computed;
    try {
        computed = digest();
    } catch (const std::exception& e) {
        decision.fetch = true;
        if (check.has_local_record) {
            decision.failure_log = "Failed to compute MD5 for " + place + ": " + e.what();
            decision.reason = "hash verification failed";
        } else {
            decision.failure_log = std::string("Failed to compute MD5: ") + e.what();
            decision.reason = "verification failed";
        }
        return decision;
    }
    if (computed != check.remote_md5) {
        decision.fetch = true;
        decision.reason = check.has_local_record ? "computed hash mismatch (" + first8(computed) +
                                                       "... != " + first8(check.remote_md5) + "...)"
                                                 : "no local manifest, hash mismatch";
    }
    return decision;
}

std::string file_md5(const fs::path& path) {
    const std::string name = path.string();
    // Non-blocking and link-free: a FIFO at a file's place must not stall the verification,
    // and a link is no installed file (it is fetched again, which replaces it).
    const UniqueFd fd = open_regular_file(name, Links::refuse);
    Md5 md5;
    std::array<char, 8192> piece;
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece.data(), piece.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("read " + name));
        }
        if (n == 0) break;
        md5.update(piece.data(), static_cast<size_t>(n));
    }
    return md5.hex_digest();
}

Json read_local_manifest(const fs::path& game_folder) {
    const fs::path file = game_folder / "manifest.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) return nullptr;
    Json local;
    try {
        local = read_json_file(file, Links::refuse);
    } catch (const std::exception& e) {
        log(std::string("Failed to read local manifest: ") + e.what());
        return nullptr;
    }
    if (is_absent(local)) return nullptr;
    if (!local.is_object()) throw std::runtime_error("local manifest is not a JSON object");
    return local;
}

VerificationPlan plan_verification(const Json& remote, const Json& local,
                                   const fs::path& game_folder, const Json& fallback_base,
                                   const std::function<std::string(const fs::path&)>& digest) {
    const Json remote_records = manifest_file_records(remote);
    require_settled_manifest(remote, game_folder);

    // Later records win when two share a path text.
    std::map<std::string, const Json*> local_records;
    Json local_list = Json::array();
    if (!local.is_null()) {
        local_list = manifest_file_records(local);
        for (const Json& record : local_list) local_records[path_text(record)] = &record;
    }

    log("Comparing " + std::to_string(remote_records.size()) +
        " remote files with local installation");

    VerificationPlan plan;
    std::set<std::string> remote_paths;
    for (const Json& record : remote_records) {
        const std::string& path = path_text(record);
        remote_paths.insert(path);
        const fs::path place = place_of(path, game_folder);

        FileCheck check;
        std::error_code ec;
        check.exists = fs::exists(place, ec);
        check.remote_md5 = digest_of(record);
        auto local_it = local_records.find(path);
        check.has_local_record = local_it != local_records.end();
        if (check.has_local_record) check.recorded_md5 = digest_of(*local_it->second);

        const FileDecision decision =
            decide_file(check, place.string(), [&] { return digest(place); });
        if (!decision.failure_log.empty()) log(decision.failure_log);
        if (!decision.fetch) continue;

        const auto url = file_url(record, remote, fallback_base);
        if (!url) {
            log("ERROR: No URL for " + path);
            ++plan.skipped_without_url;
            plan.skipped_paths.push_back(path);
            continue;
        }
        plan.downloads.push_back(make_download_entry(record, *url));
        log("✓ Will download " + path + " - Reason: " + decision.reason);
    }

    for (const auto& [path, record] : local_records) {
        (void)record;
        if (remote_paths.count(path) == 0) plan.outdated.push_back(path);
    }
    return plan;
}

void remove_outdated_files(const std::vector<std::string>& outdated, const Json& remote,
                           const fs::path& game_folder) {
    std::set<fs::path> remote_places;
    for (const Json& record : manifest_file_records(remote)) {
        if (auto place = manifest_place(record["path"], game_folder)) {
            remote_places.insert(place->lexically_normal());
        }
    }
    std::error_code ec;
    const fs::path real_folder = fs::canonical(game_folder, ec);
    if (ec) return;  // no game folder, nothing to remove

    for (const std::string& path : outdated) {
        const auto place = manifest_place(path, game_folder);
        if (!place || remote_places.count(place->lexically_normal()) != 0) continue;
        struct stat st {};
        if (::lstat(place->c_str(), &st) != 0) continue;  // nothing there

        // The last component is removed as it is (a link as a link). The folder above it is
        // opened first and checked where it really lies; the removal then goes through that
        // descriptor, so a folder swapped for a link meanwhile cannot lead it outside.
        const UniqueFd parent(
            ::open(place->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto real_parent = parent.valid() ? real_path_of(parent.get()) : std::nullopt;
        if (!real_parent || !lies_within(*real_parent, real_folder)) {
            log("✗ Failed to remove " + path + ": " + place->parent_path().string() +
                " leads outside the game folder");
            continue;
        }
        if (::unlinkat(parent.get(), place->filename().c_str(), 0) != 0) {
            log("✗ Failed to remove " + path + ": " + errno_text("unlink " + place->string()));
            continue;
        }
        log("✓ Removed outdated file: " + path);
    }
}

Json manifest_to_record(const Json& remote, const std::vector<std::string>& skipped_paths) {
    if (skipped_paths.empty()) return remote;
    const std::set<std::string> skipped(skipped_paths.begin(), skipped_paths.end());
    Json recorded = remote;
    const auto files = recorded.is_object() ? recorded.find("files") : recorded.end();
    if (files == recorded.end() || !files->is_array()) return recorded;
    for (Json& record : *files) {
        const Json path = member_or(record, "path", nullptr);
        if (path.is_string() && skipped.count(path.get<std::string>()) != 0) record.erase("md5");
    }
    return recorded;
}

}  // namespace orrenta
