// The files of one download entry inside its game folder: the file at its place and its
// part file, both reached through their folder's descriptor, never through a link. Download
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fd.h"
#include "data/json.h"
#include "data/paths.h"

namespace orrenta {

struct EntryFiles {
    std::shared_ptr<UniqueFd> folder;  // the file's folder, opened without following links
    std::string leaf;                  // its name there
    std::string part;                  // "<leaf>.part"
    std::filesystem::path place;       // for messages
    std::filesystem::path part_path;   // for messages
    std::string path_text;             // the manifest path as listed, for messages

    int dir() const { return folder->get(); }
    // The record of a part file fetched in segments, beside it; it goes with the part file.
    std::string sidecar() const { return part + kSegmentRecordSuffix; }
    std::filesystem::path sidecar_path() const { return part_path.string() + kSegmentRecordSuffix; }
    // Whether anything (a link too) is at the record's name.
    bool sidecar_exists() const;

    // Creates the part file afresh for writing: whatever is at its name (an old part file, a
    // FIFO, a hard link to a file elsewhere) goes first and is never opened. Throws.
    UniqueFd create_part() const;
    // Opens the part file that an earlier run left, for writing on at its end, when it is a
    // regular file with no other name (no hard link leads elsewhere); sets `size`. Nothing
    // otherwise.
    std::optional<UniqueFd> open_part_to_continue(long long& size) const;
    // Another descriptor of the part file this run made or continued (a regular file with no
    // other name), for writing at `offset`. Throws.
    UniqueFd open_part_at(long long offset) const;
    // Removes the part file and its record; failures are ignored.
    void drop_part() const;
    // The size of the regular file at the place; nothing for no file or another kind.
    std::optional<long long> size_in_place() const;
    // The MD5 of the regular file at the place; nothing when it cannot be read.
    std::optional<std::string> md5_in_place() const;
    // Replaces the file at the place by the part file and gives it execute bits where it is
    // a program by name or by `head`, its first bytes. Throws when it cannot be moved.
    void put_in_place(const std::string& head) const;
};

// Removes what the download list `downloads` left unfinished in `game_folder`: each file's
// part file "<name>.part" and the helper files beside it ("<name>.part.*"), as a cancel does.
// A name of a file in place (listed in `downloads` or in `manifest`) is never removed, nor a
// folder. The folders are walked without following a symbolic link, so nothing outside the
// game folder is touched; a path the manifest path rule refuses is skipped. Failures are
// ignored; the count removed is returned. Any thread.
int drop_part_files(const std::filesystem::path& game_folder, const Json& downloads,
                    const Json& manifest);

}  // namespace orrenta
