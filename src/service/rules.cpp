#include "service/rules.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "data/paths.h"
#include "service/settings.h"

namespace orrenta {

bool url_under_base(const std::string& url, const std::string& base) {
    if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
    if (url.size() == base.size()) return true;
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

std::optional<std::string> token_of(const Json& auth_data) {
    if (!auth_data.is_object()) return std::nullopt;
    auto it = auth_data.find("idToken");
    if (it == auth_data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Headers bearer_header(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Headers bearer_headers(const std::string& url, const std::optional<std::string>& token) {
    if (!token || token->empty() || !url_under_base(url, settings().api_base_url)) return {};
    return bearer_header(*token);
}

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

std::optional<std::string> manifest_relative_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const std::vector<std::string> segments = manifest_segments(path);
    if (segments.empty()) return std::nullopt;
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

bool is_safe_folder_name(const Json& id) {
    if (!id.is_string()) return false;
    const std::string& s = id.get_ref<const std::string&>();
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::filesystem::path game_folder_of(const Json& id) {
    if (!is_safe_folder_name(id)) {
        throw std::runtime_error("game id " +
                                 (id.is_string() ? "\"" + text_of(id) + "\"" : text_of(id)) +
                                 " is not a valid folder name");
    }
    return library_dir() / id.get<std::string>();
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

// The first key below `folder` ("folder/..."), if any.
const std::string* first_inside(const std::map<std::string, std::string>& places,
                                const std::string& folder, std::string* inside_path) {
    const std::string prefix = folder + "/";
    auto it = places.lower_bound(prefix);
    if (it == places.end() || it->first.compare(0, prefix.size(), prefix) != 0) return nullptr;
    *inside_path = it->second;
    return &it->first;
}

}  // namespace

std::optional<std::string> unsettled_manifest_text(const Json& manifest,
                                                   const std::filesystem::path& game_folder) {
    const size_t root_length = game_folder.string().size() + 1;  // with its "/"
    const size_t part_length = std::strlen(".part");
    std::vector<std::pair<std::string, std::string>> order;  // key, path text
    std::map<std::string, std::string> places;               // key -> path text
    for (const Json& record : manifest_file_records(manifest)) {
        const Json& path_value = record["path"];
        const auto key = place_key(path_value);
        if (!key) continue;
        const std::string& path = path_value.get_ref<const std::string&>();
        // The part file is the longest name written for the file.
        if (root_length + key->size() + part_length >= PATH_MAX) {
            return "file path too long for the file system: " + path;
        }
        const size_t leaf = key->rfind('/') == std::string::npos ? 0 : key->rfind('/') + 1;
        if (has_name_longer_than(*key, NAME_MAX) || key->size() - leaf + part_length > NAME_MAX) {
            return "file name too long: " + path;
        }
        const auto [known, inserted] = places.emplace(*key, path);
        if (!inserted) {
            return "duplicate file path " + path + " (same place as " + known->second + ")";
        }
        order.emplace_back(*key, path);
    }
    for (const auto& [key, path] : order) {
        const std::string part = key + ".part";
        if (auto other = places.find(part); other != places.end()) {
            return "file path " + other->second + " is the part file of " + path;
        }
        std::string inside;
        if (first_inside(places, key, &inside)) {
            return "file path " + path + " is also the folder of " + inside;
        }
        if (first_inside(places, part, &inside)) {
            return "file path " + inside + " lies inside the part file of " + path;
        }
    }
    return std::nullopt;
}

void require_settled_manifest(const Json& manifest, const std::filesystem::path& game_folder) {
    if (auto problem = unsettled_manifest_text(manifest, game_folder)) {
        throw std::runtime_error(*problem);
    }
}

std::string price_text(const Json& price) { return number_text(price); }

double price_of(const Json& entry) {
    const Json price = member_or(entry, "price", 0);
    return price.is_number() ? price.get<double>() : 0.0;
}

}  // namespace orrenta
