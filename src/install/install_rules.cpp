/*
 * Builds the plain pieces of an installation from Json: the download list from a manifest, the
 * texts of the disk-space error and the confirmation question, the progress percentage and the
 * installed record, using defaults where members are absent.
 */
#include "install/install_rules.h"

#include <stdexcept>

#include "data/paths.h"
#include "service/rules.h"

namespace orrenta {

Json build_download_list(const Json& manifest, const Json& game_entry) {
    const Json records = manifest_file_records(manifest);
    const Json fallback_base = member_or(game_entry, "base_url", nullptr);
    Json downloads = Json::array();
    for (const Json& record : records) {
        // Refused here, before any file is fetched, rather than by the worker halfway through.
        const Json& path = record["path"];
        // Each record's path is checked before its URL is looked up, so one bad path makes the
        // whole call throw and return no list.
        if (!path.is_string() || !manifest_relative_path(path.get_ref<const std::string&>())) {
            throw std::runtime_error(refused_path_text(text_of(path)));
        }
        // fallback_base is null when the game entry has no base_url; when no URL can be formed,
        // the next line throws.
        auto url = file_url(record, manifest, fallback_base);
        if (!url) throw std::runtime_error("missing file url for " + text_of(record["path"]));
        downloads.push_back(make_download_entry(record, *url));
    }
    return downloads;
}

namespace {
QString bytes_text(long long bytes) {
    return QString::fromStdString(format_bytes(static_cast<double>(bytes)));
}
}  // namespace

QString disk_space_error_text(long long required_bytes, long long free_bytes) {
    return QStringLiteral("Insufficient disk space!\n\nRequired: %1\nAvailable: %2\nMissing: %3")
        .arg(bytes_text(required_bytes), bytes_text(free_bytes),
             bytes_text(required_bytes - free_bytes));
}

QString confirm_installation_text(const Json& game_entry, long long download_bytes,
                                  long long free_bytes) {
    const QString title = qtext_of(member_or(game_entry, "title", "game"));
    return QStringLiteral(
               "Ready to download %1\n\nDownload size: %2\nAvailable space: %3\n\nContinue?")
        .arg(title, bytes_text(download_bytes), bytes_text(free_bytes));
}

int download_percentage(long long bytes_received, long long total, size_t position, size_t count) {
    // The 128-bit value keeps bytes_received * 100 from overflowing long long when the byte counts
    // are near their limit.
    __int128 value = 0;
    if (total > 0) {
        value = static_cast<__int128>(bytes_received) * 100 / total;
    } else if (count > 0) {
        // This works out (position + 0.5) / count in integers by doubling both sides. For example,
        // position 2 of 4 gives (400 + 100) / 8 = 62, which is 62.5 cut toward zero.
        value = (static_cast<__int128>(position) * 200 + 100) / (static_cast<__int128>(count) * 2);
    }
    // Received bytes above the total would give more than 100 and negative counts less than 0, so
    // both are cut to the range here.
    if (value < 0) return 0;
    if (value > 100) return 100;
    return static_cast<int>(value);
}

Json make_installed_record(const Json& source, const Json& manifest) {
    const Json id = member_or(source, "id", nullptr);
    Json record = Json::object();
    // The title falls back on the id, which is null when the source has no id either.
    record["title"] = member_or(source, "title", id);
    record["description"] = member_or(source, "description", "");
    record["thumbnail_url"] = member_or(source, "thumbnail_url", "");
    record["logo_url"] = member_or(source, "logo_url", "");
    record["manifest_url"] = member_or(source, "manifest_url", "");
    record["exe"] = member_or(source, "exe", "");
    record["linux_exe"] = member_or(source, "linux_exe", "");
    record["no_sandbox"] = member_or(source, "no_sandbox", false);
    record["base_url"] = member_or(source, "base_url", "");
    record["developer"] = member_or(source, "developer", "Unknown");
    record["version"] = member_or(manifest, "version", "1.0.0");
    record["linux_supported"] = member_or(source, "linux_supported", false);
    return record;
}

QString title_or_id(const Json& entry) {
    // is_set decides whether the title counts. Without one, the id is used, and a missing id gives
    // empty text.
    if (is_set(entry, "title")) return qtext_of(entry["title"]);
    return qtext_of(member_or(entry, "id", ""));
}

}  // namespace orrenta
