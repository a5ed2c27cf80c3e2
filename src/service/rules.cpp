#include "service/rules.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "data/paths.h"

namespace orrenta {

std::optional<long long> read_whole_number(const Json& value) {
    if (is_absent(value)) return 0;
    switch (value.type()) {
        case Json::value_t::boolean:
            return 1;  // false is absent
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) {
                return std::nullopt;
            }
            return static_cast<long long>(n);
        }
        case Json::value_t::number_float: {
            const double d = std::trunc(value.get<double>());
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
            return static_cast<long long>(d);
        }
        case Json::value_t::string: {
            const std::string& s = value.get_ref<const std::string&>();
            size_t i = 0, end = s.size();
            while (i < end && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
            while (end > i && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
            bool negative = false;
            if (i < end && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
            if (i == end) return std::nullopt;
            long long n = 0;
            for (; i < end; ++i) {
                const char c = s[i];
                if (c < '0' || c > '9') return std::nullopt;
                if (n > (std::numeric_limits<long long>::max() - (c - '0')) / 10) {
                    return std::nullopt;
                }
                n = n * 10 + (c - '0');
            }
            return negative ? -n : n;
        }
        default:
            return std::nullopt;
    }
}

long long calculate_total_download_size(const Json& downloads) {
    long long total = 0;
    if (!downloads.is_array()) return 0;
    for (const Json& entry : downloads) {
        if (auto n = read_whole_number(member_or(entry, "size", 0)))
            total = add_saturating(total, *n);
    }
    return total;
}

long long manifest_files_size(const Json& manifest) {
    long long total = 0;
    for (const Json& record : manifest_file_records(manifest)) {
        const Json size = member_or(record, "size", 0);
        if (is_absent(size)) continue;
        if (auto n = read_whole_number(size)) total = add_saturating(total, *n);
    }
    return total;
}

std::string format_bytes(double bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    double value = bytes;
    const char* unit = "PB";
    for (const char* u : units) {
        if (value < 1024) {
            unit = u;
            break;
        }
        value /= 1024;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f %s", value, unit);
    return buffer;
}

std::optional<std::string> file_url(const Json& record, const Json& manifest,
                                    const Json& fallback_base) {
    if (is_set(record, "url")) return text_of(record["url"]);
    const Json base = is_set(manifest, "base_url") ? manifest["base_url"] : fallback_base;
    if (is_absent(base)) return std::nullopt;
    std::string joined = text_of(base);
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    std::string path = text_of(member_or(record, "path", ""));
    size_t start = path.find_first_not_of('/');
    return joined + "/" + (start == std::string::npos ? std::string() : path.substr(start));
}

std::vector<std::string> manifest_segments(const std::string& path) {
    return split_skipping_empty(path, '/');
}

namespace {

// The local manifest and the game's sign-in hand-off file: a game file of either name would be
// overwritten by the launcher, or hand the launcher's content to the game as its own.
bool names_launcher_file(const std::vector<std::string>& segments) {
    for (const std::string& segment : segments) {
        if (segment == ".") continue;  // "./manifest.json" is the same place
        return segment == kLocalManifestName || segment == "auth_token.txt";
    }
    return false;
}

}  // namespace

std::string refused_path_text(const std::string& path) {
    if (path.find('\0') == std::string::npos && names_launcher_file(manifest_segments(path))) {
        return "file path " + path + " is reserved for the launcher";
    }
    return "refused file path: " + path;
}

std::optional<std::string> manifest_relative_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const std::vector<std::string> segments = manifest_segments(path);
    if (segments.empty() || names_launcher_file(segments)) return std::nullopt;
    // Joined as text and made a path once: appending segment by segment costs quadratic time
    // in the number of segments, which an outside manifest chooses.
    std::string relative;
    relative.reserve(path.size());
    for (const std::string& segment : segments) {
        if (segment == "..") return std::nullopt;
        if (!relative.empty()) relative += '/';
        relative += segment;
    }
    return relative;
}

std::optional<std::filesystem::path> manifest_place(const std::string& path,
                                                    const std::filesystem::path& game_folder) {
    const auto relative = manifest_relative_path(path);
    if (!relative) return std::nullopt;
    return game_folder / *relative;
}

std::optional<std::filesystem::path> manifest_place(const Json& path,
                                                    const std::filesystem::path& game_folder) {
    if (!path.is_string()) return std::nullopt;
    return manifest_place(path.get_ref<const std::string&>(), game_folder);
}

Json make_download_entry(const Json& record, const std::string& url) {
    Json entry = Json::object();
    entry["path"] = member_or(record, "path", nullptr);
    entry["url"] = url;
    entry["size"] = member_or(record, "size", 0);
    entry["md5"] = member_or(record, "md5", "");
    return entry;
}

const Json& manifest_file_records(const Json& manifest) {
    static const Json none = Json::array();
    if (!manifest.is_object()) throw std::runtime_error("manifest is not a JSON object");
    auto it = manifest.find("files");
    if (it == manifest.end()) return none;
    if (!it->is_array()) throw std::runtime_error("manifest 'files' is not an array");
    for (const Json& record : *it) {
        if (!record.is_object()) throw std::runtime_error("manifest file record is not an object");
        if (!record.contains("path"))
            throw std::runtime_error("manifest file record has no 'path'");
    }
    return *it;
}

namespace {

// The place of a manifest path below its game folder as "a/b" with "." and empty segments
// dropped, so two texts for one place on disk meet; nothing for a refused path.
// Linear in the path's length: an outside manifest chooses it.
std::optional<std::string> place_key(const Json& path_value) {
    if (!path_value.is_string()) return std::nullopt;
    const std::string& path = path_value.get_ref<const std::string&>();
    if (path.find('\0') != std::string::npos) return std::nullopt;
    std::string key;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string_view segment(path.data() + pos, slash - pos);
        pos = slash + 1;
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") return std::nullopt;
        if (!key.empty()) key += '/';
        key += segment;
    }
    if (key.empty()) return std::nullopt;
    return key;
}

bool has_name_longer_than(const std::string& key, size_t limit) {
    size_t start = 0;
    while (start <= key.size()) {
        size_t slash = key.find('/', start);
        if (slash == std::string::npos) slash = key.size();
        if (slash - start > limit) return true;
        start = slash + 1;
    }
    return false;
}

// One usable record of a manifest: its place key, its path text and its position.
struct Place {
    std::string key;
    const std::string* path = nullptr;
    size_t order = 0;
};

// Places sorted by key; records of one place keep their manifest order.
using SortedPlaces = std::vector<const Place*>;

SortedPlaces::const_iterator first_at_or_after(const SortedPlaces& sorted, std::string_view key) {
    return std::lower_bound(sorted.begin(), sorted.end(), key,
                            [](const Place* p, std::string_view k) { return p->key < k; });
}

// The record whose place is below `folder` ("folder/...") with the smallest key, if any.
// `probe` is scratch space, kept from call to call.
const Place* first_inside(const SortedPlaces& sorted, std::string_view folder, std::string& probe) {
    probe.assign(folder);
    probe += '/';
    const auto it = first_at_or_after(sorted, probe);
    if (it == sorted.end() || (*it)->key.compare(0, probe.size(), probe) != 0) return nullptr;
    return *it;
}

}  // namespace

std::optional<std::string> unsettled_manifest_text(const Json& manifest,
                                                   const std::filesystem::path& game_folder) {
    // Sorted keys instead of a tree of copies: a manifest may list tens of thousands of files,
    // and Play checks it before every start.
    const size_t root_length = game_folder.string().size() + 1;  // with its "/"
    const size_t part_length = std::strlen(kPartSuffix);
    std::vector<Place> places;
    std::optional<std::pair<size_t, std::string>> first_refused;  // order, text
    const Json& records = manifest_file_records(manifest);
    places.reserve(records.size());
    for (const Json& record : records) {
        const Json& path_value = record["path"];
        auto key = place_key(path_value);
        if (!key) continue;
        const std::string& path = path_value.get_ref<const std::string&>();
        const size_t order = places.size();
        if (!first_refused) {
            // The part file is the longest name written for the file.
            if (root_length + key->size() + part_length >= PATH_MAX) {
                first_refused.emplace(order, "file path too long for the file system: " + path);
            } else if (has_name_longer_than(*key, NAME_MAX) ||
                       path_leaf(*key).size() + part_length > NAME_MAX) {
                first_refused.emplace(order, "file name too long: " + path);
            }
        }
        places.push_back(Place{std::move(*key), &path, order});
    }

    SortedPlaces sorted;
    sorted.reserve(places.size());
    for (const Place& place : places) sorted.push_back(&place);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Place* a, const Place* b) { return a->key < b->key; });

    // The earliest record, in manifest order, whose place an earlier record already has;
    // a refusal by the limits comes first when its record is not later.
    const Place* duplicate = nullptr;
    const Place* original = nullptr;
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i]->key != sorted[i - 1]->key) continue;
        if (i >= 2 && sorted[i - 2]->key == sorted[i]->key) continue;  // not the group's second
        if (duplicate == nullptr || sorted[i]->order < duplicate->order) {
            duplicate = sorted[i];
            original = sorted[i - 1];
        }
    }
    if (first_refused && (duplicate == nullptr || first_refused->first <= duplicate->order)) {
        return first_refused->second;
    }
    if (duplicate != nullptr) {
        return "duplicate file path " + *duplicate->path + " (same place as " + *original->path +
               ")";
    }

    // Every conflict below needs a key that extends the place's key, and the keys that extend
    // one follow it directly in sorted order: most places need no search at all.
    std::vector<bool> extended(places.size(), false);
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        const std::string& key = sorted[i]->key;
        extended[sorted[i]->order] = sorted[i + 1]->key.compare(0, key.size(), key) == 0;
    }
    std::string part;
    std::string probe;
    for (const Place& place : places) {
        if (!extended[place.order]) continue;
        part.assign(place.key);
        part += kPartSuffix;
        if (const auto other = first_at_or_after(sorted, part);
            other != sorted.end() && (*other)->key == part) {
            return "file path " + *(*other)->path + " is the part file of " + *place.path;
        }
        // The record beside the part file of a file fetched in segments.
        const size_t part_size = part.size();
        part += kSegmentRecordSuffix;
        if (const auto other = first_at_or_after(sorted, part);
            other != sorted.end() && (*other)->key == part) {
            return "file path " + *(*other)->path + " is the part file's record of " + *place.path;
        }
        part.resize(part_size);
        if (const Place* inside = first_inside(sorted, place.key, probe)) {
            return "file path " + *place.path + " is also the folder of " + *inside->path;
        }
        if (const Place* inside = first_inside(sorted, part, probe)) {
            return "file path " + *inside->path + " lies inside the part file of " + *place.path;
        }
    }
    return std::nullopt;
}

void require_settled_manifest(const Json& manifest, const std::filesystem::path& game_folder) {
    if (auto problem = unsettled_manifest_text(manifest, game_folder)) {
        throw std::runtime_error(*problem);
    }
}

}  // namespace orrenta
