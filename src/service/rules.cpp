#include "service/rules.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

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

std::optional<std::filesystem::path> manifest_place(const std::string& path,
                                                    const std::filesystem::path& game_folder) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    const std::vector<std::string> segments = manifest_segments(path);
    if (segments.empty()) return std::nullopt;
    std::filesystem::path place = game_folder;
    for (const std::string& segment : segments) {
        if (segment == "..") return std::nullopt;
        place /= segment;
    }
    return place;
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

Json manifest_file_records(const Json& manifest) {
    if (!manifest.is_object()) throw std::runtime_error("manifest is not a JSON object");
    auto it = manifest.find("files");
    if (it == manifest.end()) return Json::array();
    if (!it->is_array()) throw std::runtime_error("manifest 'files' is not an array");
    for (const Json& record : *it) {
        if (!record.is_object()) throw std::runtime_error("manifest file record is not an object");
        if (!record.contains("path"))
            throw std::runtime_error("manifest file record has no 'path'");
    }
    return *it;
}

std::string price_text(const Json& price) { return number_text(price); }

double price_of(const Json& entry) {
    const Json price = member_or(entry, "price", 0);
    return price.is_number() ? price.get<double>() : 0.0;
}

}  // namespace orrenta
