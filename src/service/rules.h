// Rules that every part of the launcher applies alike to game entries and manifests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"
#include "service/http_client.h"

namespace orrenta {

// --- bearer-token rule ---

// True when `url` lies under `base`: it equals the base, or the base is followed by "/", "?"
// or "#", so a look-alike host never matches.
bool url_under_base(const std::string& url, const std::string& base);

// The token of auth data: its `idToken` exactly as held when it is text (an empty one too: the
// game's hand-off file gets it as held), or nothing. An empty token is never sent as a bearer.
std::optional<std::string> token_of(const Json& auth_data);

// {"Authorization": "Bearer {token}"} when a token is held and `url` lies under
// API_BASE_URL; no headers otherwise.
Headers bearer_headers(const std::string& url, const std::optional<std::string>& token);

// The header itself, for the calls that send it whatever the URL.
Headers bearer_header(const std::string& token);

// --- sizes ---

// Whole-number reading of a `size`: absent -> 0, numbers cut toward zero, decimal text with
// optional sign and blanks, true -> 1. Nothing when it cannot be read.
std::optional<long long> read_whole_number(const Json& value);

// Sum of the entries' sizes (missing -> 0); unreadable sizes add nothing.
long long calculate_total_download_size(const Json& downloads);

// Sum of the `size` of every file record of a manifest, unreadable ones adding nothing.
// Throws std::runtime_error when `files` or a record is not of the expected kind.
long long manifest_files_size(const Json& manifest);

// A byte count as "512.00 B", "1.50 KB", ... "PB".
std::string format_bytes(double bytes);

// --- file URLs, paths, folders ---

// The file URL rule: the record's own `url` when set, else the base (manifest `base_url`
// when set, else `fallback_base`) joined with the path by exactly one "/"; nothing when no
// base applies.
std::optional<std::string> file_url(const Json& record, const Json& manifest,
                                    const Json& fallback_base);

// The segments of a manifest path: "/" is the only separator and empty segments are dropped
// ("a//b/" -> {"a", "b"}). Says nothing about whether the path is accepted.
std::vector<std::string> manifest_segments(const std::string& path);

// The manifest path rule: where `path` lies inside `game_folder`, or nothing when the path
// is refused ("..", nothing left, NUL, or a name at the folder's root that belongs to the
// launcher: "manifest.json", "auth_token.txt", or anything below them).
std::optional<std::filesystem::path> manifest_place(const std::string& path,
                                                    const std::filesystem::path& game_folder);

// The same rule as a path relative to the game folder: the non-empty segments of `path`
// joined by "/", or nothing when the path is refused.
std::optional<std::string> manifest_relative_path(const std::string& path);

// Why the path rule refuses `path`, for the user: "file path {path} is reserved for the
// launcher" for the launcher's own names, "refused file path: {path}" otherwise.
std::string refused_path_text(const std::string& path);

// Same rule for a JSON value; a value that is not text is refused.
std::optional<std::filesystem::path> manifest_place(const Json& path,
                                                    const std::filesystem::path& game_folder);

// A game id may become a folder name: non-empty text, not "." or "..", no "/" or NUL.
bool is_safe_folder_name(const Json& id);

// LIBRARY_DIR joined with a safe id; throws std::runtime_error for an unsafe one.
std::filesystem::path game_folder_of(const Json& id);

// {"path", "url", "size", "md5"} of one file record (size missing -> 0, md5 missing -> "").
Json make_download_entry(const Json& record, const std::string& url);

// The `files` of a manifest (missing -> none). Throws when the manifest is not an object,
// `files` is not an array, or a record is not an object with a `path`. The result refers
// into `manifest` (or to a shared empty array).
const Json& manifest_file_records(const Json& manifest);

// Refuses a manifest whose files could never all settle in `game_folder`, naming the path:
// two records at one place (after the path rule), a place or its part file beyond the file
// system's limits (PATH_MAX for the whole path, NAME_MAX for a name), a record whose part
// file ("{place}.part") is another record's place, and a place that another record needs as
// a folder. Paths the path rule refuses are left to their readers. Nothing when it can settle.
// Throws as manifest_file_records does.
std::optional<std::string> unsettled_manifest_text(const Json& manifest,
                                                   const std::filesystem::path& game_folder);

// Throws std::runtime_error with unsettled_manifest_text when there is one.
void require_settled_manifest(const Json& manifest, const std::filesystem::path& game_folder);

// --- texts ---

// A price as the JSON number it is: 5 -> "5", 9.99 -> "9.99", 10.0 -> "10.0",
// 1e2 -> "100.0", 1e16 -> "1e+16", 0.00001 -> "1e-05".
std::string price_text(const Json& price);

// The price (missing -> 0) as a number; not a number -> 0.
double price_of(const Json& entry);

}  // namespace orrenta
