/*
 * Turns a transfer speed into status text, and estimates that speed from (time, bytes) samples.
 * speed_text and duration_text format the two parts that transfer_rate_text joins, and speed_line
 * puts a title and percentage in front. TransferRate keeps a deque of samples: add drops samples
 * that fall out of the window, and rate divides the bytes gained by the time passed between the
 * oldest and newest samples it kept.
 */
#include "install/transfer_rate.h"

#include <cmath>
#include <cstdio>

namespace orrenta {

namespace {

// One decimal, in the 1024-based units of format_bytes.
std::string speed_text(double bytes_per_second) {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    size_t unit = 0;
    // The unit index stops at PB, so larger speeds stay in PB. For example, 1536 B/s divides once
    // and becomes "1.5 KB/s".
    while (bytes_per_second >= 1024 && unit + 1 < std::size(units)) {
        bytes_per_second /= 1024;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f %s/s", bytes_per_second, units[unit]);
    return buffer;
}

// "12 s", "4 min", "2 h 5 min": coarse enough that it does not flicker with every sample.
std::string duration_text(double seconds) {
    const long long s = static_cast<long long>(std::ceil(seconds));
    if (s < 60) return std::to_string(s) + " s";
    // Rounds to the nearest minute. For example, 89 s gives 119 / 60 = 1 min, 90 s gives 2 min,
    // and 3599 s gives 60 min, which prints as "1 h 0 min".
    const long long minutes = (s + 30) / 60;
    if (minutes < 60) return std::to_string(minutes) + " min";
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

}  // namespace

std::string transfer_rate_text(double bytes_per_second, long long received, long long total) {
    if (total <= 0) return std::string();
    // The negated test also catches NaN. Any speed that is not positive prints as "0.0 B/s" with
    // no time estimate, so the code never divides by zero.
    if (!(bytes_per_second > 0)) return speed_text(0);
    std::string text = speed_text(bytes_per_second);
    const long long remaining = total - received;
    if (remaining > 0) {
        text +=
            ", about " + duration_text(static_cast<double>(remaining) / bytes_per_second) + " left";
    }
    return text;
}

std::string speed_line(const std::string& title, int percent, double bytes_per_second,
                       long long received, long long total) {
    const std::string rate = total > 0 ? transfer_rate_text(bytes_per_second, received, total)
                                       : speed_text(bytes_per_second > 0 ? bytes_per_second : 0);
    return title + ": " + std::to_string(percent) + " %, " + rate;
}

void TransferRate::add(long long at_ms, long long received) {
    // Fewer bytes than before, or an earlier time, means a new transfer or another clock. Mixing
    // them with old samples would give a negative or meaningless rate.
    if (!samples_.empty() && (received < samples_.back().second || at_ms < samples_.back().first)) {
        samples_.clear();
    }
    samples_.emplace_back(at_ms, received);
    // Keep one sample at or before the window's start, so the span covers the whole window.
    while (samples_.size() > 2 && samples_[1].first <= at_ms - window_ms_) samples_.pop_front();
}

bool TransferRate::rate(double* bytes_per_second) const {
    if (samples_.size() < 2) return false;
    const auto& [first_ms, first_bytes] = samples_.front();
    const auto& [last_ms, last_bytes] = samples_.back();
    // Two samples at the same millisecond give no time span, so no rate is reported until the
    // clock moves on.
    if (last_ms <= first_ms) return false;
    *bytes_per_second = static_cast<double>(last_bytes - first_bytes) * 1000.0 /
                        static_cast<double>(last_ms - first_ms);
    return true;
}

}  // namespace orrenta
