// Rules that every part of the launcher applies alike to manifests: sizes, file URLs and the
// places of manifest paths. The bearer rule, folder names and prices have headers of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/json.h"

namespace orrenta {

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

// --- file URLs and places ---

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

}  // namespace orrenta
