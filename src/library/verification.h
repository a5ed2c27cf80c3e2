// Verification before Play: which files of an installation must be fetched again, and which
// files have left the manifest. Plain functions over manifests and the game folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "data/json.h"

namespace orrenta {

// What the decision knows about one remote file record.
struct FileCheck {
    bool exists = false;            // something is at its place (links followed)
    bool has_local_record = false;  // the local manifest lists the same path text
    // Views into the manifests, which outlive the check.
    std::string_view remote_md5;    // "" = no digest
    std::string_view recorded_md5;  // the local record's digest, "" = none
};

struct FileDecision {
    bool fetch = false;
    std::string reason;
    std::string failure_log;  // the log line of a digest that could not be computed, if any
};

// Thrown by a digest function to stop a whole check (Verify files cancelled): it ends the
// plan instead of counting as a file that could not be read.
struct VerificationCancelled : std::runtime_error {
    VerificationCancelled() : std::runtime_error("cancelled") {}
};

// The decision table. `digest` computes the file's MD5 (and may throw); it is called only
// when the decision needs the file's content. `place` names the file in the failure line.
// VerificationCancelled passes through.
FileDecision decide_file(const FileCheck& check, const std::string& place,
                         const std::function<std::string()>& digest);

// MD5 of a file, read in 8192-byte pieces. Throws std::runtime_error when it cannot be read.
std::string file_md5(const std::filesystem::path& path);

// The same, looking at `cancelled` before every piece, so that a stop needs no more than one
// piece even inside a file of many gigabytes: throws VerificationCancelled once it is set.
std::string cancellable_file_md5(const std::filesystem::path& path,
                                 const std::atomic<bool>& cancelled);

// The local manifest of a game folder: null when there is none (no file, unreadable or
// unparsable - logged as "Failed to read local manifest: {error}" - or an absent value).
// Throws when it is present but not an object.
Json read_local_manifest(const std::filesystem::path& game_folder);

struct VerificationPlan {
    Json downloads = Json::array();          // download entries, in manifest order
    int skipped_without_url = 0;             // files to fetch that no URL could be formed for
    std::vector<std::string> skipped_paths;  // their path texts
    std::vector<std::string> outdated;       // local path texts that the remote no longer lists
};

// Compares `remote` with the local manifest (`local`, null for none) and the files in
// `game_folder`, logging as it goes. `fallback_base` is the installed record's `base_url`.
// Throws on a manifest that cannot be used: not an object, a record without `path`, a path
// that would leave the game folder, a digest that is not text.
VerificationPlan plan_verification(
    const Json& remote, const Json& local, const std::filesystem::path& game_folder,
    const Json& fallback_base,
    const std::function<std::string(const std::filesystem::path&)>& digest = file_md5);

// The manifest that an update records once its files are fetched: `remote` with the digest of
// every skipped path taken out, so a file that could not be fetched is checked again next time
// instead of being trusted as current.
Json manifest_to_record(const Json& remote, const std::vector<std::string>& skipped_paths);

// Deletes the files at the `outdated` paths, never through a refused path, never at the
// place of a remote record, never through a folder link that leads out of the game folder;
// a link at such a path is removed as a link. Logs each removal and each failure.
void remove_outdated_files(const std::vector<std::string>& outdated, const Json& remote,
                           const std::filesystem::path& game_folder);

}  // namespace orrenta
