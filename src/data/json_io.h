// Reading and writing JSON files.
#pragma once

#include <filesystem>
#include <string>

#include "base/fd.h"  // errno_text, used with these functions
#include "data/json.h"

namespace orrenta {

// Writes `value` in the indented layout through "<path>.tmp" and one atomic rename.
// Logs "Writing JSON to: ...", "File replaced successfully: ..."; on failure logs
// "JSON write failed: {error}" and throws std::runtime_error with the same text.
// Writes of the same target are serialised within the process.
void safe_write_json(const std::filesystem::path& path, const Json& value);

// Whole file as bytes; throws std::runtime_error naming the file on failure.
std::string read_file(const std::filesystem::path& path);

// Reads and parses a JSON file; throws on any failure.
Json read_json_file(const std::filesystem::path& path);

// Creates or empties `path` with mode 0600 from the first byte (an existing file's mode is
// fixed before anything is written) and writes `content`. With `no_follow`, a symbolic link
// at `path` is refused. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, const std::string& content,
                        bool no_follow = false);

}  // namespace orrenta
