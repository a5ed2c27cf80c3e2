// Plain rules of installing: download lists, the preparation's texts, progress values and
// the installed record. How each file is fetched: install/fetch_rules.h.
#pragma once

#include <QString>
#include <filesystem>
#include <optional>
#include <string>

#include "data/json.h"

namespace orrenta {

// How long the manifest fetch of an install may take (and its fetch again for an expired
// address): the same document from the same server.
constexpr int kManifestTimeoutSeconds = 20;

// One download entry per file record of `manifest`, in order, by the file URL rule with the
// entry's `base_url` as the fallback base. Throws std::runtime_error with the manifest
// reader's description, the path rule's refusal (refused_path_text), or "missing file url for
// {path}".
Json build_download_list(const Json& manifest, const Json& game_entry);

// "Insufficient disk space!..." of the Disk Space Error box.
QString disk_space_error_text(long long required_bytes, long long free_bytes);

// "Ready to download {title}..." of the Confirm Installation question.
QString confirm_installation_text(const Json& game_entry, long long download_bytes,
                                  long long free_bytes);

// Percentage of a running download: bytes over the total when the total is above 0, else
// (k + 0.5) / n for the file at position k of n; cut toward zero and kept within 0..100.
int download_percentage(long long bytes_received, long long total, size_t position, size_t count);

// The installed record of a game: its twelve members in their fixed order, copied from
// `source` (catalogue entry or library entry) with defaults only for missing keys, and
// `version` from the manifest.
Json make_installed_record(const Json& source, const Json& manifest);

// Title for status texts: the entry's `title` when it is set, else its id.
QString title_or_id(const Json& entry);

}  // namespace orrenta
