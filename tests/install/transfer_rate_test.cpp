/*
 * Tests the tooltip text and status line built from a speed in bytes per second and received and
 * total byte counts. Also tests TransferRate, which turns timed running byte counts into a speed
 * over a sliding window. The cases show units stepping from B/s to KB/s, MB/s and GB/s at each
 * 1024, always with one decimal. The time left is dropped when nothing remains or the speed is
 * zero. The whole text is empty when the total is not positive.
 */
#include <gtest/gtest.h>

#include "install/transfer_rate.h"

namespace orrenta {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

TEST(TransferRate, TooltipText) {
    struct Case {
        const char* what;
        double speed;  // bytes per second
        long long received;
        long long total;
        const char* text;
    };
    // Time left is (total − received) / speed. For "received counts", 10 MiB at 1 MiB/s gives 10
    // s. For "minutes", 150 s shows as 3 min. For "hours", 7500 s shows as 2 h 5 min.
    const std::vector<Case> cases = {
        {"the example", 48.2 * kMiB, 0, static_cast<long long>(48.2 * kMiB * 12),
         "48.2 MB/s, about 12 s left"},
        {"a part second rounds up", 1000, 0, 1500, "1000.0 B/s, about 2 s left"},
        {"kilobytes", 1536, 0, 1536 * 30, "1.5 KB/s, about 30 s left"},
        {"minutes", kMiB, 0, static_cast<long long>(kMiB * 150), "1.0 MB/s, about 3 min left"},
        {"hours", kMiB, 0, static_cast<long long>(kMiB * 3600 * 2 + kMiB * 300),
         "1.0 MB/s, about 2 h 5 min left"},
        {"received counts", kMiB, static_cast<long long>(kMiB * 90),
         static_cast<long long>(kMiB * 100), "1.0 MB/s, about 10 s left"},
        {"nothing left", kMiB, 500, 500, "1.0 MB/s"},
        {"more than the total arrived", kMiB, 900, 500, "1.0 MB/s"},
        {"stalled", 0, 10, 500, "0.0 B/s"},
        {"no total", kMiB, 10, 0, ""},
        {"negative total", kMiB, 10, -5, ""},
        {"gigabytes", 3.0 * 1024 * kMiB, 0, static_cast<long long>(3.0 * 1024 * kMiB),
         "3.0 GB/s, about 1 s left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(transfer_rate_text(c.speed, c.received, c.total), c.text) << c.what;
    }
}

TEST(TransferRate, StatusLine) {
    struct Case {
        const char* what;
        int percent;
        double speed;
        long long received;
        long long total;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"the example", 42, 12.5 * kMiB, 0, static_cast<long long>(12.5 * kMiB * 120),
         "Nebula: 42 %, 12.5 MB/s, about 2 min left"},
        {"no known size: the speed alone", 7, 2048, 10, 0, "Nebula: 7 %, 2.0 KB/s"},
        {"a stall without a size", 7, 0, 10, 0, "Nebula: 7 %, 0.0 B/s"},
        {"done", 100, kMiB, 500, 500, "Nebula: 100 %, 1.0 MB/s"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(speed_line("Nebula", c.percent, c.speed, c.received, c.total), c.text) << c.what;
    }
}

TEST(TransferRate, SpeedOverTheLastSecondsOnly) {
    // Here times behave as milliseconds and the window is 5000 of them, as the speeds below work
    // out.
    TransferRate rate(5000);
    double speed = -1;
    EXPECT_FALSE(rate.rate(&speed)) << "one sample gives no speed";
    rate.add(0, 0);
    // Two samples at the same time give no elapsed time, so there is no speed.
    rate.add(0, 100);
    EXPECT_FALSE(rate.rate(&speed)) << "no time has passed";

    // A fast start, then a slow stretch longer than the window: only the slow part counts.
    rate.add(1000, 10'000'000);
    for (long long t = 2000; t <= 8000; t += 1000) rate.add(t, 10'000'000 + (t - 1000) * 2);
    ASSERT_TRUE(rate.rate(&speed));
    // Only samples from 3000 to 8000 fall in the window, so the fast sample at 1000 is left out.
    // From 10'004'000 to 10'014'000 is 10'000 bytes over 5 s, which is 2000.
    EXPECT_DOUBLE_EQ(speed, 2000.0);

    // A stall shows as a falling speed while the same count is sampled again.
    rate.add(13000, 10'014'000);
    ASSERT_TRUE(rate.rate(&speed));
    // The window now runs from 8000 to 13000, and the count is 10'014'000 at both ends, so the
    // speed is 0.
    EXPECT_DOUBLE_EQ(speed, 0.0);

    // A count that goes down is a new download: the old samples are dropped.
    rate.add(14000, 50);
    EXPECT_FALSE(rate.rate(&speed));
    rate.add(15000, 1050);
    ASSERT_TRUE(rate.rate(&speed));
    // After the reset, 1000 bytes over 1000 ms gives 1000 bytes per second.
    EXPECT_DOUBLE_EQ(speed, 1000.0);
}

}  // namespace
}  // namespace orrenta
