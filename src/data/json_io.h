// Reading and writing JSON files.
#pragma once

#include <filesystem>
#include <string>

#include "base/fd.h"  // errno_text, used with these functions
#include "data/json.h"

namespace orrenta {

// The largest JSON file the launcher reads (a database, a sign-in file, a local manifest).
constexpr size_t kMaxJsonFileBytes = 64u << 20;

// Writes `value` in the indented layout through a fresh temporary file beside it
// ("<path>.tmp.<random>", created exclusively, synced) and one atomic rename, so two writers
// (threads or processes) never share a temporary file and a reader sees the old or the new
// file whole. Logs "Writing JSON to: ...", "File replaced successfully: ..."; on failure logs
// "JSON write failed: {error}" and throws std::runtime_error with the same text.
void safe_write_json(const std::filesystem::path& path, const Json& value);

// Whole regular file as bytes, at most kMaxJsonFileBytes; never blocks on a FIFO or device.
// Links::refuse for files in a game folder. Throws std::runtime_error naming the file.
std::string read_file(const std::filesystem::path& path, Links links = Links::follow);

// Reads and parses a JSON file as read_file does; throws on any failure.
Json read_json_file(const std::filesystem::path& path, Links links = Links::follow);

// A file of our own that holds one JSON object, read without following a link: an empty
// object when it is missing, and when it cannot be used (with the log line "Ignoring
// {what}: {why}"). Never throws.
Json read_json_object_or_empty(const std::filesystem::path& path, const std::string& what);

// Replaces `path` by a file of mode 0600 holding `content`, through a 0600 temporary file and
// one rename: an existing file, link, hard link or FIFO at `path` is replaced, never written
// through. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, const std::string& content);

}  // namespace orrenta
