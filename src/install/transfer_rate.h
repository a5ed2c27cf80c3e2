// Speed and time left of a running download, for the status line under the progress bar.
#pragma once

#include <deque>
#include <string>
#include <utility>

namespace orrenta {

// "48.2 MB/s, about 12 s left": bytes per second in the units of format_bytes with one
// decimal, then the remaining bytes at that speed. "" when `total` is not above 0 (no known
// size); the speed alone when it is 0 or nothing remains.
std::string transfer_rate_text(double bytes_per_second, long long received, long long total);

// "Nebula: 42 %, 12.5 MB/s, about 2 min left"; without a known size the speed alone follows
// the percentage.
std::string speed_line(const std::string& title, int percent, double bytes_per_second,
                       long long received, long long total);

// The speed over the last few seconds of (time, bytes received) samples. Not thread-safe: one
// owner feeds and reads it.
class TransferRate {
  public:
    explicit TransferRate(long long window_ms = 5000) : window_ms_(window_ms) {}

    // A sample at `at_ms` (any steady clock). Received bytes that go down start afresh.
    void add(long long at_ms, long long received);
    void reset() { samples_.clear(); }
    // Bytes per second between the oldest kept sample and the newest; nothing until two
    // samples lie apart in time.
    bool rate(double* bytes_per_second) const;

  private:
    long long window_ms_;
    std::deque<std::pair<long long, long long>> samples_;  // (ms, bytes), oldest first
};

}  // namespace orrenta
