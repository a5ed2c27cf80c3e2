/*
 * Each rule is a free function with no shared state, so each can be called from any transfer in
 * any order. The size checks stack: byte_count_failure uses body_byte_limit, which uses
 * declared_size. plan_start maps what an earlier run left on disk to a way to begin, and the retry
 * and pause functions turn failure counts and waits into seconds. The segment functions size a big
 * file's segments and accept only a progress record that fits them exactly.
 */
#include "install/fetch_rules.h"

#include <algorithm>

#include "service/rules.h"

namespace orrenta {

std::optional<long long> declared_size(const Json& entry) {
    // A missing `size` reads as 0, so it yields nothing, just as a zero or negative one does.
    const auto size = read_whole_number(member_or(entry, "size", 0));
    if (!size || *size <= 0) return std::nullopt;
    return size;
}

namespace {

constexpr long long kStaleSizeSlack = 64LL * 1024 * 1024;
}  // namespace

std::optional<long long> body_byte_limit(const Json& entry) {
    const auto size = declared_size(entry);
    if (!size) return std::nullopt;
    // Without a digest the byte after the declared size is already one too many: a 100-byte entry
    // is cut off at byte 101.
    if (!is_set(entry, "md5")) return *size + 1;
    long long limit = 0;
    // With a digest, 100 bytes give 200 plus 64 MiB. A size whose doubling or added slack
    // overflows long long gets no limit at all.
    if (__builtin_mul_overflow(*size, 2LL, &limit) ||
        __builtin_add_overflow(limit, kStaleSizeSlack, &limit)) {
        return std::nullopt;  // beyond any disk
    }
    return limit;
}

std::optional<std::string> byte_count_failure(const Json& entry, long long received,
                                              bool complete) {
    const auto size = declared_size(entry);
    if (!size) return std::nullopt;
    const auto limit = body_byte_limit(entry);
    const bool over = limit && received >= *limit;
    // A digest-backed entry fails here only by passing its limit; its exact length is left to the
    // digest.
    const bool wrong = complete && !is_set(entry, "md5") && received != *size;
    if (!over && !wrong) return std::nullopt;
    return "size mismatch for " + text_of(member_or(entry, "path", "")) + ": expected " +
           std::to_string(*size) + " bytes, received " + std::to_string(received);
}

StartPlan plan_start(const FileOnDisk& disk) {
    StartPlan plan;
    if (!disk.has_md5) return plan;
    // A file in place is hashed when its size matches, or whenever no size is declared.
    plan.check_in_place = disk.in_place && (!disk.size || *disk.in_place == *disk.size);
    if (!disk.part || *disk.part <= 0) return plan;
    // With 100 bytes declared, a 40-byte part resumes and a 100-byte part is checked whole. A
    // 120-byte part stays fresh and is fetched again.
    if (!disk.size || *disk.part < *disk.size) {
        plan.part = StartPlan::Part::resume;
    } else if (*disk.part == *disk.size) {
        plan.part = StartPlan::Part::check_whole;
    }
    return plan;
}

std::optional<int> retry_pause_s(int failures) {
    constexpr int kRetries = 3;
    if (failures < 1 || failures > kRetries) return std::nullopt;
    // Doubling from 1 s: failures 1, 2 and 3 give 1, 2 and 4 s, while 0 or 4 gives nothing.
    return 1 << (failures - 1);
}

int network_pause_s(std::chrono::seconds waited) {
    // Waited 10 s gives 2 s. Waited 2 s gives 0, raised to 1. Waited 600 s gives 150, held to 60.
    return static_cast<int>(std::clamp<long long>(waited.count() / 4, 1, 60));
}

bool retry_made_progress(long long gained, std::optional<long long> size) {
    constexpr long long kMeaningfulBytes = 1024 * 1024;
    if (gained <= 0) return false;
    // For a 5 MiB file, 512 KiB is a tenth and counts. For a 100 MiB file it takes 1 MiB.
    return gained >= kMeaningfulBytes || (size && *size > 0 && gained * 10 >= *size);
}

bool turned_away(long status, bool broken_off, bool others_open) {
    if (status == 503 || status == 429) return true;
    // Status 0 without a break-off counts only while other transfers to the host are open.
    return status == 0 && !broken_off && others_open;
}

int turned_away_pause_s(std::optional<long> retry_after_s, int fallback_s) {
    if (!retry_after_s) return fallback_s;
    return static_cast<int>(std::clamp<long>(*retry_after_s, 1, 60));
}

namespace {
constexpr long long kMaxSegments = 4096;

// Our own record is written with plain integers: anything else is not ours.
std::optional<long long> plain_integer(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<long long>();
}
}  // namespace

size_t segments_allowed(size_t allowed, size_t running, double bytes_per_s,
                        double slow_bytes_per_s) {
    // The allowance doubles only after a window with all of it running and each segment below the
    // slow rate. An allowance of 0 becomes 2.
    if (running < allowed || bytes_per_s >= slow_bytes_per_s) return allowed;
    return std::max<size_t>(allowed, 1) * 2;
}

long long segment_size(const SegmentRule& rule, long long size) {
    const long long segment = std::max<long long>(rule.segment_bytes, 1);
    // The ceiling of size over 4096: a 64 GiB file needs 16 MiB segments, above the 8 MiB default.
    // A segment_bytes of 0 or less is taken as 1.
    const long long fewest = size / kMaxSegments + (size % kMaxSegments != 0 ? 1 : 0);
    return std::max(segment, fewest);
}

std::optional<std::vector<long long>> segment_progress(const Json& record, long long size,
                                                       long long segment) {
    if (!record.is_object() || size <= 0 || segment <= 0) return std::nullopt;
    const auto listed_size = plain_integer(member_or(record, "size", nullptr));
    const auto listed_segment = plain_integer(member_or(record, "segment", nullptr));
    if (listed_size != size || listed_segment != segment) return std::nullopt;
    const Json got = member_or(record, "got", nullptr);
    // A 20 MiB file in 8 MiB segments needs exactly 3 counts, the last at most 4 MiB.
    const long long count = size / segment + (size % segment != 0 ? 1 : 0);
    if (!got.is_array() || static_cast<long long>(got.size()) != count) return std::nullopt;
    std::vector<long long> progress;
    progress.reserve(got.size());
    for (const Json& value : got) {
        const auto bytes = plain_integer(value);
        const long long length =
            std::min(segment, size - static_cast<long long>(progress.size()) * segment);
        if (!bytes || *bytes < 0 || *bytes > length) return std::nullopt;
        progress.push_back(*bytes);
    }
    return progress;
}

std::optional<ExpansionLimit> decoded_body_limit(const Json& entry) {
    if (declared_size(entry)) return std::nullopt;
    return ExpansionLimit{64LL * 1024 * 1024, 50};
}

QString http_failure_message(long status) {
    switch (status) {
        case 404:
            return QStringLiteral(
                "File not found on server (404)\n\nThe server couldn't find the requested file. "
                "This usually means:\n• The game files haven't been uploaded yet\n• The download "
                "URL in the manifest is incorrect\n• The server endpoint is misconfigured");
        case 401:
            return QStringLiteral(
                "Authentication failed (401)\n\nYour login token may have expired. Try logging "
                "out and back in.");
        case 403:
            return QStringLiteral(
                "Access denied (403)\n\nYou don't have permission to download this file.");
        // Any other status, 0 included, gets the generic text with its number.
        default:
            return QStringLiteral("HTTP %1 error downloading file").arg(status);
    }
}

}  // namespace orrenta
